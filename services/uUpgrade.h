// The program's self-upgrade (the plain half; the upgrade window shows it):
// the version check against the upgrade site of the message server in use,
// the download and verification of a new executable, and the relay of three
// processes that puts it in place of the installed one.
//
// The check: the version file (first line: the least build that may keep
// running; second line: the latest build) decides between a forced
// replacement, an offer, and nothing to do. The download must carry the
// publisher's code signature (platform/CodeSignature.h); only then is it saved
// beside the executable as the executable's path + ".new" and started as
// relay step 1.
//
// The relay (every process starts the next with the arguments
// "USP <own pid> <step>" plus the --home and --deploy options it was given,
// and waits on its named event "/ZR-UNE<own pid>"):
//   A, the running program: saves the copy, starts it with step 1, waits for
//     its event, tells the user, ends.
//   B, the copy (step 1): signals A's event, waits for A to end, replaces the
//     installed executable with its own file (atomically, keeping the mode
//     bits), starts it with step 2, waits for its event, ends.
//   C, the installed program (step 2): signals B's event, waits for B to end,
//     deletes the copy and starts normally.
// RunUpdaterStep is the start-up hook that plays B and C.
//
// Threads: the check runs on the caller's thread (the window's), which it
// blocks; its view is called on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/uMsgConst.h"
#include "zrbase/ZRClasses.h"

// The texts of the upgrade (UTF-8, as shown).
namespace UpgradeText {
inline constexpr std::string_view kConnecting = "正在连接网络...";
inline constexpr std::string_view kQuerying = "正在查询版本...";
inline constexpr std::string_view kQueryFailed = "查询版本信息失败";
inline constexpr std::string_view kBadVersionFile = "版本信息内容不正确";
inline constexpr std::string_view kOffer = "服务器上有一个新版本，现在要升级吗？";
inline constexpr std::string_view kUpToDate = "没有更新的版本, 不需要升级";
inline constexpr std::string_view kDownloadFailed = "程序下载失败";
inline constexpr std::string_view kSaveFailed = "软件升级保存并加载文件失败";
inline constexpr std::string_view kRestart = "软件升级需要重新启动";
// A signed program that is not the announced newer release (an older one
// replayed, another build, or no program at all).
inline constexpr std::string_view kWrongRelease = "下载的程序不是服务器公布的新版本，已拒绝安装";
// A system package: the window's notice, and the answer to a newer version.
inline constexpr std::string_view kPackageManaged = "本程序由系统的软件包管理器升级";
inline constexpr std::string_view kNewerForPackageManager = "服务器上有一个新版本，请用软件包管理器升级。";
}  // namespace UpgradeText

// Why a check did not complete (None: it completed, or the user declined).
enum class TUpgradeFailure {
  None,
  Unreachable,     // no message server, or the version file did not come
  BadVersionFile,  // "版本信息内容不正确"
  DownloadFailed,  // the program did not come whole, or its signature failed
  SaveFailed,      // the copy could not be saved or the relay did not answer
  PackageManaged,  // a forced upgrade that the package manager must make
};

// What the login says when it waits for the weekly check and the check did
// not complete (UTF-8): that the login waits for it, why, and what to try.
std::string LoginWaitsForUpgradeText(TUpgradeFailure why);

// What the check shows and asks, implemented by the upgrade window (and by
// tests). Texts are UTF-8.
class TUpgradeView {
 public:
  virtual ~TUpgradeView() = default;
  // The status line, shown at once.
  virtual void SetStatus(const std::string& text) = 0;
  // The progress bar: Position bytes of Maximum.
  virtual void SetProgress(int64_t position, int64_t maximum) = 0;
  // An information box.
  virtual void Inform(const std::string& text) = 0;
  // A Yes/No question; true for Yes.
  virtual bool Confirm(const std::string& text) = 0;
  virtual void BringToFront() = 0;
};

// How the check ended: what the window does next.
enum class TUpgradeEnd {
  CloseWindow,  // nothing more to do here
  StayOpen,     // a failure was shown; the user may try again
  Restart,      // the relay runs: the program must end now (settings saved)
};

// Downloads Url into Dest, telling View (when given) the status and the
// progress; false on any failure. HttpGetToStream with the window's label
// and bar.
using TUpgradeDownloader = std::function<bool(const std::string& url, TStream& dest, TUpgradeView* view)>;

// The default bound of the version file's request (a deployment setting,
// upgrade.check_timeout_ms).
inline constexpr int32_t kDefaultUpgradeCheckMs = 10000;

// The real downloader: HttpGetToStream with the view's status line and
// progress bar (so a reply without a length fails when a view is given).
// A request without a view is the check's version file, a few bytes: it
// may take VersionFileMs in all, connection, head and body. A download with
// a view (the program) waits at most 30 s for any piece and 10 minutes in
// all.
TUpgradeDownloader HttpUpgradeDownloader(int32_t versionFileMs = kDefaultUpgradeCheckMs);
// HttpUpgradeDownloader() as a plain function.
bool HttpUpgradeDownload(const std::string& url, TStream& dest, TUpgradeView* view);

