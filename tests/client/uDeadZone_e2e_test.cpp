// The dead zone end to end, against the local exchange behind the weather
// proxy, with the program's own wiring (client/uDeadZone.h) of the login
// window and the main window: a run with the network keeps the password's
// verifier and the home board; the next run in a dead zone (the farm
// blackholed) offers the kept board from the login window, refuses a wrong
// password, and shows the kept offers with their age, read-only, while the
// proxy counts no byte and no connection; and after a login the kept page
// shows at once until the first answer replaces it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "board/ui/uMain.h"
#include "client/uDeadZone.h"
#include "client/uLoginForm.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/QtScreenshot.h"
#include "tests/support/TempDir.h"
#include "tests/support/WeatherProxy.h"

using testsupport::LocalExchange;
using testsupport::TempDir;
using testsupport::WeatherProxy;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr int32_t kHome = 40333;  // the viewer's home city, 天津
constexpr int64_t kMinute = 60000;

class DeadZone : public ::testing::Test {
 protected:
  DeadZone() : exchange_({"127.0.0.111"}), proxy_(exchange_.Addr(), exchange_.Port(), "127.0.0.112") {
    exchange_.Publish(kHome, mcFreight, 25);  // "offer 24" the newest
    deploy_ = exchange_.Deploy();
    deploy_.ServiceHost = proxy_.Addr();
    deploy_.MessagePort = proxy_.Port();
  }

  // A run of the program: its data module on the home folder, the proxy its
  // only server.
  std::unique_ptr<TdmMain> NewRun() {
    auto dm = LocalExchange::NewDataModule(home_.Str(), deploy_);
    dm->TcpClient().SetResponseTimeout(400);
    dm->TcpClient().SetProbeWindow(100);
    return dm;
  }
  TDeadZone::TOptions ZoneOptions() {
    TDeadZone::TOptions o;
    o.Iterations = 1000;
    o.Clock = [this] { return now_; };
    return o;
  }
  // A login window of Dm joined to Zone, messages recorded.
  std::unique_ptr<TfrmLogin> LoginWindowOf(TdmMain& dm, TDeadZone& zone) {
    auto login = std::make_unique<TfrmLogin>(dm);
    login->OnMessage = [this](const std::string& text) { messages_.push_back(text); };
    login->OnDisclaimer = [] {};
    zone.Prepare(*login);
    return login;
  }
  static void Type(TfrmLogin& login, const char* user, const char* password) {
    login.txtUsername->setText(user);
    login.txtPassword->setText(password);
  }
  static void LogIn(TfrmLogin& login) {
    login.mnuOKClick();
    login.WaitForLoginThread();
  }
  static QString Prompt(TfrmMain& window) { return window.lblPrompt->text(); }

  TempDir home_{"wmqpt-deadzone"};
  LocalExchange exchange_;
  WeatherProxy proxy_;
  TDeploySettings deploy_;
  int64_t now_ = 1797422400000;
  std::vector<std::string> messages_;
};

