// The upgrade window against the local exchange and its upgrade site: the
// check starting by itself after the window shows, the progress panel during
// a download (rendered), and the login's weekly check opening it first.
#include "services/ui/uUpgradeForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "app/uDM.h"
#include "client/uLoginForm.h"
#include "exchange/ExchangeHttp.h"
#include "exchange/ExchangeUpgradeSite.h"
#include "tests/support/ElfImage.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/SigningKeys.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

namespace {

using testsupport::LocalExchange;
using testsupport::WriteFileBytes;
using U = testsupport::LocalExchangeUsers;

constexpr const char* kAddr = "127.0.0.67";

class UpgradeForm : public ::testing::Test {
 protected:
  UpgradeForm() : exchange_({kAddr}) {
    THttpServerOptions o;
    o.Addresses = {kAddr};
    http_ = std::make_unique<TExchangeHttp>(o);
    site_.Install(*http_);
    http_->Start();
    // The installed program: a copy of this test program (it carries a
    // version record), in a folder of its own.
    exe_ = dir_.File("wmqpt");
    std::filesystem::copy_file("/proc/self/exe", exe_);
    dm_ = DataModule(exe_);
  }
  std::unique_ptr<TdmMain> DataModule(const std::string& exe) {
    TdmMainOptions options;
    options.ExePath = exe;
    options.ConfigPath = dir_.File("wmqpt.cfg");
    options.KeyDir = dir_.Str();
    options.Deploy = exchange_.Deploy();
    options.Deploy.UpgradePort = http_->Port();
    options.Deploy.PublisherCertificate = keys_.Certificate();
    return std::make_unique<TdmMain>(std::move(options));
  }
  ~UpgradeForm() override {
    TfrmLogin::FreeWindow();
    TfrmUpgrade::FreeWindow();
  }

  // Watches the window the next Execute opens: messages recorded, questions
  // answered Yes.
  void Watch() {
    QTimer::singleShot(0, [this] {
      TfrmUpgrade* f = TfrmUpgrade::Window();
      ASSERT_NE(f, nullptr);
      f->OnMessage = [this](const std::string& text) { messages_.push_back(text); };
      f->OnConfirm = [](const std::string&) { return true; };
    });
  }
  void VersionFile(const std::string& text) { WriteFileBytes(siteDir_.File("wmqptvi.txt"), text); }

