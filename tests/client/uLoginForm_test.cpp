// The login window against the local exchange: the keys of the two fields,
// the texts of every outcome on both ways of logging in, the spare server,
// the busy state, the second showing and closing while the login thread
// runs.
#include "client/uLoginForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "services/ui/uTestNetForm.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

using testsupport::LocalExchange;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr const char* kExchangeAddr = "127.0.0.41";

class LoginForm : public ::testing::Test {
 protected:
  LoginForm() : exchange_({kExchangeAddr}) {}

  void SetUp() override { MakeForm(exchange_.Deploy()); }
  void TearDown() override {
    form_.reset();
    dm_.reset();
  }

  // A fresh window on a fresh data module (settings in a folder of its own).
  void MakeForm(TDeploySettings deploy) {
    form_.reset();
    dm_.reset();
    const std::string home = dir_.File(std::to_string(++homes_));
    std::filesystem::create_directories(home);
    dm_ = LocalExchange::NewDataModule(home, std::move(deploy));
    form_ = std::make_unique<TfrmLogin>(*dm_);
    form_->OnMessage = [this](const std::string& text) { messages_.push_back(text); };
    form_->OnDisclaimer = [this] { ++disclaimers_; };
  }

  void Type(const std::string& user, const std::string& password) {
    form_->txtUsername->setText(QString::fromStdString(user));
    form_->txtPassword->setText(QString::fromStdString(password));
  }

  // The login button's way: the login thread, its window steps served here.
  void LoginOnThread() {
    form_->mnuOKClick();
    form_->WaitForLoginThread();
  }

  bool Twin(QPushButton* button, bool enabled) const {
    TPaintBox* twin = form_->TwinOf(*button);
    return twin && twin->isEnabled() == enabled;
  }

  LocalExchange exchange_;
  TempDir dir_;
  std::unique_ptr<TdmMain> dm_;
  std::unique_ptr<TfrmLogin> form_;
  std::vector<std::string> messages_;
  int disclaimers_ = 0;
  int homes_ = 0;
};

TEST_F(LoginForm, ControlsShowTheSettingsAndTheSpecifiedLayout) {
  EXPECT_EQ(form_->windowTitle().toStdString(), "登陆 - 驿途全配通");
  EXPECT_EQ(form_->txtUsername->geometry(), QRect(167, 48, 147, 22));
  EXPECT_EQ(form_->txtPassword->geometry(), QRect(167, 101, 147, 22));
  form_->txtPassword->setText("pw");
  EXPECT_EQ(form_->txtPassword->displayText().toStdString(), "**");
  EXPECT_EQ(form_->chkIP->geometry(), QRect(181, 162, 118, 18));
  EXPECT_EQ(form_->TwinOf(*form_->btnUpgrade)->geometry(), QRect(288, 0, 64, 29));
  EXPECT_EQ(form_->TwinOf(*form_->btnCancel)->geometry(), QRect(416, 0, 59, 29));
  EXPECT_TRUE(form_->lblLogin->isHidden());
  EXPECT_TRUE(form_->edtIP->isHidden());
  EXPECT_TRUE(form_->chkSaveLogin->isChecked());

  // A later window shows what the settings hold (GBK names as UTF-8).
  dm_->Config().Update([&](TSettings& s) {
    s.Username = Utf8ToGbk("张师傅");
    s.Password = "secret";
  });
  dm_->Config().SetUseReserveIP(true);
  dm_->Config().Update([&](TSettings& s) { s.ReserveIP = "10.0.0.9"; });
  dm_->Config().SetSaveLogin(false);
  TfrmLogin other(*dm_);
  EXPECT_EQ(other.txtUsername->text().toStdString(), "张师傅");
  EXPECT_EQ(other.txtPassword->text().toStdString(), "secret");
  EXPECT_FALSE(other.chkSaveLogin->isChecked());
  EXPECT_TRUE(other.chkIP->isChecked());
  EXPECT_FALSE(other.edtIP->isHidden());
  EXPECT_EQ(other.edtIP->text().toStdString(), "10.0.0.9");

  // The boxes write the settings when clicked.
  form_->chkIP->click();
  EXPECT_TRUE(dm_->Config().UseReserveIP());
  EXPECT_FALSE(form_->edtIP->isHidden());
  form_->chkSaveLogin->click();
  EXPECT_FALSE(dm_->Config().SaveLogin());
}

