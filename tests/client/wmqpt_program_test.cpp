// The wmqpt program as a process: a termination signal ends it through the
// ordinary shutdown, so the settings are saved and the exit code is 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace

TEST(WmqptProgram, TerminationSignalRunsTheShutdownAndSavesTheSettings) {
  testsupport::TempDir home("wmqpt-program");
  std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.Path().string() + "/cfg",
      "WMQPT_INSTANCE_NAME=wmqpt-program-test-" + std::to_string(getpid()), "HOME=" + home.Path().string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = WMQPT_PROGRAM, homeArg = "--home", homeDir = home.Path().string();
  char* argv[] = {exe.data(), homeArg.data(), homeDir.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // The log is created during start-up, before the login window opens.
  const fs::path log = fs::path(homeDir) / "wmqpt.log";
  const fs::path cfg = fs::path(homeDir) / "wmqpt.cfg";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(log); }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(cfg));
  ASSERT_EQ(kill(pid, SIGTERM), 0);

  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)))
      << "wmqpt did not end after SIGTERM";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(cfg)) << "the shutdown did not save the settings";
}

TEST(WmqptProgram, AMalformedWindowSizeIsAUsageError) {
  for (const char* size : {"12", "480x", "480x640x2", "50x50"}) {
    const testsupport::ProgramResult r =
        testsupport::RunProgram(WMQPT_PROGRAM, {"--size", size}, {{"QT_QPA_PLATFORM", "offscreen"}}, 20000);
    EXPECT_EQ(r.exitCode, 2) << size;
    EXPECT_NE(r.err.find("--size must be WIDTHxHEIGHT"), std::string::npos) << size << r.err;
  }
}

// Relay commands that the program cannot serve (no parent, a parent that
// does not exist) end it with exit code 0 before the single-instance step:
// no log, no settings file, nothing else touched.
TEST(WmqptProgram, RelayCommandsWithoutAParentEndAtOnce) {
  testsupport::TempDir home("wmqpt-program");
  std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.Path().string() + "/cfg",
      "WMQPT_INSTANCE_NAME=wmqpt-program-test-" + std::to_string(getpid()), "HOME=" + home.Path().string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A process identifier that is free: one that has just ended.
  pid_t gone = 0;
  std::string t = "/bin/true";
  char* targv[] = {t.data(), nullptr};
  ASSERT_EQ(posix_spawn(&gone, t.c_str(), nullptr, nullptr, targv, envp.data()), 0);
  waitpid(gone, nullptr, 0);
  for (std::vector<std::string> args : {std::vector<std::string>{"usp", "0", "1"},
                                        std::vector<std::string>{"USP", std::to_string(gone), "1"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::string exe = WMQPT_PROGRAM, homeArg = "--home", homeDir = home.Path().string();
    std::vector<char*> argv = {exe.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(homeArg.data());
    argv.push_back(homeDir.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(home.Entries(), std::vector<std::string>{});
  }
}