TEST_F(DeadZone, TheKeptBoardOpensOfflineAndNothingIsSent) {
  // A run with the network: the login keeps the verifier, the board its list.
  {
    auto dm = NewRun();
    TDeadZone zone(home_.Str(), ZoneOptions());
    auto login = LoginWindowOf(*dm, zone);
    Type(*login, U::kViewer, U::kViewerPassword);
    LogIn(*login);
    ASSERT_TRUE(login->LoginOk);
    ASSERT_NE(zone.Kept(), nullptr);
    zone.SettleVerifier();
    EXPECT_TRUE(zone.Kept()->CheckPassword(U::kViewerPassword));
    TDmBoardSession session(*dm);
    TfrmMain window(dm->Channel(), session, kHome);
    zone.JoinMainWindow(window, kHome);
    EXPECT_FALSE(window.Board().KeptShown()) << "nothing kept yet";
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.Board().Total() == 25; }, 5000));
    ASSERT_NE(zone.Kept()->Find(kHome, bcAll), nullptr) << "the first page is kept at once";
    window.done(QDialog::Accepted);
  }

  // Three minutes later, in a dead zone: the farm takes connections and
  // never answers.
  proxy_.SetMode(WeatherProxy::Mode::Blackhole);
  now_ += 3 * kMinute + 10000;
  auto dm = NewRun();
  TDeadZone zone(home_.Str(), ZoneOptions());
  auto login = LoginWindowOf(*dm, zone);
  login->show();
  Type(*login, U::kViewer, U::kViewerPassword);
  LogIn(*login);
  EXPECT_EQ(messages_, std::vector<std::string>{"网络错误。"});
  ASSERT_TRUE(login->lblOffline->isVisible());
  ASSERT_TRUE(login->TwinOf(*login->btnOffline)->isVisible());
  EXPECT_FALSE(testsupport::SaveScreenshot(*login, "deadzone_login").isEmpty());
  // From here on nothing goes out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return proxy_.Live() == 0; }, 3000));
  const int accepted = proxy_.Accepted();
  const uint64_t bytes = proxy_.BlackholedBytes() + proxy_.BytesToServer();
  EXPECT_GT(accepted, 0) << "the login's attempt met the blackhole";

  // A stranger's password does not open it; the account's does.
  Type(*login, U::kViewer, "guess");
  login->TwinOf(*login->btnOffline)->OnClick();
  EXPECT_EQ(messages_.back(), kOfflineWrongPasswordText);
  EXPECT_FALSE(login->OfflineChosen);
  Type(*login, U::kViewer, U::kViewerPassword);
  login->TwinOf(*login->btnOffline)->OnClick();
  ASSERT_TRUE(login->OfflineChosen);

  TDmBoardSession session(*dm);
  TBoardOptions options;
  options.PollInterval = 20;  // many polls' worth of time pass below
  TfrmMain window(dm->Channel(), session, 0, options);
  ASSERT_TRUE(zone.ShowOffline(window));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(window.lblOffline->isVisible());
  EXPECT_EQ(window.lblOffline->text(), "离线浏览 · 3分钟前保存的信息 · 不联网");
  EXPECT_EQ(Prompt(window), "天津 3分钟前 当前1");
  ASSERT_EQ(window.Board().Count(), 20) << "the newest page as it was shown";
  EXPECT_EQ(window.Board().Store()[0].Content(), "offer 24");
  EXPECT_EQ(window.Board().Store()[19].Content(), "offer 5");
  EXPECT_EQ(window.Board().Store()[0].Tel(), "$1") << "a number nobody opened stays with the server";
  EXPECT_FALSE(testsupport::SaveScreenshot(window, "deadzone_offline").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(window, "deadzone_offline@2x", 2).isEmpty());
  QTest::qWait(300);
  window.done(QDialog::Accepted);
  QTest::qWait(100);
  EXPECT_EQ(proxy_.Accepted(), accepted);
  EXPECT_EQ(proxy_.BlackholedBytes() + proxy_.BytesToServer(), bytes) << "zero bytes sent";
  EXPECT_EQ(proxy_.Live(), 0);
}

