#include "platform/AppPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string UserConfigDir() {
  namespace fs = std::filesystem;
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return (fs::path(xdg) / "wmqpt").string();
  std::string home = Env("HOME");
  if (home.empty()) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return (fs::path(home) / ".config" / "wmqpt").string();
}

std::string ProgramHomeDir(const std::string& exePath, const std::string& homeDir) {
  if (!homeDir.empty()) return homeDir;
  std::string env = Env("WMQPT_HOME");
  if (!env.empty()) return env;
  return std::filesystem::path(exePath).parent_path().string();
}
