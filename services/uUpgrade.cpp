#include "services/uUpgrade.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/uDM.h"
#include "platform/AppPaths.h"
#include "platform/CodeSignature.h"
#include "platform/Relay.h"
#include "protocol/uMsgConst.h"
#include "zrbase/ZRFVI.h"
#include "zrbase/uLog.h"
#include "zrnet/ZRHTTP.h"

namespace {

// The largest executable the upgrade takes: a bound on what an announced
// length can make us reserve, and on what a server can make us hold.
constexpr int64_t kMaxProgramSize = 256 << 20;
// The version file is read as its first 255 characters; a reply announcing
// more than this is not one.
constexpr int64_t kMaxVersionFileSize = 64 << 10;

// The download's destination: memory that grows to the announced length at
// once (the progress bar learns it before the first byte), so the file is
// held once, never copied while it grows.
class TDownloadBuffer : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    if (static_cast<int64_t>(data_.size()) + count > kMaxProgramSize) return 0;  // a write error
    data_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(data_.size()); }
  void Reserve(int64_t size) {
    if (size > 0 && size <= kMaxProgramSize) data_.reserve(static_cast<size_t>(size));
  }
  const std::string& Data() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

// Passes everything to the window's view and sizes the buffer when the
// length becomes known.
class TSizingView : public TUpgradeView {
 public:
  TSizingView(TUpgradeView& view, TDownloadBuffer& buffer) : view_(view), buffer_(buffer) {}
  void SetStatus(const std::string& text) override { view_.SetStatus(text); }
  void SetProgress(int64_t position, int64_t maximum) override {
    if (position == 0 && buffer_.GetSize() == 0) buffer_.Reserve(maximum);
    view_.SetProgress(position, maximum);
  }
  void Inform(const std::string& text) override { view_.Inform(text); }
  bool Confirm(const std::string& text) override { return view_.Confirm(text); }
  void BringToFront() override { view_.BringToFront(); }

 private:
  TUpgradeView& view_;
  TDownloadBuffer& buffer_;
};

// A decimal integer as the version file writes it: optional blanks, an
// optional sign, digits; anything else (or a value beyond 32 bits) is 0.
int64_t LineValue(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || p != line.data() + line.size() || line.empty()) return 0;
  return v;
}

// Writes Bytes to a new file Path with Mode, exactly; raises on failure.
void SaveCopy(const std::string& path, const std::string& bytes, mode_t mode) {
  unlink(path.c_str());  // a copy left by an earlier attempt
  TFileStream out(path, fmCreate, mode);
  size_t done = 0;
  while (done < bytes.size()) {
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (out.Write(bytes.data() + done, chunk) != chunk) throw EStreamError("读失败");
    done += static_cast<size_t>(chunk);
  }
  out.Flush();
  if (fchmod(out.Handle(), mode) != 0) throw Exception("cannot make " + path + " executable");
}

}  // namespace

TUpgradeDownloader HttpUpgradeDownloader(int32_t versionFileMs) {
  return [versionFileMs](const std::string& url, TStream& dest, TUpgradeView* view) {
    THttpProgress progress;
    THttpGetLimits limits;
    if (view) {
      progress.Status = [view](const std::string& text) { view->SetStatus(text); };
      progress.Progress = [view](int64_t position, int64_t max) { view->SetProgress(position, max); };
      limits.MaxLength = kMaxProgramSize;
    } else {
      // The version file: a site that cannot hand over a few bytes within
      // the bound is not reachable; the login waiting for it waits no longer
      // (the bound holds for the connect and the reply's head as well).
      limits.WaitMs = versionFileMs;
      limits.TotalMs = versionFileMs;
      limits.MaxLength = kMaxVersionFileSize;
    }
    return HttpGetToStream(url, dest, progress, limits);
  };
}

bool HttpUpgradeDownload(const std::string& url, TStream& dest, TUpgradeView* view) {
  static const TUpgradeDownloader download = HttpUpgradeDownloader();
  return download(url, dest, view);
}

std::string LoginWaitsForUpgradeText(TUpgradeFailure why) {
  switch (why) {
    case TUpgradeFailure::Unreachable:
      return "每周一次的程序升级检查完成后才能登录。现在连不上升级服务，所以还没有登录。\r\n"
             "请检查网络后再点“登录”，或点“网络检测”查看网络。";
    case TUpgradeFailure::PackageManaged:
      return "服务器要求先升级程序才能登录。请用软件包管理器升级后再登录。";
    default:
      return "每周一次的程序升级检查完成后才能登录。这次检查没有完成，所以还没有登录。\r\n"
             "请再点“登录”重新检查。";
  }
}

bool UpdatedByPackageManager(const std::string& exePath) {
  return !FolderWritable(std::filesystem::path(exePath).parent_path().string());
}

int32_t UpgradeToday() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // Day 25569 is 1970-01-01.
  return static_cast<int32_t>((static_cast<int64_t>(now) + local.tm_gmtoff) / 86400) + 25569;
}