TEST_F(DeadZone, AfterALoginTheKeptPageShowsAtOnceUntilTheFirstAnswer) {
  // Kept in an earlier run, 3 minutes ago.
  {
    TBoardCache kept(home_.Str(), U::kViewer);
    TKeptBoard board;
    board.City = kHome;
    board.Category = bcAll;
    board.KeptAt = now_ - 3 * kMinute;
    for (int k = 0; k < 3; ++k) {
      TMyMsgItem m;
      m.Key = 900 + k;
      m.SetContent("kept " + std::to_string(k));
      m.SetTel("$1");
      m.LoadState = lsLoaded;
      board.Items.push_back(std::move(m));
    }
    kept.Put(std::move(board));
  }
  auto dm = NewRun();
  TDeadZone zone(home_.Str(), ZoneOptions());
  auto login = LoginWindowOf(*dm, zone);
  Type(*login, U::kViewer, U::kViewerPassword);
  LogIn(*login);
  ASSERT_TRUE(login->LoginOk);
  // The first answer is slow.
  proxy_.SetMode(WeatherProxy::Mode::Stall);
  TDmBoardSession session(*dm);
  TfrmMain window(dm->Channel(), session, kHome);
  zone.JoinMainWindow(window, kHome);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.Board().Starting(); }, 3000));
  EXPECT_EQ(Prompt(window), "天津 3分钟前 更新中...");
  EXPECT_EQ(window.Board().Store()[0].Content(), "kept 0");
  EXPECT_FALSE(window.lblOffline->isVisible());
  EXPECT_FALSE(testsupport::SaveScreenshot(window, "deadzone_kept_at_login").isEmpty());
  // The answer comes: the list replaces it, and is kept in its place.
  proxy_.SetMode(WeatherProxy::Mode::Pass);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.Board().KeptShown(); }, 5000));
  EXPECT_EQ(Prompt(window), "天津 总数25当前1");
  EXPECT_EQ(window.Board().Store()[0].Content(), "offer 24");
  TBoardCache file(home_.Str(), U::kViewer);
  ASSERT_TRUE(file.Load());
  ASSERT_NE(file.Find(kHome, bcAll), nullptr);
  EXPECT_EQ(file.Find(kHome, bcAll)->Items[0].Content(), "offer 24");
  EXPECT_EQ(file.Find(kHome, bcAll)->KeptAt, now_);
  window.done(QDialog::Accepted);
}

// The login does not wait for the verifier: it is derived once the person
// leaves the program alone, and whatever reads or replaces the file's
// verifier first keeps the newest login's.
TEST_F(DeadZone, TheVerifierWaitsForAQuietMomentAndKeepsTheNewestLogin) {
  const auto fileVerifies = [this](const char* user, const char* password) {
    TBoardCache file(home_.Str(), user);
    return file.Load() && file.CheckPassword(password);
  };
  auto dm = NewRun();
  TDeadZone::TOptions options = ZoneOptions();
  options.QuietMs = 30;
  {
    TDeadZone zone(home_.Str(), options);
    auto login = LoginWindowOf(*dm, zone);
    Type(*login, U::kViewer, U::kViewerPassword);
    LogIn(*login);
    ASSERT_TRUE(login->LoginOk);
    EXPECT_TRUE(zone.VerifierPending());
    EXPECT_TRUE(zone.Kept()->Verifier().Empty()) << "the login waited for the verifier";
    TDmBoardSession session(*dm);
    TfrmMain window(dm->Channel(), session, kHome);
    zone.JoinMainWindow(window, kHome);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !zone.VerifierPending(); }, 10000));
    EXPECT_TRUE(zone.Kept()->CheckPassword(U::kViewerPassword));
    EXPECT_TRUE(fileVerifies(U::kViewer, U::kViewerPassword));
    window.done(QDialog::Accepted);

    // Logins again (the hook as the login thread calls it): the same
    // account's newer password replaces the older one before either is
    // derived; another account's login keeps the first one's in its file.
    login->OnLoggedIn(U::kViewer, "older");
    login->OnLoggedIn(U::kViewer, "newer");
    login->OnLoggedIn(U::kPublisher, U::kPublisherPassword);
    EXPECT_TRUE(fileVerifies(U::kViewer, "newer"));
    EXPECT_FALSE(fileVerifies(U::kViewer, "older"));
    EXPECT_FALSE(fileVerifies(U::kPublisher, U::kPublisherPassword)) << "not before a quiet moment";
  }
  // The end of the program keeps what was still pending.
  EXPECT_TRUE(fileVerifies(U::kPublisher, U::kPublisherPassword));
}

}  // namespace
