// wmqpt: the freight exchange client (the run is app/ui/uClient.h).
#include "app/ui/uClient.h"

int main(int argc, char** argv) {
  return RunClient(argc, argv);
}