std::string ServerInUse(TdmMain& dm) {
  TTcpClient& client = dm.TcpClient();
  auto exchange = client.LockExchange();
  // A new connection is logged in by the client itself when a session exists.
  bool newConnection = false;
  client.EnsureConnected(newConnection);
  std::string address = client.Handler()->Current();
  // Without a session nothing would use it soon (the login opens its own
  // when its request is ready), and a server closes a connection that sends
  // nothing: none is left behind to be found closed later.
  if (newConnection && !dm.LoggedIn()) client.Handler()->Disconnect();
  return address;
}

// ------------------------------------------------------------ version file

bool ParseVersionFile(std::string_view body, TUpgradeVersions& versions) {
  TStringList lines;
  lines.SetText(body);
  if (lines.Count() < 2) return false;
  versions.Minimum = LineValue(lines[0]);
  versions.Latest = LineValue(lines[1]);
  return true;
}

std::string UpgradeVersionLine(uint16_t major, uint16_t minor, uint16_t release, uint16_t build) {
  const TZRDate d = DayNumberToDate(TZRFileVerInfo::kBuildDayBase + build);
  char buf[128];
  std::snprintf(buf, sizeof buf, "当前版本: v%d.%d.%d  编译: %04d-%02d-%02d", major, minor, release, d.Year,
                d.Month, d.Day);
  return buf;
}

// ------------------------------------------------------------ the check

TUpgradeCheck::TUpgradeCheck(TOptions options, THooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {}

std::string TUpgradeCheck::BaseUrl(const std::string& server) const {
  return "http://" + server + ":" + std::to_string(options_.Port) + std::string(MsgConst::UpgradeBasePath);
}

TUpgradeEnd TUpgradeCheck::Run(TUpgradeView& view) {
  failure_ = TUpgradeFailure::None;
  view.SetStatus(std::string(UpgradeText::kQuerying));
  std::string server;
  try {
    server = hooks_.ServerAddress();
  } catch (const std::exception& e) {
    AppLog.WriteEntry(std::string("Upgrade: no connection: ") + e.what());
    failure_ = TUpgradeFailure::Unreachable;
    view.Inform(std::string(UpgradeText::kQueryFailed));
    return TUpgradeEnd::CloseWindow;
  }
  const std::string base = BaseUrl(server);

  TDownloadBuffer text;
  std::string body;
  if (hooks_.Download(base + std::string(MsgConst::UpgradeVersionFile), text, nullptr))
    body = text.Data().substr(0, 255);
  if (body.empty()) {
    AppLog.WriteEntry("Upgrade: the version file " + base + std::string(MsgConst::UpgradeVersionFile) +
                      " did not come");
    failure_ = TUpgradeFailure::Unreachable;
    view.Inform(std::string(UpgradeText::kQueryFailed));
    view.BringToFront();
    return TUpgradeEnd::StayOpen;
  }
  TUpgradeVersions versions;
  if (!ParseVersionFile(body, versions)) {
    failure_ = TUpgradeFailure::BadVersionFile;
    view.Inform(std::string(UpgradeText::kBadVersionFile));
    view.BringToFront();
    return TUpgradeEnd::StayOpen;
  }
  const std::string programUrl = base + std::string(MsgConst::UpgradeProgramFile);
  if (versions.Minimum > options_.BuildNumber) {
    if (options_.PackageManaged) {
      failure_ = TUpgradeFailure::PackageManaged;
      view.Inform(std::string(UpgradeText::kNewerForPackageManager));
      return TUpgradeEnd::CloseWindow;
    }
    return DownloadAndInstall(programUrl, versions.Latest, view);
  }

  hooks_.SetUpgradeCheck(hooks_.Today());
  if (versions.Latest > options_.BuildNumber) {
    if (options_.PackageManaged) {
      view.Inform(std::string(UpgradeText::kNewerForPackageManager));
      return TUpgradeEnd::CloseWindow;
    }
    if (!view.Confirm(std::string(UpgradeText::kOffer))) return TUpgradeEnd::CloseWindow;
    view.BringToFront();
    return DownloadAndInstall(programUrl, versions.Latest, view);
  }
  view.Inform(std::string(UpgradeText::kUpToDate));
  return TUpgradeEnd::CloseWindow;
}

TUpgradeEnd TUpgradeCheck::DownloadAndInstall(const std::string& url, int64_t announced, TUpgradeView& view) {
  failure_ = TUpgradeFailure::None;
  auto failed = [&](std::string_view text, TUpgradeFailure why) {
    failure_ = why;
    view.Inform(std::string(text));
    view.BringToFront();
    return TUpgradeEnd::StayOpen;
  };

  // 1-2: the whole file, then its signature, before anything is written.
  std::string bytes;
  {
    TDownloadBuffer buffer;
    TSizingView sizing(view, buffer);
    if (!hooks_.Download(url, buffer, &sizing))
      return failed(UpgradeText::kDownloadFailed, TUpgradeFailure::DownloadFailed);
    try {
      if (options_.CertificateFile.empty()) throw ECodeSignature("no publisher certificate is configured");
      VerifyCodeSignature(buffer.Data(), options_.CertificateFile);
    } catch (const ECodeSignature& e) {
      AppLog.WriteEntry("Upgrade: the download from " + url + " was refused: " + e.Message());
      return failed(UpgradeText::kDownloadFailed, TUpgradeFailure::DownloadFailed);
    }
    // The signature says who made the file, not which release it is: an
    // older signed release replayed on the path would install as well.
    const TZRFileVerInfo release = TZRFileVerInfo::FromImage(buffer.Data().data(), buffer.Data().size());
    if (release.Build != announced || release.Build <= options_.BuildNumber) {
      AppLog.WriteEntry("Upgrade: the download from " + url + " is build " + std::to_string(release.Build) +
                        ", not the announced " + std::to_string(announced) + " newer than " +
                        std::to_string(options_.BuildNumber) + "; refused");
      return failed(UpgradeText::kWrongRelease, TUpgradeFailure::DownloadFailed);
    }
    bytes = buffer.Take();
  }

  // 3: the copy beside the executable, and relay step 1.
  try {
    struct stat st {};
    const mode_t mode = stat(options_.ExePath.c_str(), &st) == 0 ? (st.st_mode & 0777) | 0700 : 0755;
    SaveCopy(CopyPath(), bytes, mode);
    bytes.clear();
    bytes.shrink_to_fit();
    RelayAbortPoint("saved");
    const bool started =
        hooks_.StartRelay ? hooks_.StartRelay(CopyPath()) : LaunchAndWait(CopyPath(), 1, options_.RelayArgs);
    if (!started) throw Exception("relay step 1 did not answer");
  } catch (const std::exception& e) {
    AppLog.WriteEntry(std::string("Upgrade: ") + e.what());
    // No relay runs on the copy: it must not be found at the next start.
    std::error_code ignored;
    std::filesystem::remove(CopyPath(), ignored);
    return failed(UpgradeText::kSaveFailed, TUpgradeFailure::SaveFailed);
  }

  // 4: the relay has taken over.
  hooks_.SetUpgradeCheck(hooks_.Today());
  view.Inform(std::string(UpgradeText::kRestart));
  return TUpgradeEnd::Restart;
}

// ------------------------------------------------------------ the relay

bool LaunchAndWait(const std::string& exe, int step, const std::vector<std::string>& keptArgs) {
  TNamedEvent event;
  try {
    event = TNamedEvent::Create(RelayEventName(getpid()));
  } catch (const Exception& e) {
    AppLog.WriteEntry("Relay: " + e.Message());
    return false;
  }
  std::vector<std::string> args = {exe, "USP", std::to_string(getpid()), std::to_string(step)};
  args.insert(args.end(), keptArgs.begin(), keptArgs.end());
  pid_t child = 0;
  try {
    child = SpawnProgram(exe, args);
  } catch (const Exception& e) {
    AppLog.WriteEntry("Relay: " + e.Message());
    return false;
  }
  for (;;) {
    if (event.Wait(1000)) return true;
    if (!ProcessRunning(child)) return false;  // ended without answering (and reaped)
  }
}

std::vector<std::string> RelayKeptArgs(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (std::string_view name : {"--home", "--deploy"}) {
      if (a == name && i + 1 < args.size()) {
        kept.push_back(a);
        kept.push_back(args[++i]);
      } else if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
        kept.push_back(a);
      }
    }
  }
  return kept;
}

