// The start-up and shutdown sequence: the order of the steps, a cancelled
// login, an error from the main window, the replacement step, a second start
// (in another process) while the first runs, and the command line.
#include "app/uStartup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "platform/AppPaths.h"
#include "tests/support/TempDir.h"
#include "zrbase/uLog.h"

using testsupport::ReadFileBytes;
using testsupport::TempDir;

namespace {

// Appending the process id keeps the instance name apart from any other test process running at
// the same time; the second-start test relies on two runs sharing one name.
std::string UniqueName(const char* what) {
  return std::string("wmqpt-test-startup-") + what + "-" + std::to_string(::getpid());
}

// Loads the saved settings file and reads its run counter: each run that gets past the updater
// step leaves one more, so one run gives 1 and a second run in the same home gives 2.
int32_t SavedRunCount(const std::string& cfg) {
  TConfig c;
  c.LoadFromFile(cfg);
  return c.Value().RunCount;
}

// Records the hooks' calls in order, with what exists at each one.
class Sequence : public ::testing::Test {
 protected:
  // Holds the settings file and the log; keys_ is passed as the key directory only.
  TempDir home_;
  TempDir keys_;
  std::vector<std::string> calls_;
  // What the login hook answers: false stands for a cancelled login window.
  bool login_ = true;
  bool mainThrows_ = false;
  // Set when the main window is freed; it shows whether the settings file already existed at that
  // moment.
  bool settingsSavedBeforeMainWindow_ = false;

  TdmMainOptions Options() const {
    TdmMainOptions o;
    o.ExePath = ExecutablePath();
    o.HomeDir = home_.Str();
    o.KeyDir = keys_.Str();
    return o;
  }
  std::string Cfg() const { return home_.File("wmqpt.cfg"); }
  std::string Log() const { return LogFileName(ExecutablePath(), home_.Str()); }

  // Each label depends on whether AppLog exists when its hook runs, so the expected lists also
  // check that the log opens after the input method step and before the login, and closes after
  // the windows are freed but before the main window is.
  TStartup::THooks Hooks() {
    TStartup::THooks h;
    h.RunUpdaterStep = [this] {
      calls_.push_back("updater");
      // False lets the start-up go on; a hook answering true ends the run there, as the
      // replacement-step test shows.
      return false;
    };
    h.ChooseInputMethod = [this] {
      calls_.push_back(AppLog.Exists() ? "input method after log" : "input method");
    };
    h.ShowLogin = [this](TdmMain& dm) {
      calls_.push_back(AppLog.Exists() && !dm.ConfigPath().empty() ? "login" : "login without session");
      return login_;
    };
    h.StartReport = [this](TdmMain&) { calls_.push_back("start report"); };
    h.RunMainWindow = [this](TdmMain&) {
      calls_.push_back("main window");
      if (mainThrows_) throw std::runtime_error("loop failed");
      // This value becomes the result of Run.
      return 3;
    };
    h.FreeReport = [this] { calls_.push_back("free report"); };
    h.FreeWindows = [this] { calls_.push_back(AppLog.Exists() ? "free windows" : "free windows after log"); };
    h.FreeMainWindow = [this] {
      calls_.push_back(!AppLog.Exists() ? "free main window" : "free main window out of order");
      // The data module saves the settings when it goes: it must still exist.
      settingsSavedBeforeMainWindow_ = std::filesystem::exists(Cfg());
    };
    return h;
  }
};

TEST_F(Sequence, AFullRunInOrder) {
  TStartup s(Options(), Hooks(), UniqueName("full"));
  EXPECT_EQ(s.Run(), 3);
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"updater", "input method", "login", "start report", "main window",
                                      "free report", "free windows", "free main window"}));
  // The file is absent when the main window is freed yet present with a count of 1 afterwards, so
  // the save comes after that hook.
  EXPECT_FALSE(settingsSavedBeforeMainWindow_);
  EXPECT_FALSE(AppLog.Exists());
  EXPECT_TRUE(std::filesystem::exists(Log()));
  EXPECT_EQ(SavedRunCount(Cfg()), 1);
}

TEST_F(Sequence, ACancelledLoginEndsWithTheSettingsSaved) {
  login_ = false;
  // A cancelled login skips the report and the main window but still frees both window sets and
  // saves the settings.
  TStartup(Options(), Hooks(), UniqueName("cancel")).Run();
  EXPECT_EQ(calls_, (std::vector<std::string>{"updater", "input method", "login", "free windows",
                                              "free main window"}));
  EXPECT_EQ(SavedRunCount(Cfg()), 1);
  calls_.clear();
  // Run returns 0 after a cancelled login when no offline view is set.
  EXPECT_EQ(TStartup(Options(), Hooks(), UniqueName("cancel")).Run(), 0);
  EXPECT_EQ(SavedRunCount(Cfg()), 2);
}

