// The version check and the download over HTTP against the local
// exchange's upgrade site and its fault switches: what each server fault
// turns into for the user; and the look-up of the server's address that
// comes before them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/uLogin.h"
#include "exchange/ExchangeHttp.h"
#include "exchange/ExchangeUpgradeSite.h"
#include "services/uUpgrade.h"
#include "tests/support/ElfImage.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/SigningKeys.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

class RecordingView : public TUpgradeView {
 public:
  void SetStatus(const std::string& text) override { statuses.push_back(text); }
  void SetProgress(int64_t, int64_t maximum) override { lastMaximum = maximum; }
  void Inform(const std::string& text) override { messages.push_back(text); }
  bool Confirm(const std::string&) override { return true; }
  void BringToFront() override {}
  std::vector<std::string> statuses, messages;
  int64_t lastMaximum = -1;
};

// A site that takes the request and then trickles its version file a byte
// at a time would hold the check (and the login waiting for it) as long as
// it likes: the version file's request is given up at its bound, and the
// check says the upgrade service cannot be reached.
TEST(UpgradeOverHttp, AVersionFileThatTricklesIsGivenUpAtItsBound) {
  const std::string body = "4700\r\n4701\r\n";
  testsupport::TcpTestServer site(
      [&body](testsupport::TcpPeerConnection& c) {
        c.ReceiveUntil("\r\n\r\n", 2000);
        if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
        for (const char ch : body)
          if (!c.Pause(400) || !c.Send(std::string(1, ch))) return;
      },
      "127.0.0.69");
  TUpgradeCheck::TOptions options;
  options.BuildNumber = 4700;
  options.Port = site.Port();
  TUpgradeCheck::THooks hooks;
  hooks.ServerAddress = [] { return std::string("127.0.0.69"); };
  hooks.Download = HttpUpgradeDownloader(600);
  hooks.Today = [] { return 46000; };
  int checked = 0;
  hooks.SetUpgradeCheck = [&](int32_t) { ++checked; };
  RecordingView view;
  TUpgradeCheck check(options, hooks);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check.Run(view), TUpgradeEnd::StayOpen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
      << "the whole file takes " << body.size() * 400 << " ms";
  EXPECT_EQ(view.messages, std::vector<std::string>{"查询版本信息失败"});
  EXPECT_EQ(check.Failure(), TUpgradeFailure::Unreachable);
  EXPECT_EQ(checked, 0);
}

TEST(UpgradeOverHttp, EachFaultOfTheSiteEndsAsTheTableSays) {
  testsupport::TempDir siteDir, dir;
  testsupport::SigningKeys keys;
  WriteFileBytes(siteDir.File("radod.exe"), testsupport::ReleaseImage(65535, 300000));
  ASSERT_EQ(keys.Sign(siteDir.File("radod.exe")).exitCode, 0);
  const std::string release = ReadFileBytes(siteDir.File("radod.exe"));
  TUpgradeSite site(siteDir.Str());
  THttpServerOptions o;
  o.Addresses = {"127.0.0.68"};
  TExchangeHttp http(o);
  site.Install(http);
  http.Start();

  struct Case {
    const char* what;
    const char* versionFile;
    const char* faults;
    TUpgradeEnd end;
    const char* message;
  } cases[] = {
      {"a forced upgrade", "65535\n65535\n", "none", TUpgradeEnd::Restart, "软件升级需要重新启动"},
      {"the version file missing (404)", "65535\n65535\n", "version:404", TUpgradeEnd::StayOpen,
       "查询版本信息失败"},
      {"the version file without a length", "65535\n65535\n", "version:no-length", TUpgradeEnd::StayOpen,
       "查询版本信息失败"},
      {"the version file cut short", "65535\n65535\n", "version:cut=3", TUpgradeEnd::StayOpen,
       "查询版本信息失败"},
      {"one line", "65535\n", "none", TUpgradeEnd::StayOpen, "版本信息内容不正确"},
      {"text lines", "new\nnewer\n", "none", TUpgradeEnd::CloseWindow, "没有更新的版本, 不需要升级"},
      {"the program missing (404)", "65535\n65535\n", "program:404", TUpgradeEnd::StayOpen, "程序下载失败"},
      {"the program without a length (a progress bar is shown)", "65535\n65535\n", "program:no-length",
       TUpgradeEnd::StayOpen, "程序下载失败"},
      {"the program cut short", "65535\n65535\n", "program:cut=1000", TUpgradeEnd::StayOpen, "程序下载失败"},
      // The site serves build 65535, signed: not the release announced.
      {"a signed release other than the announced one", "0\n65534\n", "none", TUpgradeEnd::StayOpen,
       "下载的程序不是服务器公布的新版本，已拒绝安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(siteDir.File("wmqptvi.txt"), c.versionFile);
    site.ApplyFaultSwitches("none");
    site.ApplyFaultSwitches(c.faults);
    std::remove(dir.File("wmqpt.new").c_str());
    TUpgradeCheck::TOptions options;
    options.BuildNumber = 4700;
    options.ExePath = dir.File("wmqpt");
    options.CertificateFile = keys.Certificate();
    options.Port = http.Port();
    TUpgradeCheck::THooks hooks;
    hooks.ServerAddress = [] { return std::string("127.0.0.68"); };
    hooks.Download = HttpUpgradeDownload;
    hooks.Today = [] { return 46000; };
    hooks.SetUpgradeCheck = [](int32_t) {};
    int relays = 0;
    hooks.StartRelay = [&](const std::string&) { return ++relays > 0; };
    RecordingView view;
    EXPECT_EQ(TUpgradeCheck(options, hooks).Run(view), c.end);
    EXPECT_EQ(view.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(relays, c.end == TUpgradeEnd::Restart ? 1 : 0);
    if (c.end == TUpgradeEnd::Restart) {
      EXPECT_TRUE(ReadFileBytes(dir.File("wmqpt.new")) == release);
      EXPECT_EQ(view.lastMaximum, static_cast<int64_t>(release.size()));
      EXPECT_EQ(view.statuses.back(), "需要下载 " + std::to_string(release.size()) + " 字节");
    } else {
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
    }
  }
}

// The weekly check runs before the login and then shows its boxes, which the
// user reads at leisure: the address look-up leaves no connection without a
// session behind to be closed by the server meanwhile. With a session, the
// connection it opens is logged in and kept.
TEST(UpgradeServerAddress, BeforeTheLoginNoConnectionIsLeftOpen) {
  testsupport::TempDir dir;
  testsupport::LocalExchange exchange({"127.0.0.152"});
  auto dm = exchange.NewDataModule(dir.Str());
  EXPECT_EQ(ServerInUse(*dm), exchange.Addr());
  ASSERT_TRUE(exchange.WaitAccepted(1, 2000));
  // Well within the exchange's own first-request limit.
  EXPECT_TRUE(exchange.WaitOpenConnections(0, 2000)) << exchange.Server().Stats().Open;

  ASSERT_EQ(LoginOnce(*dm, testsupport::LocalExchangeUsers::kViewer,
                      testsupport::LocalExchangeUsers::kViewerPassword)
                .Kind,
            TLoginOutcome::lkOk);
  {
    auto lock = dm->TcpClient().LockExchange();
    dm->TcpClient().Handler()->Disconnect();
  }
  EXPECT_EQ(ServerInUse(*dm), exchange.Addr());
  EXPECT_TRUE(exchange.WaitOpenConnections(1, 2000));
  auto lock = dm->TcpClient().LockExchange();
  EXPECT_TRUE(dm->TcpClient().Handler()->HandleAllocated());
}

}  // namespace