bool RunUpdaterStep(const std::vector<std::string>& args, const std::string& exePath) {
  if (args.size() < 2 || strcasecmp(args[1].c_str(), "USP") != 0) return false;
  const int64_t parent = args.size() > 2 ? LineValue(args[2]) : 0;
  if (parent <= 0) return true;
  TNamedEvent event = TNamedEvent::Open(RelayEventName(static_cast<pid_t>(parent)));
  if (!event.Valid()) return true;
  if (!ProcessRunning(static_cast<pid_t>(parent))) return true;
  if (!event.Signal()) return true;
  // The parent ends as soon as it sees the signal, possibly before the wait
  // starts, and may be reaped at once (a shell reaps the client it ran): a
  // parent that is no process any more has ended as it should.
  WaitForProcessEnd(static_cast<pid_t>(parent));

  const int64_t step = args.size() > 3 ? LineValue(args[3]) : 0;
  const std::vector<std::string> kept = RelayKeptArgs(args);
  static constexpr std::string_view kCopySuffix = ".new";
  if (step == 1) {
    // This process is the copy: its target is its own path without ".new".
    if (!exePath.ends_with(kCopySuffix) || exePath.size() == kCopySuffix.size()) return true;
    const std::string target = exePath.substr(0, exePath.size() - kCopySuffix.size());
    RelayAbortPoint("step1");
    try {
      ReplaceFileAtomically(exePath, target);
    } catch (const Exception& e) {
      AppLog.WriteEntry("Relay: " + e.Message());
      return true;  // the installed program is unchanged
    }
    RelayAbortPoint("step1-replaced");
    LaunchAndWait(target, 2, kept);
    return true;
  }
  if (step == 2) {
    RelayAbortPoint("step2");
    unlink((exePath + std::string(kCopySuffix)).c_str());  // none there: nothing to do
    return false;
  }
  return true;
}