TEST_F(LoginForm, EnterInTheUserNameMovesToThePassword) {
  Type("viewer", U::kViewerPassword);
  form_->show();
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  form_->txtUsername->setFocus();
  QTest::keyClick(form_->txtUsername, Qt::Key_Return);
  EXPECT_TRUE(form_->txtPassword->hasFocus());
  EXPECT_FALSE(dm_->LoggedIn());
  EXPECT_TRUE(form_->isVisible());
  EXPECT_EQ(exchange_.Server().Stats().Accepted, 0u);
  form_->hide();
}

TEST_F(LoginForm, EnterInThePasswordLogsInAtOnceWithoutTheSpareServer) {
  Type("viewer", U::kViewerPassword);
  form_->chkIP->click();
  form_->edtIP->setText("127.0.0.99");
  QTest::keyClick(form_->txtPassword, Qt::Key_Enter);
  EXPECT_FALSE(form_->LoginThreadRunning());
  EXPECT_TRUE(dm_->LoggedIn());
  EXPECT_TRUE(form_->LoginOk);
  EXPECT_EQ(form_->result(), QDialog::Accepted);
  EXPECT_EQ(dm_->TcpClient().Host(), kExchangeAddr);
  EXPECT_EQ(dm_->Config().ReserveIP(), "");
  // The first day of use: the disclaimer once.
  EXPECT_EQ(disclaimers_, 1);
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(form_->lblLogin->isHidden());
}

// Every outcome, on the user-interface thread and on the login thread.
struct Case {
  const char* user;
  const char* password;
  bool loggedIn;
  std::string message;  // empty: the window closes with OK
};

const Case kCases[] = {
    {"  viewer\t ", U::kViewerPassword, true, ""},
    {"viewer", " pw-viewer", false, "登陆失败\r\n密码不正确，请检查。"},
    {"viewer", "pw-viewer ", false, "登陆失败\r\n密码不正确，请检查。"},
    {" nobody ", "x", false,
     "登陆失败\r\n用户名[nobody]"
     "不存在。\r\n如果是新开通用户，请3分钟后再试；\r\n如果是老用户，那么您过期了，请续费后再使用。"},
    {U::kRefused, U::kRefusedPassword, false, "登陆失败\r\n其它错误。7"},
    {"", "x", false, "请填写用户名及密码"},
    {"   ", "x", false, "请填写用户名及密码"},
    {"viewer", "", false, "请填写用户名及密码"},
};

TEST_F(LoginForm, EveryOutcomeShowsItsTextOnBothWays) {
  for (const bool threaded : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(threaded ? "thread " : "now ") + "[" + c.user + "] [" + c.password + "]");
      MakeForm(exchange_.Deploy());
      messages_.clear();
      disclaimers_ = 0;
      const uint64_t accepted = exchange_.Server().Stats().Accepted;
      Type(c.user, c.password);
      if (threaded) {
        LoginOnThread();
      } else {
        form_->LoginNow();
      }
      EXPECT_EQ(dm_->LoggedIn(), c.loggedIn);
      EXPECT_EQ(form_->LoginOk, c.loggedIn);
      EXPECT_EQ(form_->result(), c.loggedIn ? QDialog::Accepted : QDialog::Rejected);
      if (c.message.empty()) {
        EXPECT_TRUE(messages_.empty());
        EXPECT_EQ(disclaimers_, 1);  // the first day of use
        // The user name loses its blanks; the password went as typed.
        EXPECT_EQ(dm_->Session()->User, "viewer");
        EXPECT_EQ(dm_->Config().Username(), "viewer");
        EXPECT_EQ(dm_->Session()->Password, U::kViewerPassword);
      } else {
        EXPECT_EQ(messages_, std::vector<std::string>{c.message});
        EXPECT_EQ(disclaimers_, 0);
        EXPECT_EQ(dm_->Config().Username(), "");
        // The window is idle again for another attempt.
        EXPECT_FALSE(form_->txtUsername->isHidden());
        EXPECT_TRUE(form_->lblLogin->isHidden());
        EXPECT_TRUE(Twin(form_->btnLogin, true));
      }
      if (c.message == kLoginIncompleteText) {
        EXPECT_EQ(exchange_.Server().Stats().Accepted, accepted);  // nothing sent
      }
    }
  }
}

