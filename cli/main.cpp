// wmqpt-cli: see cli/CliCommands.h.
#include <iostream>
#include <string>
#include <vector>

#include "cli/CliArgv.h"
#include "cli/CliCommands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // args holds its own copies of the strings, made before BlankSecretArguments touches argv.
  BlankSecretArguments(argc, argv);
  return RunCli(args, std::cout, std::cerr, std::cin);
}
