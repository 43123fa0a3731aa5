// wmqpt: the freight exchange client (the run is client/uClient.h).
#include "client/uClient.h"

int main(int argc, char** argv) {
  return RunClient(argc, argv);
}