TEST_F(LoginForm, ANetworkFailureShowsTheNetworkErrorText) {
  TExchangeFaults faults;
  faults.CloseAfterBytes = 6;
  exchange_.Server().SetFaults("", faults);
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "thread" : "now");
    messages_.clear();
    Type("viewer", U::kViewerPassword);
    if (threaded) {
      LoginOnThread();
    } else {
      form_->LoginNow();
    }
    EXPECT_EQ(messages_, std::vector<std::string>{"网络错误。"});
    EXPECT_FALSE(dm_->LoggedIn());
    EXPECT_FALSE(form_->LoginOk);
    EXPECT_EQ(dm_->Config().Value().LastRun, 0);
  }
}

TEST_F(LoginForm, NoServerAtAll) {
  TDeploySettings deploy = exchange_.Deploy();
  deploy.ServiceHost = "127.0.0.43";  // nothing listens there
  MakeForm(deploy);
  dm_->TcpClient().SetProbeWindow(100);  // nobody answers the probe either
  Type("viewer", U::kViewerPassword);
  // Enter: the error reaches the general error display with its own text.
  QTest::keyClick(form_->txtPassword, Qt::Key_Return);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_FALSE(messages_[0].empty());
  EXPECT_TRUE(form_->lblLogin->isHidden());
  // The login thread ends the attempt without a message.
  messages_.clear();
  LoginOnThread();
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(form_->lblLogin->isHidden());
  EXPECT_FALSE(dm_->LoggedIn());
}

// Hooks of kept boards that record their calls: User "viewer" has one,
// opened by the password "kept-pw".
struct KeptHooks {
  explicit KeptHooks(TfrmLogin& form) {
    form.HasKeptBoard = [this](const std::string& user) { return user == "viewer"; };
    form.OpenKeptBoard = [this](const std::string& user, const std::string& password) -> std::string {
      opened.push_back(user + "/" + password);
      return password == "kept-pw" ? "" : kOfflineWrongPasswordText;
    };
    form.OnLoggedIn = [this](const std::string& user, const std::string& password) {
      loggedIn.push_back(user + "/" + password);
    };
  }
  std::vector<std::string> opened, loggedIn;
};

TEST_F(LoginForm, NoServerOffersTheKeptBoardOffline) {
  TDeploySettings deploy = exchange_.Deploy();
  deploy.ServiceHost = "127.0.0.43";  // nothing listens there
  MakeForm(deploy);
  dm_->TcpClient().SetProbeWindow(100);
  KeptHooks hooks(*form_);
  auto offered = [&] {
    TPaintBox* twin = form_->TwinOf(*form_->btnOffline);
    return twin && twin->isVisibleTo(form_.get()) && form_->lblOffline->isVisibleTo(form_.get());
  };
  EXPECT_FALSE(offered());
  // Another user has no kept board: nothing offered.
  Type("publisher", "pw");
  LoginOnThread();
  EXPECT_FALSE(offered());
  // No server, either way of logging in: the offer.
  Type("viewer", "kept-pw");
  LoginOnThread();
  EXPECT_TRUE(offered());
  form_->show();
  form_->resize(480, 285);
  form_->chkIP->click();  // the spare server's address shows too
  // Everything fits above the bar.
  for (QWidget* w :
       std::initializer_list<QWidget*>{form_->lblOffline, form_->TwinOf(*form_->btnOffline), form_->edtIP})
    EXPECT_LE(w->geometry().bottom(), form_->pnlbtn->y()) << w->objectName().toStdString();
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "login_offline_offer").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "login_offline_offer@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*form_, "login_offline_offer"), std::vector<std::string>{});
  // A new attempt takes it back; it fails and offers again.
  form_->SetBusy(true);
  EXPECT_FALSE(offered());
  form_->SetBusy(false);
  messages_.clear();
  QTest::keyClick(form_->txtPassword, Qt::Key_Return);
  EXPECT_EQ(messages_.size(), 1u) << "the connect's own words";
  EXPECT_TRUE(offered());

  // The offer checks the typed password (GBK texts, the name trimmed).
  messages_.clear();
  Type(" viewer ", "wrong");
  form_->TwinOf(*form_->btnOffline)->OnClick();
  EXPECT_EQ(messages_, std::vector<std::string>{kOfflineWrongPasswordText});
  EXPECT_FALSE(form_->OfflineChosen);
  EXPECT_TRUE(form_->isVisible());
  Type("viewer", "");
  form_->TwinOf(*form_->btnOffline)->OnClick();
  EXPECT_EQ(messages_.back(), std::string(kLoginIncompleteText));
  Type("viewer", "kept-pw");
  form_->TwinOf(*form_->btnOffline)->OnClick();
  EXPECT_EQ(hooks.opened, (std::vector<std::string>{"viewer/wrong", "viewer/kept-pw"}));
  EXPECT_TRUE(form_->OfflineChosen);
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(form_->result(), QDialog::Rejected);
  EXPECT_TRUE(hooks.loggedIn.empty());
  EXPECT_FALSE(dm_->LoggedIn());
}

