// Sealed storage of small secrets: round trips, the marker that tells sealed
// from plain values, damaged values, and the key file's creation and mode.
#include "platform/DataProtection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/AppPaths.h"
#include "tests/support/TempDir.h"

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DataProtection, SealsAndOpensWithAPrivateKeyFile) {
  TempDir dir;
  const std::string keyDir = dir.File("conf/wmqpt");
  TDataProtection p(keyDir);
  EXPECT_FALSE(std::filesystem::exists(p.KeyFile()));

  for (std::string plain : {std::string("a"), std::string("pass word\x01\xFF", 11), std::string(300, 'x'),
                            std::string("\xC3\xDC\xC2\xEB")}) {  // GBK 密码
    std::string sealed = p.Protect(plain);
    EXPECT_TRUE(TDataProtection::IsProtected(sealed));
    if (plain.size() > 4) {  // a short one may occur by chance
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    for (char c : sealed) EXPECT_TRUE(c > ' ' && c <= '~') << "sealed values are printable text";
    EXPECT_EQ(p.Unprotect(sealed), plain);
    EXPECT_NE(p.Protect(plain), sealed) << "every sealing takes a fresh nonce";
  }
  EXPECT_EQ(ModeOf(p.KeyFile()), 0600u);
  EXPECT_EQ(ModeOf(keyDir), 0700u);
  EXPECT_EQ(ReadFileBytes(p.KeyFile()).size(), 32u);

  // Another object (a later run) reads the same key.
  TDataProtection later(keyDir);
  EXPECT_EQ(later.Unprotect(p.Protect("again")), "again");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"conf"});
}

TEST(DataProtection, EmptyAndPlainValuesNeedNoKey) {
  TempDir dir;
  TDataProtection p(dir.File("keys"));
  EXPECT_EQ(p.Protect(""), "");
  EXPECT_EQ(p.Unprotect(""), "");
  EXPECT_EQ(p.Unprotect("legacy-plain"), "legacy-plain");
  EXPECT_EQ(p.Unprotect("zrdp1:lower case is no marker"), "zrdp1:lower case is no marker");
  EXPECT_FALSE(std::filesystem::exists(dir.File("keys")));
}

TEST(DataProtection, DamagedSealedValuesRaise) {
  TempDir dir;
  TDataProtection p(dir.Str());
  const std::string sealed = p.Protect("secret");
  const std::string body = sealed.substr(TDataProtection::kMarker.size());
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  TempDir other;
  const std::string foreign = TDataProtection(other.Str()).Protect("secret");

  const std::string damaged[] = {
      std::string(TDataProtection::kMarker),                              // nothing after the marker
      std::string(TDataProtection::kMarker) + "!!!!",                     // not base64
      std::string(TDataProtection::kMarker) + body.substr(1),             // not whole groups
      std::string(TDataProtection::kMarker) + "AAAAAAAAAAAAAAAA",         // shorter than nonce and tag
      sealed.substr(0, sealed.size() - 4),                                // cut short
      flipped,                                                            // a changed byte
      foreign,                                                            // another user's key
      std::string(TDataProtection::kMarker) + std::string(4 << 20, 'A'),  // absurdly long
  };
  for (const auto& d : damaged) EXPECT_THROW(p.Unprotect(d), EDataProtection) << d.substr(0, 40);
  EXPECT_EQ(p.Unprotect(sealed), "secret");
}

TEST(DataProtection, MissingOrDamagedKeyFile) {
  TempDir dir;
  std::string sealed = TDataProtection(dir.Str()).Protect("secret");
  std::filesystem::remove(dir.File("data.key"));
  EXPECT_THROW(TDataProtection(dir.Str()).Unprotect(sealed), EDataProtection)
      << "opening never creates a key";
  EXPECT_FALSE(std::filesystem::exists(dir.File("data.key")));

  WriteFileBytes(dir.File("data.key"), "short");
  EXPECT_THROW(TDataProtection(dir.Str()).Protect("x"), EDataProtection);
  WriteFileBytes(dir.File("data.key"), std::string(33, 'k'));
  EXPECT_THROW(TDataProtection(dir.Str()).Protect("x"), EDataProtection);
}

TEST(AppPaths, UserConfigDirFollowsXdgThenHome) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(UserConfigDir(), "/x/conf/wmqpt");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(UserConfigDir(), "/home/u/.config/wmqpt");
  xdg ? ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  home ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
  EXPECT_FALSE(ExecutablePath().empty());
  EXPECT_TRUE(std::filesystem::equivalent(ExecutablePath(), "/proc/self/exe"));
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The settings and the log stay beside a program in a folder of its own
// (a portable copy) and go to the user's configuration folder when the
// program's folder is not the user's to write (a system package). Running
// as root writes anywhere, so the read-only folder here is one that does not
// exist.
TEST(AppPaths, ProgramHomeIsBesideAWritableProgramElseTheUserConfigFolder) {
  TempDir portable, config;
  const std::string xdg = config.File("xdg");
  ScopedEnv xdgEnv("XDG_CONFIG_HOME", xdg.c_str());
  ScopedEnv homeEnv("WMQPT_HOME", nullptr);
  const std::string readOnly = portable.File("gone/wmqpt");
  struct {
    const char* what;
    std::string exe, home, env, expected;
  } cases[] = {
      {"portable folder", portable.File("wmqpt"), "", "", portable.Str()},
      {"package folder", readOnly, "", "", xdg + "/wmqpt"},
      {"--home wins", readOnly, "/h", "", "/h"},
      {"WMQPT_HOME next", readOnly, "", "/env/h", "/env/h"},
      {"--home before WMQPT_HOME", portable.File("wmqpt"), "/h", "/env/h", "/h"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("WMQPT_HOME", c.env.empty() ? nullptr : c.env.c_str());
    EXPECT_EQ(ProgramHomeDir(c.exe, c.home), c.expected) << c.what;
  }
  EXPECT_TRUE(FolderWritable(portable.Str()));
  EXPECT_FALSE(FolderWritable(portable.File("gone")));
  EXPECT_FALSE(FolderWritable(""));
  // The fallback folder was made private, its parents as usual.
  EXPECT_TRUE(std::filesystem::is_directory(xdg + "/wmqpt"));
  EXPECT_EQ(ModeOf(xdg + "/wmqpt"), 0700u);
}

TEST(AppPaths, MakePrivateDirCreatesOnceAndKeepsWhatExists) {
  TempDir dir;
  const std::string made = dir.File("a/b/wmqpt/");
  const mode_t old = ::umask(0);  // the widest umask: the mode must not come from it
  EXPECT_TRUE(MakePrivateDir(made));
  ::umask(old);
  EXPECT_EQ(ModeOf(dir.File("a/b/wmqpt")), 0700u);
  ::chmod(dir.File("a/b/wmqpt").c_str(), 0750);
  EXPECT_TRUE(MakePrivateDir(dir.File("a/b/wmqpt")));
  EXPECT_EQ(ModeOf(dir.File("a/b/wmqpt")), 0750u) << "an existing folder keeps its mode";
  WriteFileBytes(dir.File("file"), "x");
  EXPECT_FALSE(MakePrivateDir(dir.File("file")));
  EXPECT_FALSE(MakePrivateDir(""));
}

}  // namespace
