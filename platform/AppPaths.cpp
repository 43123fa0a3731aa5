/*
 * Finds the executable's path and the user's configuration folder, and creates private folders.
 * ProgramHomeDir chains the others: the given folder, then WMQPT_HOME, then the executable's
 * folder if it is writable, then UserConfigDir, which it creates through MakePrivateDir.
 */
#include "platform/AppPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

// An unset variable and an empty one both give an empty string, which every caller here treats as
// absent.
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
  // A relative XDG_CONFIG_HOME is ignored, and the search falls through to HOME.
  if (!xdg.empty() && xdg.front() == '/') return (fs::path(xdg) / "wmqpt").string();
  std::string home = Env("HOME");
  if (home.empty()) {
    // This buffer holds the strings that getpwuid_r fills in. If it is too small the call fails
    // and home stays empty.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return (fs::path(home) / ".config" / "wmqpt").string();
}

bool FolderWritable(const std::string& dir) {
  return !dir.empty() && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

bool MakePrivateDir(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path path = fs::path(dir).lexically_normal();
  // "/a/b/" normalizes to a path with an empty filename, so its parent "/a/b" is the folder to
  // create.
  if (path.filename().empty()) path = path.parent_path();  // a trailing "/"
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) == 0) {
    ::chmod(path.c_str(), 0700);  // whatever the umask says
    return true;
  }
  return fs::is_directory(path, ec);  // made by a concurrent start
}

std::string ProgramHomeDir(const std::string& exePath, const std::string& homeDir) {
  if (!homeDir.empty()) return homeDir;
  std::string env = Env("WMQPT_HOME");
  if (!env.empty()) return env;
  std::string folder = std::filesystem::path(exePath).parent_path().string();
  if (FolderWritable(folder)) return folder;
  // A system package: the program's folder belongs to the package manager,
  // the user's files go to the user's configuration folder.
  std::string config = UserConfigDir();
  if (config.empty()) return folder;
  MakePrivateDir(config);
  return config;
}