TEST_F(LoginForm, AFailedExchangeOffersTheKeptBoardARefusalDoesNot) {
  KeptHooks hooks(*form_);
  auto offered = [&] { return form_->lblOffline->isVisibleTo(form_.get()); };
  // The server refuses the password: it was reached, nothing offered.
  Type("viewer", "wrong");
  LoginOnThread();
  EXPECT_FALSE(offered());
  // The exchange is cut: no server to log in with, the offer.
  TExchangeFaults faults;
  faults.CloseAfterBytes = 6;
  exchange_.Server().SetFaults("", faults);
  Type("viewer", U::kViewerPassword);
  LoginOnThread();
  EXPECT_TRUE(offered());
  EXPECT_EQ(messages_.back(), "网络错误。");
  // A login: the hook hears of it before the window closes.
  exchange_.Server().SetFaults("", TExchangeFaults{});
  LoginOnThread();
  ASSERT_TRUE(form_->LoginOk);
  EXPECT_EQ(hooks.loggedIn, std::vector<std::string>{std::string("viewer/") + U::kViewerPassword});
  EXPECT_FALSE(form_->OfflineChosen);
}

TEST_F(LoginForm, TheSpareServerBoxMakesTheTypedAddressTheHost) {
  TDeploySettings deploy = exchange_.Deploy();
  deploy.ServiceHost = "127.0.0.43";  // nothing listens there
  MakeForm(deploy);
  Type("viewer", U::kViewerPassword);
  form_->chkIP->click();
  form_->edtIP->setText(kExchangeAddr);
  LoginOnThread();
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(dm_->LoggedIn());
  EXPECT_TRUE(form_->LoginOk);
  EXPECT_EQ(dm_->TcpClient().Host(), kExchangeAddr);
  EXPECT_EQ(dm_->Config().ReserveIP(), kExchangeAddr);
  EXPECT_TRUE(dm_->Config().UseReserveIP());
}

TEST_F(LoginForm, TheWeeklyUpgradeCheckComesFirst) {
  int upgrades = 0;
  bool completes = false;
  form_->OnUpgrade = [&] {
    ++upgrades;
    if (completes) dm_->Config().Update([&](TSettings& s) { s.UpgradeCheck = TodayDayNumber(); });
  };
  dm_->Config().Update([&](TSettings& s) { s.UpgradeCheck = TodayDayNumber() - 8; });
  Type("viewer", U::kViewerPassword);
  // Closed without a completed check: no login, and the window says why
  // and what to try, on both ways of logging in.
  const struct {
    const char* what;
    TUpgradeFailure failure;
    std::string text;
  } held[] = {
      {"the upgrade service not reached", TUpgradeFailure::Unreachable,
       "每周一次的程序升级检查完成后才能登录。现在连不上升级服务，所以还没有登录。\r\n"
       "请检查网络后再点“登录”，或点“网络检测”查看网络。"},
      {"the check not completed", TUpgradeFailure::BadVersionFile,
       "每周一次的程序升级检查完成后才能登录。这次检查没有完成，所以还没有登录。\r\n请再点“登录”重新检查。"},
  };
  for (const auto& h : held) {
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(std::string(h.what) + (threaded ? ", login thread" : ", at once"));
      messages_.clear();
      form_->UpgradeFailure = [&h] { return h.failure; };
      if (threaded)
        LoginOnThread();
      else
        form_->LoginNow();
      EXPECT_EQ(messages_, std::vector<std::string>{h.text});
      EXPECT_FALSE(dm_->LoggedIn());
      EXPECT_EQ(exchange_.Server().Stats().Accepted, 0u);
      EXPECT_FALSE(form_->lblLogin->isVisibleTo(form_.get())) << "idle again";
    }
  }
  EXPECT_EQ(upgrades, 4);
  // A completed check goes on to the login; no check for another week.
  messages_.clear();
  completes = true;
  form_->LoginNow();
  EXPECT_EQ(upgrades, 5);
  EXPECT_TRUE(dm_->LoggedIn());
  EXPECT_TRUE(messages_.empty());
  dm_->Config().Update([&](TSettings& s) { s.UpgradeCheck = TodayDayNumber() - 7; });
  form_->LoginNow();
  EXPECT_EQ(upgrades, 5);
}

