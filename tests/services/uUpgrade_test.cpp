// The version check, the download and install, and the relay's start-up
// hook, with a scripted window and a downloader that serves canned files.
#include "services/uUpgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Relay.h"
#include "tests/support/ElfImage.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/SigningKeys.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Records what the window was told; answers questions with Answer.
class ScriptedView : public TUpgradeView {
 public:
  void SetStatus(const std::string& text) override { statuses.push_back(text); }
  void SetProgress(int64_t position, int64_t maximum) override {
    lastPosition = position;
    lastMaximum = maximum;
  }
  void Inform(const std::string& text) override { messages.push_back(text); }
  bool Confirm(const std::string& text) override {
    questions.push_back(text);
    return answer;
  }
  void BringToFront() override { ++fronts; }

  bool answer = true;
  std::vector<std::string> statuses, messages, questions;
  int64_t lastPosition = -1, lastMaximum = -1;
  int fronts = 0;
};

// kToday is what the Today hook returns and kOldCheck is the fixture's starting upgradeCheck, so a
// test that ends with upgradeCheck still at kOldCheck shows SetUpgradeCheck was never called.
constexpr int32_t kToday = 46000;
constexpr int32_t kOldCheck = 45000;
const std::string kServer = "127.0.0.61";
// The fixture's downloader is keyed by full urls under kBase, and the tests assert that the
// check's requests begin with it, followed by the file name.
const std::string kBase = "http://127.0.0.61:6299/radod/pda/";

// Each fixture owns its own temporary folder and signing keys; the constructor plants an installed
// file at ExePath with mode 0750 and signs a release image carrying the given build.
struct CheckFixture {
  // Release: the build of the signed program the site serves.
  explicit CheckFixture(uint16_t release = 4701) {
    TUpgradeCheck::TOptions o;
    o.BuildNumber = 4700;
    o.ExePath = dir.File("wmqpt");
    o.CertificateFile = keys.Certificate();
    options = o;
    WriteFileBytes(o.ExePath, "installed");
    // The install test expects wmqpt.new to end with these same permission bits.
    chmod(o.ExePath.c_str(), 0750);
    // Signed returns the bytes read back after signing, so signedProgram holds exactly what a
    // genuine publisher download would.
    signedProgram = Signed(testsupport::ReleaseImage(release, 50000));
  }

  // Bytes signed with the publisher's key (the file "signed" holds them).
  std::string Signed(const std::string& bytes) {
    // The file "signed" stays in the folder afterwards, which is why the failure tests expect the
    // folder to list "signed" and "wmqpt" and nothing more.
    WriteFileBytes(dir.File("signed"), bytes);
    EXPECT_EQ(keys.Sign(dir.File("signed")).exitCode, 0);
    return ReadFileBytes(dir.File("signed"));
  }

  // Hooks are built on every call, so fields a test changes after construction (noConnection,
  // relayAnswers, options) are read as they stand when the check runs.
  TUpgradeEnd Run() {
    TUpgradeCheck::THooks h;
    h.ServerAddress = [this] {
      // With noConnection the address look-up throws; the table expects this to end with
      // CloseWindow, not StayOpen, though it shows the same message as a failed download.
      if (noConnection) throw Exception("网络错误，无可用服务器");
      return kServer;
    };
    // A url absent from files, or mapped to nullopt, fails the download. Otherwise progress is
    // reported as 0 of size, the bytes are written in one buffer, and progress then reaches size
    // of size. Every url is recorded in requested, whether or not it succeeds.
    h.Download = [this](const std::string& url, TStream& dest, TUpgradeView* v) {
      requested.push_back(url);
      auto it = files.find(url);
      if (it == files.end() || !it->second) return false;
      if (v) v->SetProgress(0, static_cast<int64_t>(it->second->size()));
      dest.WriteBuffer(it->second->data(), static_cast<int32_t>(it->second->size()));
      if (v)
        v->SetProgress(static_cast<int64_t>(it->second->size()), static_cast<int64_t>(it->second->size()));
      return true;
    };
    h.Today = [] { return kToday; };
    h.SetUpgradeCheck = [this](int32_t day) { upgradeCheck = day; };
    // Records the path of the copy handed to the relay and answers with relayAnswers; false stands
    // for a relay that does not respond.
    h.StartRelay = [this](const std::string& copy) {
      relayStarts.push_back(copy);
      return relayAnswers;
    };
    TUpgradeCheck check(options, h);
    return check.Run(view);
  }

