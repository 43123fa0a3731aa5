// The whole upgrade end to end in a temporary folder: a program built on the
// relay code (tests/services/RelayProbe.cpp) is installed there, a second
// build of it with a higher build number is signed and served by the local
// exchange's upgrade site, and the installed program checks, downloads and
// hands over through the three-process relay. scripts/demo's wait for the
// relay runs on it too. Then the relay is cut at each of its steps: the
// installed program must always still run.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "exchange/ExchangeHttp.h"
#include "exchange/ExchangeUpgradeSite.h"
#include "services/uUpgrade.h"
#include "tests/support/RunProgram.h"
#include "tests/support/SigningKeys.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRFVI.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

constexpr const char* kOld = WMQPT_RELAY_PROBE_OLD;
constexpr const char* kNew = WMQPT_RELAY_PROBE_NEW;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Reaps every process of the relay: this test process is their subreaper,
// so the copy and the restarted program come back to it when their parents
// end. False when some still run after TimeoutMs.
bool ReapAll(int timeoutMs = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t r = waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno == ECHILD) return true;
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class UpgradeRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    oldBuild_ = TZRFileVerInfo(kOld).Build;
    newBuild_ = TZRFileVerInfo(kNew).Build;
    ASSERT_EQ(newBuild_, oldBuild_ + 1);
    std::filesystem::copy_file(kOld, installed_);
    chmod(installed_.c_str(), 0750);
    // The release: the new build, signed.
    std::filesystem::copy_file(kNew, siteDir_.File("radod.exe"));
    const testsupport::ProgramResult sign = keys_.Sign(siteDir_.File("radod.exe"));
    ASSERT_EQ(sign.exitCode, 0) << sign.err;
    release_ = ReadFileBytes(siteDir_.File("radod.exe"));
    WriteFileBytes(siteDir_.File("wmqptvi.txt"), "0\r\n" + std::to_string(newBuild_) + "\r\n");
    THttpServerOptions o;
    o.Addresses = {"127.0.0.66"};
    http_ = std::make_unique<TExchangeHttp>(o);
    site_.Install(*http_);
    http_->Start();
  }

  // Runs the installed program (process A) with Args and waits for it and
  // every process it left behind.
  testsupport::ProgramResult Run(std::vector<std::string> args, const std::string& abortPoint = {}) {
    args.insert(args.begin(), {"--home", home_.Str()});
    std::map<std::string, std::optional<std::string>> env;
    env["WMQPT_TEST_RELAY_ABORT"] =
        abortPoint.empty() ? std::nullopt : std::optional<std::string>(abortPoint);
    testsupport::ProgramResult r = testsupport::RunProgram(installed_, args, env);
    EXPECT_TRUE(ReapAll());
    return r;
  }
  testsupport::ProgramResult Upgrade(const std::string& abortPoint = {}) {
    return Run({"--upgrade", "127.0.0.66", std::to_string(http_->Port()), keys_.Certificate()}, abortPoint);
  }
  std::vector<std::string> Log() { return Lines(ReadFileBytes(home_.File("relay.log"))); }
  std::string RunLine(uint16_t build) { return "run build=" + std::to_string(build); }

  testsupport::TempDir dir_{"wmqpt-relay"};
  testsupport::TempDir home_{"wmqpt-relay-home"};
  testsupport::TempDir siteDir_{"wmqpt-relay-site"};
  testsupport::SigningKeys keys_;
  TUpgradeSite site_{siteDir_.Str()};
  std::unique_ptr<TExchangeHttp> http_;
  std::string installed_ = dir_.File("probe");
  std::string release_;
  uint16_t oldBuild_ = 0, newBuild_ = 0;
};

TEST_F(UpgradeRelay, TheInstalledProgramIsReplacedAndRestarted) {
  const testsupport::ProgramResult a = Upgrade();
  EXPECT_EQ(a.exitCode, 0) << a.err;
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_TRUE(log[0].starts_with(RunLine(oldBuild_))) << log[0];
  EXPECT_EQ(log[1], "upgrade-check " + std::to_string(UpgradeToday()));
  EXPECT_EQ(log[2], "question 服务器上有一个新版本，现在要升级吗？");
  EXPECT_EQ(log[3], "upgrade-check " + std::to_string(UpgradeToday()));
  EXPECT_EQ(log[4], "message 软件升级需要重新启动");
  EXPECT_EQ(log[5], "end=restart");
  ASSERT_EQ(log.size(), 7u);
  EXPECT_TRUE(log[6].starts_with(RunLine(newBuild_))) << log[6];  // C, started normally
  // The installed file is the release, with its mode; the copy is gone.
  EXPECT_TRUE(ReadFileBytes(installed_) == release_);
  struct stat st {};
  ASSERT_EQ(stat(installed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"probe"});
  EXPECT_EQ(site_.ProgramDownloads(), 1u);
  // It runs as the new build; a second check finds nothing to do.
  const testsupport::ProgramResult again = Upgrade();
  EXPECT_EQ(again.exitCode, 0);
  const std::vector<std::string> after = Log();
  EXPECT_TRUE(after[7].starts_with(RunLine(newBuild_)));
  EXPECT_EQ(after.back(), "end=close");
  EXPECT_EQ(after[after.size() - 2], "message 没有更新的版本, 不需要升级");
}