// An error that leaves the login steps on the Enter key's way reaches the
// window's message with its own text; a silent one (an abandoned
// operation) shows nothing.
TEST_F(LoginForm, AnErrorOfTheStepsIsToldUnlessSilent) {
  const struct {
    const char* what;
    std::function<void()> raise;
    std::vector<std::string> told;
  } cases[] = {
      {"a library error", [] { throw Exception(Utf8ToGbk("升级服务出错")); }, {"升级服务出错"}},
      {"any other error", [] { throw std::runtime_error("out of memory"); }, {"out of memory"}},
      {"a silent abort", [] { throw EAbort(); }, {}},
  };
  Type("viewer", U::kViewerPassword);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    messages_.clear();
    form_->OnUpgrade = c.raise;
    dm_->Config().Update([&](TSettings& s) { s.UpgradeCheck = TodayDayNumber() - 8; });
    QTest::keyClick(form_->txtPassword, Qt::Key_Return);
    EXPECT_EQ(messages_, c.told);
    EXPECT_FALSE(dm_->LoggedIn());
    EXPECT_FALSE(form_->lblLogin->isVisibleTo(form_.get())) << "idle again";
  }
}

// An upgrade that hands over to the relay closes the login window from
// inside the weekly check: the check is complete, but no login follows, on
// either way of logging in.
TEST_F(LoginForm, AWindowClosedByTheWeeklyCheckDoesNotLogIn) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "login thread" : "at once");
    form_->OnUpgrade = [&] {
      dm_->Config().Update([&](TSettings& s) { s.UpgradeCheck = TodayDayNumber(); });
      form_->done(QDialog::Rejected);
    };
    dm_->Config().Update([&](TSettings& s) { s.UpgradeCheck = TodayDayNumber() - 8; });
    Type("viewer", U::kViewerPassword);
    if (threaded)
      LoginOnThread();
    else
      form_->LoginNow();
    EXPECT_FALSE(dm_->LoggedIn());
    EXPECT_FALSE(form_->LoginOk);
    EXPECT_EQ(exchange_.Server().Stats().Accepted, 0u);
    EXPECT_TRUE(messages_.empty()) << "the program ends: nothing to explain";
  }
}

TEST_F(LoginForm, BusyHidesTheFieldsAndDisablesLoginAndUpgrade) {
  form_->chkIP->click();
  form_->SetBusy(true);
  for (QWidget* w : std::initializer_list<QWidget*>{form_->txtUsername, form_->txtPassword,
                                                    form_->chkSaveLogin, form_->chkIP, form_->edtIP})
    EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
  EXPECT_FALSE(form_->lblLogin->isHidden());
  EXPECT_EQ(form_->lblLogin->text().toStdString(), "正在登陆...");
  EXPECT_TRUE(Twin(form_->btnLogin, false));
  EXPECT_TRUE(Twin(form_->btnUpgrade, false));
  EXPECT_TRUE(Twin(form_->btnCancel, true));
  EXPECT_TRUE(Twin(form_->btnNetCheck, true));
  form_->SetBusy(false);
  for (QWidget* w : std::initializer_list<QWidget*>{form_->txtUsername, form_->txtPassword,
                                                    form_->chkSaveLogin, form_->chkIP, form_->edtIP})
    EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
  EXPECT_TRUE(form_->lblLogin->isHidden());
  EXPECT_TRUE(Twin(form_->btnLogin, true));
  EXPECT_TRUE(Twin(form_->btnUpgrade, true));
}