TEST_F(Sequence, TheOfflineViewAfterACancelledLoginStartsNoReport) {
  login_ = false;
  TStartup::THooks hooks = Hooks();
  // With an offline view set, its result becomes Run's result, and it still starts no report.
  hooks.RunOffline = [this](TdmMain&) {
    calls_.push_back("offline view");
    return 4;
  };
  EXPECT_EQ(TStartup(Options(), std::move(hooks), UniqueName("offline")).Run(), 4);
  EXPECT_EQ(calls_, (std::vector<std::string>{"updater", "input method", "login", "offline view", "free windows",
                                              "free main window"}));
  EXPECT_EQ(SavedRunCount(Cfg()), 1);
}

TEST_F(Sequence, AnErrorFromTheMainWindowStillFreesTheReportAndShutsDown) {
  mainThrows_ = true;
  TStartup s(Options(), Hooks(), UniqueName("error"));
  // The exception leaves Run only after the report and both window sets were freed.
  EXPECT_THROW(s.Run(), std::runtime_error);
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"updater", "input method", "login", "start report", "main window",
                                      "free report", "free windows", "free main window"}));
  EXPECT_EQ(SavedRunCount(Cfg()), 1);
}

TEST_F(Sequence, TheReplacementStepCanEndTheProcessBeforeAnything) {
  TStartup::THooks h = Hooks();
  h.RunUpdaterStep = [this] {
    calls_.push_back("updater");
    return true;
  };
  EXPECT_EQ(TStartup(Options(), h, UniqueName("relay")).Run(), 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"updater"});
  // An empty home means neither a log nor a settings file was written.
  EXPECT_TRUE(home_.Entries().empty());
}

TEST_F(Sequence, ASecondStartBringsTheFirstToTheFrontAndEndsUntouched) {
  const std::string name = UniqueName("second");
  std::atomic<int> broughtToFront{0};
  std::atomic<bool> loginShown{false};
  TempDir secondHome;
  int secondExit = -2;

  TStartup::THooks h = Hooks();
  h.BringToFront = [&](const std::string&) { ++broughtToFront; };
  // While the first instance shows its login window, a second process starts.
  h.ShowLogin = [&](TdmMain&) {
    loginShown = true;
    // The child has its own copy of memory, so secondExit and broughtToFront are written only in
    // this process; the count of 1 means the first instance ran its own BringToFront.
    pid_t pid = ::fork();
    if (pid == 0) {
      TdmMainOptions o = Options();
      o.HomeDir = secondHome.Str();
      TStartup::THooks none;
      // Reaching this would give exit code 9 and fail the secondExit check.
      none.ShowLogin = [](TdmMain&) -> bool { ::_exit(9); };  // must never get this far
      ::_exit(TStartup(std::move(o), none, name).Run());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1.
    secondExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Cancelling the login lets the first instance end with 0.
    return false;
  };
  TStartup first(Options(), h, name);
  EXPECT_EQ(first.Run(), 0);
  EXPECT_TRUE(loginShown);
  EXPECT_EQ(secondExit, 0);
  EXPECT_EQ(broughtToFront.load(), 1);
  // The second start must leave its own home untouched.
  EXPECT_TRUE(secondHome.Entries().empty()) << "no log and no settings file from the second start";
  EXPECT_EQ(SavedRunCount(Cfg()), 1);
}

TEST(StartupArgs, HomeAndDeployAreTakenTheRestKept) {
  // "--home" takes the next argument and "--deploy=" takes its own tail; every other argument
  // stays in Rest, in order.
  const char* argv[] = {"wmqpt", "--home", "/h", "login", "--deploy=/d.deploy", "-v"};
  TStartupArgs a = ParseStartupArgs(6, argv);
  EXPECT_EQ(a.HomeDir, "/h");
  EXPECT_EQ(a.DeployFile, "/d.deploy");
  EXPECT_EQ(a.Rest, (std::vector<std::string>{"login", "-v"}));

  const char* noValue[] = {"wmqpt", "--home"};
  EXPECT_THROW(ParseStartupArgs(2, noValue), Exception);
  const char* emptyValue[] = {"wmqpt", "--deploy="};
  EXPECT_THROW(ParseStartupArgs(2, emptyValue), Exception);
  // Only the exact option names are taken; a longer word that begins with one goes to Rest.
  const char* lookalike[] = {"wmqpt", "--homely"};
  EXPECT_EQ(ParseStartupArgs(2, lookalike).Rest, std::vector<std::string>{"--homely"});
}

TEST(StartupArgs, DataModuleOptionsReadTheDeploymentFile) {
  TempDir dir;
  testsupport::WriteFileBytes(dir.File("x.deploy"), "service.host = 127.0.0.7\nnonsense\n");
  const std::string h = dir.Str(), f = dir.File("x.deploy");
  const char* argv[] = {"wmqpt", "--home", h.c_str(), "--deploy", f.c_str()};
  // The second argument becomes ExePath as given.
  TdmMainOptions o = DataModuleOptions(ParseStartupArgs(5, argv), "/opt/wmqpt/wmqpt");
  EXPECT_EQ(o.HomeDir, h);
  EXPECT_EQ(o.ExePath, "/opt/wmqpt/wmqpt");
  EXPECT_EQ(o.Deploy.ServiceHost, "127.0.0.7");
  EXPECT_EQ(o.Deploy.Warnings, std::vector<std::string>{f + ":2: expected key = value"});
}

}  // namespace