// True when the installed executable's folder is not the user's to write
// (a system package): no copy can be saved beside it, and the package
// manager, not the relay, puts a new release in place.
bool UpdatedByPackageManager(const std::string& exePath);

// Today's day number (whole days since 1899-12-30, local time).
int32_t UpgradeToday();

class TdmMain;
// Makes sure Dm's message-server connection is up and returns the address
// of the server in use, under the client's exchange lock. A connection
// opened here while the session is logged in gets the session's log-in
// again (or is closed when that fails), so no other sender finds a new
// connection that is not logged in; one opened while no session is logged
// in is closed again once the address is known, so none sits idle (and is
// closed by the server) while the user reads the upgrade's boxes. Errors
// pass on.
std::string ServerInUse(TdmMain& dm);

// The version file's two numbers.
struct TUpgradeVersions {
  int64_t Minimum = 0;
  int64_t Latest = 0;
};

// Splits Body into lines (CR, LF or CR LF; a final line break adds no line)
// and reads the first two as decimal integers; a line that is not one counts
// as 0. False when there are fewer than two lines.
bool ParseVersionFile(std::string_view body, TUpgradeVersions& versions);

// The version line of the window: "当前版本: vMAJOR.MINOR.RELEASE  编译:
// yyyy-mm-dd", the date being build day 0 (2000-05-01) plus Build.
std::string UpgradeVersionLine(uint16_t major, uint16_t minor, uint16_t release, uint16_t build);

class TUpgradeCheck {
 public:
  struct TOptions {
    uint16_t BuildNumber = 0;
    // The installed executable; the copy is this path + ".new".
    std::string ExePath;
    // The publisher certificate (PEM); empty: every download is refused.
    std::string CertificateFile;
    uint16_t Port = MsgConst::UpgradePort;
    // Options the relay passes on to the restarted program (--home, --deploy).
    std::vector<std::string> RelayArgs;
    // The package manager updates this installation: the check still runs
    // (and still moves UpgradeCheck), but a newer version is only reported
    // (kNewerForPackageManager), never downloaded; a forced one leaves
    // UpgradeCheck as it is.
    bool PackageManaged = false;
  };
  struct THooks {
    // Makes sure the message-server connection is up and returns the address
    // of the server in use; raises when no connection can be made.
    std::function<std::string()> ServerAddress;
    TUpgradeDownloader Download;
    // Today's day number, and the setter of the settings' UpgradeCheck.
    std::function<int32_t()> Today;
    std::function<void(int32_t)> SetUpgradeCheck;
    // Starts relay step 1 with the copy and waits for its answer; empty:
    // LaunchAndWait with RelayArgs.
    std::function<bool(const std::string& copy)> StartRelay;
  };

  TUpgradeCheck(TOptions options, THooks hooks);

  // btnOKClick's work after the busy state is entered: the version check,
  // then, when needed and wanted, the download and install. The version
  // file is asked for without a view.
  TUpgradeEnd Run(TUpgradeView& view);
  // Download, verify, save and start the relay from Url. The file must
  // carry the publisher's signature and a version record whose build is
  // Announced (the version file's latest build) and newer than the running
  // program; anything else is refused (kDownloadFailed, kWrongRelease)
  // before a byte is written. A relay that does not start leaves no copy.
  TUpgradeEnd DownloadAndInstall(const std::string& url, int64_t announced, TUpgradeView& view);
  // Why the last Run or DownloadAndInstall did not complete the check.
  TUpgradeFailure Failure() const { return failure_; }

  // "http://SERVER:PORT/radod/pda/".
  std::string BaseUrl(const std::string& server) const;
  std::string CopyPath() const { return options_.ExePath + ".new"; }

 private:
  TOptions options_;
  THooks hooks_;
  TUpgradeFailure failure_ = TUpgradeFailure::None;
};

// Starts Exe with "USP <own pid> <Step>" and KeptArgs, and waits on the
// event named after this process: true once the started process signals it,
// false when the event cannot be made, the program cannot be started, or it
// ends without signalling. The started process is watched every second.
bool LaunchAndWait(const std::string& exe, int step, const std::vector<std::string>& keptArgs);

// The relay options of a command line that the next program must get too:
// "--home DIR", "--home=DIR", "--deploy FILE", "--deploy=FILE", as given.
std::vector<std::string> RelayKeptArgs(const std::vector<std::string>& args);

// The start-up hook, run before the single-instance test. Args is the whole
// command line (Args[0] the program); ExePath the running executable. True:
// the process must end at once (exit code 0); false: the start goes on.
// Without "USP" (any letter case) as the first argument it returns false at
// once. A relay command with no valid parent, or whose parent's event does
// not exist or whose parent is gone, returns true without touching a file.
bool RunUpdaterStep(const std::vector<std::string>& args, const std::string& exePath);
