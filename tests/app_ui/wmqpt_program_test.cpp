// The wmqpt program as a process: a termination signal ends it through the
// ordinary shutdown, so the settings are saved and the exit code is 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Polls every 20 ms until the condition holds or the limit passes, then checks once more so a
// condition met right at the deadline still counts.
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
  // The offscreen platform needs no display; the per-process instance name keeps another running
  // copy from being taken for a first instance; HOME and the config directory point into the
  // temporary directory.
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.Path().string() + "/cfg",
                                  "WMQPT_INSTANCE_NAME=wmqpt-program-test-" + std::to_string(getpid()),
                                  "HOME=" + home.Path().string()};
  // The pointers point into env's strings, which must stay alive until posix_spawn returns; the
  // list ends with a null pointer.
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
  // The pause gives start-up time to reach the login window; the settings file must not exist yet,
  // so the one found at the end comes from the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(cfg));
  ASSERT_EQ(kill(pid, SIGTERM), 0);

  int status = 0;
  // Polling with WNOHANG keeps the wait bounded and also reaps the child.
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)))
      << "wmqpt did not end after SIGTERM";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(cfg)) << "the shutdown did not save the settings";
}

TEST(WmqptProgram, AMalformedWindowSizeIsAUsageError) {
  // Each size here is refused, including the well-formed "50x50".
  for (const char* size : {"12", "480x", "480x640x2", "50x50"}) {
    const testsupport::ProgramResult r =
        testsupport::RunProgram(WMQPT_PROGRAM, {"--size", size}, {{"QT_QPA_PLATFORM", "offscreen"}}, 20000);
    EXPECT_EQ(r.exitCode, 2) << size;
    EXPECT_NE(r.err.find("--size must be WIDTHxHEIGHT"), std::string::npos) << size << r.err;
  }
}