  testsupport::TempDir dir_, siteDir_;
  testsupport::SigningKeys keys_;
  LocalExchange exchange_;
  TUpgradeSite site_{siteDir_.Str()};
  std::unique_ptr<TExchangeHttp> http_;
  std::string exe_;
  std::unique_ptr<TdmMain> dm_;
  std::vector<std::string> messages_;
};

TEST_F(UpgradeForm, TheCheckStartsBySelfAndAnUpToDateProgramClosesTheWindow) {
  VersionFile("0\n" + std::to_string(dm_->BuildNumber()) + "\n");
  dm_->Config().Update([&](TSettings& s) { s.UpgradeCheck = 100; });
  Watch();
  EXPECT_EQ(TfrmUpgrade::Execute(*dm_), TUpgradeEnd::CloseWindow);
  EXPECT_EQ(messages_, std::vector<std::string>{"没有更新的版本, 不需要升级"});
  EXPECT_EQ(dm_->Config().UpgradeCheck(), UpgradeToday());
  TfrmUpgrade& f = *TfrmUpgrade::Window();
  EXPECT_EQ(f.windowTitle().toStdString(), "程序升级 - 驿途全配通");
  EXPECT_TRUE(f.lblVersion->text().startsWith("当前版本: v"));
  EXPECT_TRUE(f.lblVersion->text().contains("  编译: "));
  EXPECT_FALSE(f.TmrUpdate->isActive());
  EXPECT_EQ(f.TmrUpdate->interval(), 500);
  EXPECT_TRUE(f.pnlProgress->isHidden());
  EXPECT_TRUE(f.isEnabled());
}

TEST_F(UpgradeForm, ADownloadShowsItsProgressAndAFailedCheckKeepsTheWindowOpen) {
  // A forced upgrade whose release carries the announced version but does
  // not run: downloaded, verified, saved, but the relay cannot start it.
  VersionFile("65535\n65535\n");
  WriteFileBytes(siteDir_.File("radod.exe"), testsupport::ReleaseImage(65535, 3 << 20));
  ASSERT_EQ(keys_.Sign(siteDir_.File("radod.exe")).exitCode, 0);
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(siteDir_.File("radod.exe")));
  bool shot = false;
  QTimer::singleShot(0, [&] {
    TfrmUpgrade* f = TfrmUpgrade::Window();
    f->OnMessage = [this, f](const std::string& text) {
      messages_.push_back(text);
      // The window stays open after a failure: the user leaves it.
      QTimer::singleShot(0, f->cancel, &QPushButton::click);
    };
    f->OnProgress = [&, f](int64_t position, int64_t maximum) {
      if (shot || position < maximum / 2 || maximum == 0) return;
      shot = true;
      EXPECT_FALSE(f->pnlProgress->isHidden());
      EXPECT_FALSE(f->isEnabled());
      EXPECT_EQ(f->pgbMain->maximum(), size);
      EXPECT_EQ(f->lblStatus->text().toStdString(), "需要下载 " + std::to_string(size) + " 字节");
      EXPECT_FALSE(testsupport::SaveScreenshot(*f, "TfrmUpgrade_download", 1).isEmpty());
      EXPECT_FALSE(testsupport::SaveScreenshot(*f, "TfrmUpgrade_download@2x", 2).isEmpty());
      EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*f, "TfrmUpgrade_download"), std::vector<std::string>{});
    };
  });
  EXPECT_EQ(TfrmUpgrade::Execute(*dm_), TUpgradeEnd::StayOpen);
  EXPECT_TRUE(shot);
  EXPECT_EQ(messages_, std::vector<std::string>{"软件升级保存并加载文件失败"});
  EXPECT_EQ(dm_->Config().UpgradeCheck(), 0);
  // The copy that no relay runs is not left for the next start.
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
}

// A program in a folder the user cannot write (a system package; here a
// folder that does not exist, which root cannot write either): the window
// says that the package manager updates it, and a newer version on the
// server is reported, not downloaded.
TEST_F(UpgradeForm, APackageManagedProgramIsUpdatedByThePackageManager) {
  VersionFile("0\n65535\n");
  WriteFileBytes(siteDir_.File("radod.exe"), testsupport::PatternBytes(1 << 16, 5));
  ASSERT_EQ(keys_.Sign(siteDir_.File("radod.exe")).exitCode, 0);
  std::unique_ptr<TdmMain> packaged = DataModule(dir_.File("package/wmqpt"));
  bool shot = false;
  QTimer::singleShot(0, [&] {
    TfrmUpgrade* f = TfrmUpgrade::Window();
    ASSERT_NE(f, nullptr);
    f->OnMessage = [this](const std::string& text) { messages_.push_back(text); };
    f->OnConfirm = [](const std::string&) -> bool {
      ADD_FAILURE() << "no question for a packaged program";
      return true;
    };
    // Before the check starts: the notice under the version line. The
    // check's timer waits for the pictures and the layout check (its events
    // are processed meanwhile; a check run then would end the window under
    // the check's hands).
    f->TmrUpdate->stop();
    EXPECT_TRUE(f->lblPackage->isVisible());
    EXPECT_EQ(f->lblPackage->text().toStdString(), "本程序由系统的软件包管理器升级");
    EXPECT_FALSE(testsupport::SaveScreenshot(*f, "TfrmUpgrade_package", 1).isEmpty());
    EXPECT_FALSE(testsupport::SaveScreenshot(*f, "TfrmUpgrade_package@2x", 2).isEmpty());
    EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*f, "TfrmUpgrade_package"), std::vector<std::string>{});
    f->TmrUpdate->start();
    shot = true;
  });
  EXPECT_EQ(TfrmUpgrade::Execute(*packaged), TUpgradeEnd::CloseWindow);
  EXPECT_TRUE(shot);
  EXPECT_EQ(messages_, std::vector<std::string>{"服务器上有一个新版本，请用软件包管理器升级。"});
  EXPECT_EQ(packaged->Config().UpgradeCheck(), UpgradeToday()) << "the weekly check was made";
  EXPECT_FALSE(std::filesystem::exists(dir_.File("package")));
  TfrmUpgrade::FreeWindow();  // it holds the data module it was made for
  packaged.reset();

  // A portable program's window has no notice.
  VersionFile("0\n0\n");
  messages_.clear();
  QTimer::singleShot(0, [this] {
    TfrmUpgrade* f = TfrmUpgrade::Window();
    EXPECT_TRUE(f->lblPackage->isHidden());
    f->OnMessage = [this](const std::string& text) { messages_.push_back(text); };
  });
  EXPECT_EQ(TfrmUpgrade::Execute(*dm_), TUpgradeEnd::CloseWindow);
  EXPECT_EQ(messages_, std::vector<std::string>{"没有更新的版本, 不需要升级"});
}