  testsupport::SigningKeys keys;
  testsupport::TempDir dir;
  TUpgradeCheck::TOptions options;
  std::string signedProgram;
  // A nullopt value means the url is known but its download fails, which the downloader treats
  // like an absent url.
  std::map<std::string, std::optional<std::string>> files;
  std::vector<std::string> requested, relayStarts;
  bool noConnection = false;
  bool relayAnswers = true;
  // Starts at kOldCheck so a test can tell whether the check stored kToday through
  // SetUpgradeCheck.
  int32_t upgradeCheck = kOldCheck;
  ScriptedView view;
};

// Line ends may be CRLF, LF or CR, and a third line is ignored. A leading space or plus sign still
// parses ("  12", "+13"). A line that is not wholly a number ("4705x") or is out of range
// (99999999999) gives 0, but the file is still accepted. A single line, terminated or not, or an
// empty body is rejected; "4700\n\n" passes because its empty second line reads as 0.
TEST(UpgradeVersionFile, SplitsLinesAndReadsNumbers) {
  struct Case {
    const char* body;
    bool ok;
    int64_t minimum, latest;
  } cases[] = {
      {"4700\r\n4705\r\n", true, 4700, 4705},
      {"4700\n4705", true, 4700, 4705},
      {"4700\r4705\rmore\r\n", true, 4700, 4705},
      {"  12\n+13\n", true, 12, 13},
      {"abc\n4705x\n", true, 0, 0},
      {"-5\n99999999999\n", true, -5, 0},
      {"4700\n\n", true, 4700, 0},
      {"4700\r\n", false, 0, 0},
      {"4700", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TUpgradeVersions v;
    EXPECT_EQ(ParseVersionFile(c.body, v), c.ok);
    // Values are compared only for accepted bodies; after a rejection, v is not examined.
    if (c.ok) {
      EXPECT_EQ(v.Minimum, c.minimum);
      EXPECT_EQ(v.Latest, c.latest);
    }
  }
}

// Both results are fixed strings, so any change to how the build number becomes the date part of
// the line shows up here.
TEST(UpgradeVersionFile, VersionLineDatesTheBuild) {
  EXPECT_EQ(UpgradeVersionLine(1, 2, 3, 4700), "当前版本: v1.2.3  编译: 2013-03-14");
  EXPECT_EQ(UpgradeVersionLine(0, 0, 0, 0), "当前版本: v0.0.0  编译: 2000-05-01");
}

// Every row of the failure table and the paths through the check.
TEST(UpgradeCheck, EachAnswerOfTheServerEndsAsTheTableSays) {
  // Each row runs in a fresh fixture. A nullopt versionFile leaves the version url unmapped so its
  // download fails, and release sets the build inside the signed program, so only rows whose
  // offered or forced build equals it can install.
  struct Case {
    const char* what;
    std::optional<std::string> versionFile;  // nullopt: the download fails
    bool noConnection;
    bool answer;
    TUpgradeEnd end;
    std::vector<std::string> messages;
    bool asked;
    int32_t upgradeCheck;
    bool downloaded;
    uint16_t release = 4701;  // the build the site's program carries
  } cases[] = {
      {"no connection",
       "1\n2\n",
       true,
       true,
       TUpgradeEnd::CloseWindow,
       {"查询版本信息失败"},
       false,
       kOldCheck,
       false},
      {"version file not received",
       std::nullopt,
       false,
       true,
       TUpgradeEnd::StayOpen,
       {"查询版本信息失败"},
       false,
       kOldCheck,
       false},
      {"an empty version file",
       "",
       false,
       true,
       TUpgradeEnd::StayOpen,
       {"查询版本信息失败"},
       false,
       kOldCheck,
       false},
      {"one line",
       "4800\n",
       false,
       true,
       TUpgradeEnd::StayOpen,
       {"版本信息内容不正确"},
       false,
       kOldCheck,
       false},
      {"text lines",
       "new\nnewer\n",
       false,
       true,
       TUpgradeEnd::CloseWindow,
       {"没有更新的版本, 不需要升级"},
       false,
       kToday,
       false},
      {"up to date",
       "4700\n4700\n",
       false,
       true,
       TUpgradeEnd::CloseWindow,
       {"没有更新的版本, 不需要升级"},
       false,
       kToday,
       false},
      {"an offer declined", "4700\n4705\n", false, false, TUpgradeEnd::CloseWindow, {}, true, kToday, false},
      {"an offer taken",
       "4700\n4705\n",
       false,
       true,
       TUpgradeEnd::Restart,
       {"软件升级需要重新启动"},
       true,
       kToday,
       true,
       4705},
      {"a forced upgrade",
       "4701\n4701\n",
       false,
       false,
       TUpgradeEnd::Restart,
       {"软件升级需要重新启动"},
       false,
       kToday,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckFixture f(c.release);
    if (c.versionFile) f.files[kBase + "wmqptvi.txt"] = *c.versionFile;
    // The program is mapped in every row, so rows that expect no download show that the check
    // chose not to fetch it, not that it was missing.
    f.files[kBase + "radod.exe"] = f.signedProgram;
    f.noConnection = c.noConnection;
    f.view.answer = c.answer;
    EXPECT_EQ(f.Run(), c.end);
    EXPECT_EQ(f.view.messages, c.messages);
    // One question is asked only when an offer is made (minimum at or below the running 4700,
    // latest above it); "4701\n4701" has its minimum above 4700, so it installs without asking
    // even with answer false.
    EXPECT_EQ(f.view.questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(f.view.questions[0], "服务器上有一个新版本，现在要升级吗？");
    }
    // upgradeCheck moves to kToday once the version file is read and understood, including a
    // declined offer and unreadable text lines; failing to get or to parse the file leaves
    // kOldCheck.
    EXPECT_EQ(f.upgradeCheck, c.upgradeCheck);
    EXPECT_EQ(f.relayStarts.size(), c.downloaded ? 1u : 0u);
    // With no connection the look-up throws before any request, so requested may be empty and
    // front is not read.
    if (!c.noConnection) {
      EXPECT_EQ(f.requested.front(), kBase + "wmqptvi.txt");
    }
    // This first status is shown on every path, including when the address look-up fails.
    EXPECT_EQ(f.view.statuses.front(), "正在查询版本...");
    if (c.downloaded) {
      EXPECT_EQ(f.requested.back(), kBase + "radod.exe");
      // The relay is handed the new copy beside the installed file, ExePath plus ".new".
      EXPECT_EQ(f.relayStarts[0], f.dir.File("wmqpt.new"));
      EXPECT_EQ(ReadFileBytes(f.dir.File("wmqpt.new")), f.signedProgram);
      struct stat st {};
      ASSERT_EQ(stat(f.dir.File("wmqpt.new").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0750u);  // executable as the installed file
      EXPECT_EQ(f.view.lastMaximum, static_cast<int64_t>(f.signedProgram.size()));
    }
  }
}

// A system package: the check still runs and keeps the weekly gate of the
// login open, but a newer version is only reported; nothing is downloaded,
// saved or started.
TEST(UpgradeCheck, APackageManagedInstallationReportsANewerVersionInsteadOfReplacingItself) {
  struct Case {
    const char* what;
    std::string versionFile;
    std::vector<std::string> messages;
    int32_t upgradeCheck;
  } cases[] = {
      {"up to date", "4700\n4700\n", {"没有更新的版本, 不需要升级"}, kToday},
      {"an offer", "4700\n4705\n", {"服务器上有一个新版本，请用软件包管理器升级。"}, kToday},
      {"a forced upgrade", "4701\n4701\n", {"服务器上有一个新版本，请用软件包管理器升级。"}, kOldCheck},
  };
  // Only the version file is ever fetched here. Even the forced upgrade ends with CloseWindow, but
  // unlike the other two rows it leaves upgradeCheck at kOldCheck.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckFixture f;
    f.options.PackageManaged = true;
    f.files[kBase + "wmqptvi.txt"] = c.versionFile;
    f.files[kBase + "radod.exe"] = f.signedProgram;
    EXPECT_EQ(f.Run(), TUpgradeEnd::CloseWindow);
    EXPECT_EQ(f.view.messages, c.messages);
    EXPECT_TRUE(f.view.questions.empty());
    EXPECT_EQ(f.upgradeCheck, c.upgradeCheck);
    EXPECT_EQ(f.requested, std::vector<std::string>{kBase + "wmqptvi.txt"});
    EXPECT_TRUE(f.relayStarts.empty());
    EXPECT_FALSE(std::filesystem::exists(f.dir.File("wmqpt.new")));
  }
}

TEST(UpgradeCheck, TheInstalledFoldersOwnerUpdatesTheProgram) {
  testsupport::TempDir dir;
  EXPECT_FALSE(UpdatedByPackageManager(dir.File("wmqpt")));
  // Root may write anywhere; a folder that does not exist is nobody's.
  EXPECT_TRUE(UpdatedByPackageManager(dir.File("gone/wmqpt")));
}

// probe only supplies material: its signed program, a copy with one byte flipped, and a file
// signed by a second key. Each case then runs in a fresh fixture, so nothing from probe's folder
// is seen.
TEST(UpgradeCheck, ADownloadWithoutThePublishersSignatureWritesNothing) {
  CheckFixture probe;
  testsupport::SigningKeys other("Someone else");
  const std::string content = testsupport::PatternBytes(50000, 9);
  WriteFileBytes(probe.dir.File("foreign"), content);
  ASSERT_EQ(other.Sign(probe.dir.File("foreign")).exitCode, 0);
  std::string tampered = probe.signedProgram;
  // Flipping the lowest bit of byte 100 keeps the length, so only the signature check can notice
  // it.
  tampered[100] ^= 1;
  struct Case {
    const char* what;
    std::optional<std::string> program;
    bool certificate = true;
  } cases[] = {
      {"download fails", std::nullopt},
      {"unsigned", content},
      {"signed by another publisher", ReadFileBytes(probe.dir.File("foreign"))},
      {"tampered", tampered},
      {"cut short", probe.signedProgram.substr(0, probe.signedProgram.size() - 10)},
      {"no certificate configured", probe.signedProgram, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckFixture f;
    f.files[kBase + "wmqptvi.txt"] = "4701\n4701\n";
    f.files[kBase + "radod.exe"] = c.program;
    // With no certificate to verify against, even a correctly signed program is refused.
    if (!c.certificate) f.options.CertificateFile.clear();
    EXPECT_EQ(f.Run(), TUpgradeEnd::StayOpen);
    EXPECT_EQ(f.view.messages, std::vector<std::string>{"程序下载失败"});
    // The window is raised at least once during each failed run.
    EXPECT_GE(f.view.fronts, 1);
    EXPECT_EQ(f.upgradeCheck, kOldCheck);
    EXPECT_TRUE(f.relayStarts.empty());
    // Only the fixture's own files remain: no partial or rejected wmqpt.new is left behind.
    EXPECT_EQ(f.dir.Entries(), (std::vector<std::string>{"signed", "wmqpt"}));
  }
}

// Anyone on the path can replay an older signed release: the signature
// proves the publisher, the version record which release it is.
TEST(UpgradeCheck, OnlyTheAnnouncedNewerReleaseIsInstalled) {
  // Each program is signed again with the publisher's key, so the signature passes and only the
  // build inside decides. With "4700\n4705" builds 4690, 4700 and 4706 are all refused; with the
  // forced "4701\n4701" build 4600 is refused; the pattern bytes carry no build at all.
  struct Case {
    const char* what;
    const char* versionFile;
    std::string program;  // signed
  } cases[] = {
      {"an older signed release", "4700\n4705\n", testsupport::ReleaseImage(4690)},
      {"the running release again", "4700\n4705\n", testsupport::ReleaseImage(4700)},
      {"a newer release than announced", "4700\n4705\n", testsupport::ReleaseImage(4706)},
      {"a forced upgrade to an older release", "4701\n4701\n", testsupport::ReleaseImage(4600)},
      {"a signed file that is no program", "4700\n4705\n", testsupport::PatternBytes(50000, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckFixture f;
    f.files[kBase + "wmqptvi.txt"] = c.versionFile;
    f.files[kBase + "radod.exe"] = f.Signed(c.program);
    // Taken after signing, so "signed" is already listed and the comparison sees only what the run
    // adds.
    const std::vector<std::string> before = f.dir.Entries();
    EXPECT_EQ(f.Run(), TUpgradeEnd::StayOpen);
    EXPECT_EQ(f.view.messages, std::vector<std::string>{"下载的程序不是服务器公布的新版本，已拒绝安装"});
    EXPECT_TRUE(f.relayStarts.empty());
    EXPECT_EQ(f.dir.Entries(), before);  // nothing written
  }
}

TEST(UpgradeCheck, ARelayThatDoesNotAnswerOrACopyThatCannotBeSavedIsReported) {
  {
    CheckFixture f;
    f.files[kBase + "wmqptvi.txt"] = "4701\n4701\n";
    f.files[kBase + "radod.exe"] = f.signedProgram;
    // The copy is saved and the relay is started once, but it answers false, and the check removes
    // wmqpt.new again.
    f.relayAnswers = false;
    EXPECT_EQ(f.Run(), TUpgradeEnd::StayOpen);
    EXPECT_EQ(f.view.messages, std::vector<std::string>{"软件升级保存并加载文件失败"});
    EXPECT_EQ(f.upgradeCheck, kOldCheck);
    EXPECT_EQ(f.relayStarts.size(), 1u);
    EXPECT_EQ(f.dir.Entries(), (std::vector<std::string>{"signed", "wmqpt"}));  // no wmqpt.new left
  }
  {
    CheckFixture f;
    f.files[kBase + "wmqptvi.txt"] = "4701\n4701\n";
    f.files[kBase + "radod.exe"] = f.signedProgram;
    // The folder does not exist, so the copy cannot be written and the relay is never started; the
    // message is the same as for a silent relay.
    f.options.ExePath = f.dir.File("no-such-folder/wmqpt");
    EXPECT_EQ(f.Run(), TUpgradeEnd::StayOpen);
    EXPECT_EQ(f.view.messages, std::vector<std::string>{"软件升级保存并加载文件失败"});
    EXPECT_TRUE(f.relayStarts.empty());
  }
}

// ------------------------------------------------------------ the hook

TEST(RunUpdaterStep, RelayCommandsThatCannotBeServedEndTheProcessUntouched) {
  testsupport::TempDir dir;
  const std::string exe = dir.File("wmqpt.new");
  WriteFileBytes(exe, "copy");
  WriteFileBytes(dir.File("wmqpt"), "installed");
  // A process identifier that is surely free: one that just ended.
  const pid_t gone = SpawnProgram("/bin/true", {"true"});
  WaitForProcessEnd(gone, 5);
  // halt is what RunUpdaterStep returns: false when there is no relay command (no argument, a file
  // option, "US"), true for every relay command it cannot serve. The command word matches whatever
  // its case ("usp", "Usp"), and a missing, non-numeric, negative or ended pid, or a live pid with
  // no such event, all halt.
  struct Case {
    std::vector<std::string> args;
    bool halt;
  } cases[] = {
      {{"wmqpt"}, false},
      {{"wmqpt", "--home", "x"}, false},
      {{"wmqpt", "US"}, false},
      {{"wmqpt", "usp", "0", "1"}, true},
      {{"wmqpt", "USP"}, true},
      {{"wmqpt", "USP", "abc", "1"}, true},
      {{"wmqpt", "USP", "-4", "1"}, true},
      {{"wmqpt", "Usp", std::to_string(gone), "1"}, true},
      // A live process that has no event of that name.
      {{"wmqpt", "USP", std::to_string(getpid()), "1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "") : "no argument");
    // Whatever is returned, the copy and the installed file keep their contents.
    EXPECT_EQ(RunUpdaterStep(c.args, exe), c.halt);
    EXPECT_EQ(ReadFileBytes(exe), "copy");
    EXPECT_EQ(ReadFileBytes(dir.File("wmqpt")), "installed");
  }
}

TEST(RunUpdaterStep, StepTwoSignalsWaitsForItsParentAndDeletesTheCopy) {
  for (bool copyThere : {true, false}) {
    SCOPED_TRACE(copyThere ? "with a copy" : "no copy");
    testsupport::TempDir dir;
    const std::string exe = dir.File("wmqpt");
    WriteFileBytes(exe, "installed");
    if (copyThere) WriteFileBytes(exe + ".new", "copy");
    // The "parent": a process that ends shortly, with the event named after it.
    const pid_t parent = SpawnProgram("/bin/sleep", {"sleep", "0.3"});
    // The event exists under the name derived from the parent's pid before the step runs, so the
    // step can find it and signal it.
    TNamedEvent event = TNamedEvent::Create(RelayEventName(parent));
    // Step 2 returns false, letting the process carry on, and removes exe + ".new" whether or not
    // it was there.
    EXPECT_FALSE(RunUpdaterStep({"wmqpt", "USP", std::to_string(parent), "2"}, exe));
    EXPECT_TRUE(event.Wait(0));            // it was signalled
    EXPECT_FALSE(ProcessRunning(parent));  // and waited for
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"wmqpt"});
  }
}

// Only --home with its value and --deploy=... are kept; the relay's own arguments, unknown options
// and a trailing --home with no value are dropped.
TEST(RunUpdaterStep, KeepsTheFileOptionsForTheNextProgram) {
  EXPECT_EQ(RelayKeptArgs({"wmqpt", "USP", "1", "2", "--home", "/h", "--deploy=/d", "--other", "--home"}),
            (std::vector<std::string>{"--home", "/h", "--deploy=/d"}));
  EXPECT_TRUE(RelayKeptArgs({"wmqpt"}).empty());
}

}  // namespace