TEST_F(LoginForm, ClosingWhileTheLoginThreadRunsIsSafe) {
  // Closed before the thread's first window step: it ends at once.
  Type("viewer", U::kViewerPassword);
  form_->mnuOKClick();
  form_->done(QDialog::Rejected);
  form_->WaitForLoginThread();
  EXPECT_FALSE(form_->LoginOk);
  EXPECT_EQ(form_->result(), QDialog::Rejected);
  EXPECT_FALSE(dm_->LoggedIn());

  // Closed while its exchange runs: the window is not touched afterwards.
  TExchangeFaults faults;
  faults.DelayMs = 300;
  exchange_.Server().SetFaults("", faults);
  form_->mnuOKClick();
  while (exchange_.Server().Stats().Accepted == 0) QCoreApplication::processEvents();
  form_->done(QDialog::Rejected);
  form_->WaitForLoginThread();
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(disclaimers_, 0);
  EXPECT_FALSE(form_->LoginOk);
  EXPECT_EQ(form_->result(), QDialog::Rejected);

  // Destroyed while its thread runs: the destructor waits for it.
  form_->mnuOKClick();
  form_.reset();
  EXPECT_TRUE(messages_.empty());
}

TEST(ShowLoginDialog, TheSecondShowingOffersNoUpgrade) {
  LocalExchange exchange({"127.0.0.42"});
  TempDir dir;
  auto dm = exchange.NewDataModule(dir.Str());
  auto cancel = [] { QTimer::singleShot(0, [] { TfrmLogin::Window()->btnCancel->click(); }); };
  cancel();
  EXPECT_FALSE(ShowLoginDialog(*dm));
  ASSERT_NE(TfrmLogin::Window(), nullptr);
  EXPECT_FALSE(TfrmLogin::Window()->IsRelogin);
  EXPECT_FALSE(TfrmLogin::Window()->TwinOf(*TfrmLogin::Window()->btnUpgrade)->isHidden());
  TfrmLogin::Window()->txtUsername->setText("typed");
  cancel();
  EXPECT_FALSE(ShowLoginDialog(*dm));
  EXPECT_TRUE(TfrmLogin::Window()->IsRelogin);
  EXPECT_TRUE(TfrmLogin::Window()->TwinOf(*TfrmLogin::Window()->btnUpgrade)->isHidden());
  EXPECT_EQ(TfrmLogin::Window()->txtUsername->text(), "typed");
  // A login from the window: True.
  TfrmLogin::Window()->txtPassword->setText(U::kViewerPassword);
  TfrmLogin::Window()->txtUsername->setText("viewer");
  TfrmLogin::Window()->OnDisclaimer = [] {};
  QTimer::singleShot(0, [] { TfrmLogin::Window()->TwinOf(*TfrmLogin::Window()->btnLogin)->OnClick(); });
  EXPECT_TRUE(ShowLoginDialog(*dm));
  EXPECT_TRUE(dm->LoggedIn());
  TfrmLogin::FreeWindow();
  EXPECT_EQ(TfrmLogin::Window(), nullptr);
}

TEST_F(LoginForm, Screenshots) {
  Type("viewer", "pw");
  form_->show();
  form_->resize(480, 285);
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "login").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "login@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(*form_, "login"), std::vector<std::string>{});
  form_->chkIP->click();
  form_->edtIP->setText("10.0.0.9");
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "login_spare").isEmpty());
  form_->SetBusy(true);
  EXPECT_FALSE(testsupport::SaveScreenshot(*form_, "login_busy").isEmpty());
  form_->SetBusy(false);
  form_->hide();
}

TEST_F(LoginForm, NetCheckButtonShowsTheDiagnosticsWindow) {
  bool shown = false;
  QTimer::singleShot(0, [&] {
    TfrmChecknet* window = TfrmChecknet::Window();
    if (!window) return;
    shown = window->isVisible() && window->windowTitle().startsWith("对话框");
    window->TwinOf(*window->btnCancel)->OnClick();
  });
  form_->TwinOf(*form_->btnNetCheck)->OnClick();
  EXPECT_TRUE(shown);
  EXPECT_EQ(TfrmChecknet::Window(), nullptr);  // freed when closed
}

}  // namespace
