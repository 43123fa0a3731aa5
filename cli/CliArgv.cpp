#include "cli/CliArgv.h"

#include <cstring>

#include "cli/CliSupport.h"

std::vector<size_t> CliSecretPositions(const std::vector<std::string>& args) {
  std::vector<size_t> secrets;
  size_t i = 0;
  // The options before the command, as the command line reader takes them:
  // those with a value take the next word whatever it is.
  while (i < args.size() && args[i].starts_with("--")) {
    const std::string& opt = args[i++];
    if (IsValueOption(opt)) {
      if (i >= args.size()) break;
      if (opt == "--password") secrets.push_back(i);
      ++i;
    }
  }
  // login [USER [PASSWORD]]
  if (i < args.size() && args[i] == "login" && i + 2 < args.size()) secrets.push_back(i + 2);
  return secrets;
}

void BlankSecretArguments(int argc, char** argv) {
  if (argc < 1) return;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const size_t pos : CliSecretPositions(args)) {
    char* text = argv[pos + 1];
    std::memset(text, 0, std::strlen(text));
  }
}