// An error that leaves the check reaches the window's message with its own
// text; a silent one (an abandoned transfer) shows nothing, and the window
// is idle again either way.
TEST_F(UpgradeForm, AnErrorThatLeavesTheCheckIsToldUnlessSilent) {
  const struct {
    const char* what;
    std::function<void()> raise;
    std::vector<std::string> told;
  } cases[] = {
      {"a library error", [] { throw Exception(Utf8ToGbk("下载中断")); }, {"下载中断"}},
      {"any other error", [] { throw std::runtime_error("out of memory"); }, {"out of memory"}},
      {"a silent abort", [] { throw EAbort(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    messages_.clear();
    TfrmUpgrade f(*dm_);
    f.OnMessage = [this](const std::string& text) { messages_.push_back(text); };
    f.Download = [&c](const std::string&, TStream&, TUpgradeView*) -> bool {
      c.raise();
      return false;
    };
    f.btnOKClick();
    EXPECT_EQ(messages_, c.told);
    EXPECT_TRUE(f.isEnabled());
    EXPECT_TRUE(f.pnlProgress->isHidden());
  }
}

TEST_F(UpgradeForm, TheWeeklyCheckOpensTheWindowBeforeTheLogin) {
  struct Case {
    const char* what;
    bool siteAnswers;
    bool loggedIn;
    std::vector<std::string> loginTexts;  // what the login window says
  } cases[] = {
      {"the check fails",
       false,
       false,
       {"每周一次的程序升级检查完成后才能登录。现在连不上升级服务，所以还没有登录。\r\n"
        "请检查网络后再点“登录”，或点“网络检测”查看网络。"}},
      {"the check completes", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    messages_.clear();
    site_.ApplyFaultSwitches(c.siteAnswers ? "none" : "version:404");
    VersionFile("0\n0\n");
    dm_->Config().Update([&](TSettings& s) { s.UpgradeCheck = UpgradeToday() - 8; });
    const uint64_t logins = exchange_.Server().Stats().Accepted;
    TfrmLogin login(*dm_);
    login.UseUpgradeWindow();
    int opened = 0;
    const std::function<void()> open = login.OnUpgrade;
    login.OnUpgrade = [&] {
      ++opened;
      QTimer::singleShot(0, [this] {
        TfrmUpgrade* f = TfrmUpgrade::Window();
        f->OnMessage = [this, f](const std::string& text) {
          messages_.push_back(text);
          if (f->isVisible()) QTimer::singleShot(0, f->cancel, &QPushButton::click);
        };
      });
      open();
    };
    std::vector<std::string> loginTexts;
    login.OnMessage = [&](const std::string& text) { loginTexts.push_back(text); };
    login.OnDisclaimer = [] {};
    login.txtUsername->setText(U::kViewer);
    login.txtPassword->setText(U::kViewerPassword);
    login.LoginNow();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(messages_.front(), c.siteAnswers ? "没有更新的版本, 不需要升级" : "查询版本信息失败");
    EXPECT_EQ(loginTexts, c.loginTexts);
    EXPECT_EQ(dm_->LoggedIn(), c.loggedIn);
    if (!c.loggedIn) {
      EXPECT_EQ(exchange_.Server().Stats().Accepted, logins + 1) << "the version check's connection only";
    }
  }
}

}  // namespace