// scripts/demo's wait for the relay (farm_wait_relay of scripts/lib/farm.sh):
// the installed program hands over and ends; the script goes on only once
// the newer build the relay started (here lingering 1.5 s, as a client
// kept open) has ended, and says what happened.
TEST_F(UpgradeRelay, TheDemoWaitsForTheNewerBuildTheRelayStarts) {
  WriteFileBytes(home_.File("linger-ms"), "1500");
  const char* script = R"SH(set -euo pipefail
source "$WMQPT_SOURCE_DIR/scripts/lib/farm.sh"
farm_client_build=$1
"$2" --home "$3" --upgrade 127.0.0.66 "$4" "$5"
farm_wait_relay "$2"
echo "last: $(tail -n 1 "$3/relay.log")"
)SH";
  const testsupport::ProgramResult r =
      testsupport::RunProgram("/bin/bash", {"-c", script, "demo", std::to_string(oldBuild_), installed_,
                                            home_.Str(), std::to_string(http_->Port()), keys_.Certificate()});
  EXPECT_TRUE(ReapAll());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> out = r.Lines();
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_TRUE(out[0].starts_with("The client handed over to the upgrade's relay (process ")) << out[0];
  EXPECT_EQ(out[2], "The upgrade installed build " + std::to_string(newBuild_) + " in place of build " +
                        std::to_string(oldBuild_) + "; the new client has ended.");
  EXPECT_EQ(out[3], "last: done build=" + std::to_string(newBuild_)) << "the script went on before it ended";
  EXPECT_TRUE(ReadFileBytes(installed_) == release_);
}

TEST_F(UpgradeRelay, AnUnsignedReleaseIsRefusedAndNothingIsWritten) {
  std::filesystem::copy_file(kNew, siteDir_.File("radod.exe"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(Upgrade().exitCode, 0);
  const std::vector<std::string> log = Log();
  EXPECT_EQ(log.back(), "end=stay");
  EXPECT_EQ(log[log.size() - 2], "message 程序下载失败");
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"probe"});
  EXPECT_TRUE(ReadFileBytes(installed_) == ReadFileBytes(kOld));
}

// The relay cut at each step (the process there ends as if killed): the
// installed program is the old or the new build whole, and it runs.
TEST_F(UpgradeRelay, ARelayCutAtAnyStepLeavesARunnableProgram) {
  struct Case {
    const char* point;
    bool replaced;  // the installed file is the release afterwards
    bool copyLeft;  // the ".new" copy is still there
  } cases[] = {
      {"saved", false, true},          // A, after saving the copy
      {"step1", false, true},          // B, before replacing
      {"copy-half", false, true},      // B, in the middle of writing the new file
      {"step1-replaced", true, true},  // B, after replacing, before starting C
      {"step2", true, true},           // C, before deleting the copy
  };
  const std::string oldBytes = ReadFileBytes(kOld);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    std::filesystem::remove(installed_);
    std::filesystem::remove(installed_ + ".new");
    std::filesystem::copy_file(kOld, installed_);
    chmod(installed_.c_str(), 0750);
    std::filesystem::remove(home_.File("relay.log"));
    Upgrade(c.point);
    EXPECT_TRUE(ReadFileBytes(installed_) == (c.replaced ? release_ : oldBytes));
    EXPECT_EQ(access((installed_ + ".new").c_str(), F_OK) == 0, c.copyLeft);
    std::filesystem::remove(home_.File("relay.log"));
    const testsupport::ProgramResult run = Run({});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with(RunLine(c.replaced ? newBuild_ : oldBuild_))) << log[0];
    // Whatever the cut left beside it, the next check goes through: it
    // upgrades the old build (removing the copy on the way), and finds the
    // new one current.
    Upgrade();
    EXPECT_TRUE(ReadFileBytes(installed_) == release_);
    if (!c.replaced) {
      EXPECT_EQ(access((installed_ + ".new").c_str(), F_OK), -1);
    }
  }
}

}  // namespace
