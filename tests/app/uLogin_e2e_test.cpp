// The login against the local exchange started in-process: the values a
// successful login fills, the refusals, the area-server table, the silent
// re-login on a new connection, and failures that must leave the session
// as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/TempDir.h"

using testsupport::LocalExchange;
using testsupport::LocalExchangeUsers;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

// The session and the settings a failed login must not touch.
struct SessionSnapshot {
  TSession session;
  std::string user, password, areaServer;
  int32_t lastRun;

  explicit SessionSnapshot(TdmMain& dm)
      : session(*dm.Session()),
        user(dm.Config().Username()),
        password(dm.Config().Password()),
        areaServer(dm.Config().Value().AreaServer),
        lastRun(dm.Config().Value().LastRun) {}
  bool operator==(const SessionSnapshot&) const = default;
};

bool Connected(TTcpClient& client) {
  auto lock = client.LockExchange();
  return client.Handler() != nullptr && client.Handler()->HandleAllocated();
}

class LoginE2E : public ::testing::Test {
 protected:
  LoginE2E() : exchange_({"127.0.0.31"}), dm_(exchange_.NewDataModule(dir_.Str())) {}

  void Connect() {
    bool isNew = false;
    dm_->TcpClient().EnsureConnected(isNew);
  }
  void LogInAsViewer() {
    Connect();
    Login(*dm_, U::kViewer, U::kViewerPassword);
  }

  TempDir dir_;
  LocalExchange exchange_;
  std::unique_ptr<TdmMain> dm_;
};

TEST_F(LoginE2E, SuccessFillsTheSessionValues) {
  dm_->Config().Update(
      [&](TSettings& s) { s.AreaServer = "10.9.9.9,"; });  // the table of a one-address farm is empty: kept
  LogInAsViewer();
  TdmMain& dm = *dm_;
  const std::shared_ptr<const TSession> s = dm.Session();
  EXPECT_TRUE(dm.LoggedIn());
  EXPECT_EQ(dm.Config().Username(), U::kViewer);
  EXPECT_EQ(dm.Config().Password(), U::kViewerPassword);
  EXPECT_EQ(s->User, U::kViewer);
  EXPECT_EQ(s->Password, U::kViewerPassword);
  EXPECT_EQ(s->Terminal, LoginTerminalText());
  EXPECT_EQ(s->Region, U::kViewerRegion);
  EXPECT_EQ(s->HomeCity, 40333);  // the old code's city
  EXPECT_EQ(s->PublishRight, 3);
  EXPECT_EQ(s->PublishInterval, 60000);
  EXPECT_EQ(s->Tel1, "0755-1");
  EXPECT_EQ(s->Tel2, "0755-2");
  EXPECT_EQ(s->Mobile, "13900000001");
  EXPECT_EQ(s->Company, Utf8ToGbk("测试物流"));
  EXPECT_GT(s->EchoA, 0);
  EXPECT_EQ(s->EchoB, 1);  // the account's first login
  EXPECT_EQ(dm.Config().Value().LastRun, LocalExchange::ServerDay());
  EXPECT_EQ(dm.Config().Value().FirstRun, LocalExchange::ServerDay());
  EXPECT_EQ(dm.Config().Value().AreaServer, "10.9.9.9,");
}

TEST(LoginRequest, CarriesTheCredentialsTerminalAndVersion) {
  // A server that records the whole request, then refuses the password.
  std::string request;
  testsupport::TcpTestServer server(
      [&](testsupport::TcpPeerConnection& c) {
        std::string got;
        TMPLogin03Request decoded;
        for (;;) {
          const std::string part = c.ReceiveSome(5000);
          if (part.empty()) return;
          got += part;
          try {
            decoded.LoadFromString(std::string_view(got).substr(3));
            break;
          } catch (const EReadError&) {
            // Not all of it yet.
          }
        }
        request = got;
        TMPLogin03Response answer;
        answer.Result = 2;
        c.Send(answer.SaveToString());
      },
      "127.0.0.32");
  TempDir dir;
  TDeploySettings deploy;
  deploy.ServiceHost = server.Addr();
  deploy.ServerList.clear();
  deploy.MessagePort = server.Port();
  auto dm = LocalExchange::NewDataModule(dir.Str(), deploy);
  const std::string user = Utf8ToGbk("张三");
  EXPECT_EQ(LoginOnce(*dm, user, "p w").Result, 2);
  ASSERT_TRUE(server.WaitSessionsDone(1, 5000));

  ASSERT_GE(request.size(), 3u);
  EXPECT_EQ(request.substr(0, 3), std::string("\x3E\x10\x03"));
  TMPLogin03Request sent;
  sent.LoadFromString(std::string_view(request).substr(3));
  EXPECT_EQ(sent.UserName, user);
  EXPECT_EQ(sent.Password, "p w");
  EXPECT_EQ(sent.Terminal, LoginTerminalText());
  EXPECT_EQ(sent.ClientVersion, dm->BuildNumber() + (4 << 16) + (2 << 24));
  // The whole request is read: nothing follows it.
  EXPECT_EQ(sent.SaveToString().size() + 3, request.size());
}

TEST_F(LoginE2E, RefusalsRaiseTheirTextsAndKeepTheSettings) {
  LogInAsViewer();
  const SessionSnapshot before(*dm_);
  struct Case {
    const char* user;
    const char* password;
    int32_t result;
    const char* text;
  } cases[] = {
      {"nobody", "x", 1,
       "登陆失败\r\n用户名[nobody]"
       "不存在。\r\n如果是新开通用户，请3分钟后再试；\r\n如果是老用户，那么您过期了，请续费后再使用。"},
      {U::kViewer, "wrong", 2, "登陆失败\r\n密码不正确，请检查。"},
      {U::kRefused, U::kRefusedPassword, 7, "登陆失败\r\n其它错误。7"},
  };
  for (const Case& c : cases) {
    Connect();
    try {
      Login(*dm_, c.user, c.password);
      ADD_FAILURE() << c.user << ": no refusal";
    } catch (const ELogin& e) {
      EXPECT_EQ(e.Result(), c.result);
      EXPECT_EQ(e.MessageUtf8(), c.text);
    }
    EXPECT_FALSE(dm_->LoggedIn()) << c.user;
    SessionSnapshot after(*dm_);
    after.session.LoggedIn = true;  // the one value a refusal changes
    EXPECT_TRUE(after == before) << c.user;
  }
}

TEST(LoginAreaServer, TableEntriesFoundInTheAddedAddressesAreLeftOut) {
  // The farm's table lists its addresses other than the one reached.
  LocalExchange exchange({"127.0.0.33"}, {"127.0.0.33", "127.0.0.3", "127.0.0.4"});
  struct Case {
    const char* serverList;  // the client's added addresses
    const char* expected;
  } cases[] = {
      // The service host (127.0.0.33) is no added address.
      {"", "127.0.0.3,127.0.0.4,"},
      // A plain substring test: 127.0.0.3 occurs inside 127.0.0.39.
      {"127.0.0.39", "127.0.0.4,"},
      {"127.0.0.39,127.0.0.4", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TDeploySettings deploy = exchange.Deploy();
    deploy.ServerList = c.serverList;
    auto dm = LocalExchange::NewDataModule(dir.Str(), deploy);
    dm->Config().Update([&](TSettings& s) { s.AreaServer = "10.9.9.9,"; });
    bool isNew = false;
    dm->TcpClient().EnsureConnected(isNew);
    Login(*dm, U::kViewer, U::kViewerPassword);
    EXPECT_EQ(dm->Config().Value().AreaServer, c.expected) << c.serverList;
    // The client's own list stays as it was for the run.
    EXPECT_EQ(dm->TcpClient().AddonAddresses(), c.serverList);
  }
}

TEST_F(LoginE2E, ReloginWithoutASessionSendsNothing) {
  EXPECT_FALSE(Relogin(*dm_));
  EXPECT_EQ(exchange_.Server().Stats().Accepted, 0u);

  // The channel abandons a request on a new connection before it goes out.
  TMPGetNew02Request request;
  request.Kind = 1;
  request.Region = 40000;
  TMPGetNew02Response response;
  EXPECT_THROW(dm_->Channel().Exchange(request, response), ELoginRequired);
  EXPECT_EQ(exchange_.Server().Stats().Exchanges, 0u);
  EXPECT_FALSE(Connected(dm_->TcpClient()));
}

TEST_F(LoginE2E, ANewConnectionLogsInAgainFirst) {
  LogInAsViewer();
  {
    auto lock = dm_->TcpClient().LockExchange();
    dm_->TcpClient().Handler()->Disconnect();
  }
  exchange_.Publish(40000, 20004, 1);
  TMPGetNew02Request request;
  request.Kind = 1;
  request.Region = 40000;
  TMPGetNew02Response response;
  dm_->Channel().Exchange(request, response);
  // Without the login on the new connection the exchange answers a reset.
  EXPECT_FALSE(response.Reset);
  EXPECT_EQ(response.Total, 1);
  EXPECT_EQ(exchange_.Server().Stats().Exchanges, 3u);  // login, login again, the page
  EXPECT_TRUE(dm_->LoggedIn());

  // The connection is not new now: no further login.
  dm_->Channel().Exchange(request, response);
  EXPECT_EQ(exchange_.Server().Stats().Exchanges, 4u);
}

// A connection that a caller opens without sending a request through the
// channel (the upgrade's version check and the usage report ask the client
// for a connection) is logged in too, so the next board poll on it is
// answered for the session instead of with a reset and total 0.
TEST_F(LoginE2E, EveryNewConnectionIsLoggedInWhoeverOpensIt) {
  LogInAsViewer();
  exchange_.Publish(40000, 20004, 2);
  const auto dropConnection = [&] {
    auto lock = dm_->TcpClient().LockExchange();
    dm_->TcpClient().Handler()->Disconnect();
  };
  TMPGetNew02Request poll;
  poll.Kind = 1;
  poll.Region = 40000;

  dropConnection();
  bool isNew = false;
  dm_->TcpClient().EnsureConnected(isNew);
  ASSERT_TRUE(isNew);
  TMPGetNew02Response page;
  dm_->Channel().Exchange(poll, page);
  EXPECT_FALSE(page.Reset);
  EXPECT_EQ(page.Total, 2);

  // A request that is not a board poll opens the new connection this time.
  dropConnection();
  TMPGetUserInfo01Request info;
  info.UserName = U::kPublisher;
  info.Check = MPCheckText(info.UserName);
  TMPGetUserInfo01Response details;
  dm_->Channel().Exchange(info, details);
  TMPGetNew02Response again;
  dm_->Channel().Exchange(poll, again);
  EXPECT_FALSE(again.Reset);
  EXPECT_EQ(again.Total, 2);
  EXPECT_TRUE(dm_->LoggedIn());
}

// Logins of two accounts on one thread while another thread reads the
// session: every snapshot is wholly one account's session.
TEST_F(LoginE2E, ASnapshotIsNeverAMixOfTwoLogins) {
  Connect();
  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      const std::shared_ptr<const TSession> s = dm_->Session();
      snapshots++;
      if (!s->LoggedIn) continue;
      const bool viewer = s->User == U::kViewer && s->Password == U::kViewerPassword &&
                          s->Region == U::kViewerRegion && s->HomeCity == 40333 && s->Tel1 == "0755-1" &&
                          s->Mobile == "13900000001" && s->PublishRight == 3 && s->PublishInterval == 60000;
      const bool publisher = s->User == U::kPublisher && s->Password == U::kPublisherPassword &&
                             s->Region == 40000 && s->HomeCity == 40000 && s->Tel1.empty() &&
                             s->Mobile.empty() && s->PublishRight == 1 && s->PublishInterval == 0;
      if (!viewer && !publisher) mixed++;
    }
  });
  // The reader looks at least once after each login (however busy the
  // machine), so the logins and the looks interleave.
  auto lookAgain = [&] {
    const int seen = snapshots.load();
    while (snapshots.load() == seen) std::this_thread::yield();
  };
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 0)
      Login(*dm_, U::kViewer, U::kViewerPassword);
    else
      Login(*dm_, U::kPublisher, U::kPublisherPassword);
    lookAgain();
  }
  lookAgain();
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(snapshots.load(), 40);
  EXPECT_EQ(dm_->Session()->User, U::kPublisher);
}

TEST_F(LoginE2E, ANetworkFailureLeavesTheSessionUnchanged) {
  LogInAsViewer();
  const SessionSnapshot before(*dm_);
  // The response stops after a few bytes and the connection closes.
  TExchangeFaults faults;
  faults.CloseAfterBytes = 6;
  exchange_.Server().SetFaults("", faults);
  Connect();
  EXPECT_THROW(
      {
        try {
          Login(*dm_, U::kPublisher, U::kPublisherPassword);
        } catch (const ELogin&) {
          ADD_FAILURE() << "a cut response is no refusal";
        }
      },
      Exception);
  EXPECT_TRUE(SessionSnapshot(*dm_) == before);
  EXPECT_FALSE(Connected(dm_->TcpClient()));

  // The window's steps tell it as a network error.
  const TLoginOutcome outcome = LoginOnce(*dm_, U::kPublisher, U::kPublisherPassword);
  EXPECT_EQ(outcome.Kind, TLoginOutcome::lkNetworkError);
  EXPECT_EQ(outcome.Message, "网络错误。");
  EXPECT_FALSE(outcome.Detail.empty());
  EXPECT_TRUE(SessionSnapshot(*dm_) == before);
  EXPECT_FALSE(Connected(dm_->TcpClient()));
}

TEST_F(LoginE2E, LoginOnceTellsEachOutcome) {
  TLoginOutcome refused = LoginOnce(*dm_, U::kViewer, "wrong");
  EXPECT_EQ(refused.Kind, TLoginOutcome::lkRefused);
  EXPECT_EQ(refused.Result, 2);
  EXPECT_EQ(refused.Message, "登陆失败\r\n密码不正确，请检查。");
  EXPECT_FALSE(Connected(dm_->TcpClient()));  // a refusal closes the connection

  // The first successful login on a new device: the disclaimer's day.
  TLoginOutcome ok = LoginOnce(*dm_, U::kViewer, U::kViewerPassword);
  EXPECT_EQ(ok.Kind, TLoginOutcome::lkOk);
  EXPECT_TRUE(ok.Message.empty());
  EXPECT_TRUE(ok.FirstDay);
  EXPECT_TRUE(Connected(dm_->TcpClient()));

  // A device in use since an earlier day: no disclaimer.
  dm_->Config().Update([&](TSettings& s) {
    s.SetLastRun(100);
    s.FirstRun = 100;
  });
  ok = LoginOnce(*dm_, U::kViewer, U::kViewerPassword);
  EXPECT_EQ(ok.Kind, TLoginOutcome::lkOk);
  EXPECT_FALSE(ok.FirstDay);
  EXPECT_EQ(dm_->Config().Value().FirstRun, 100);
  EXPECT_EQ(dm_->Config().Value().LastRun, LocalExchange::ServerDay());
}

TEST(LoginConnect, AnUnreachableServerRaisesBeforeAnyLogin) {
  testsupport::RefusedTcpPort refused("127.0.0.36");
  TempDir dir;
  TDeploySettings deploy;
  deploy.ServiceHost = refused.Addr();
  deploy.ServerList.clear();
  deploy.MessagePort = refused.Port();
  auto dm = LocalExchange::NewDataModule(dir.Str(), deploy);
  try {
    LoginOnce(*dm, U::kViewer, U::kViewerPassword);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.MessageUtf8(), "网络错误，无可用服务器");
  }
  EXPECT_FALSE(dm->LoggedIn());
  EXPECT_TRUE(dm->Config().Username().empty());
}

TEST(LoginConnect, TheSpareServerReplacesTheServiceHost) {
  LocalExchange exchange({"127.0.0.37"});
  testsupport::RefusedTcpPort refused("127.0.0.38", exchange.Port());
  TempDir dir;
  TDeploySettings deploy = exchange.Deploy();
  deploy.ServiceHost = refused.Addr();
  auto dm = LocalExchange::NewDataModule(dir.Str(), deploy);
  UseSpareServer(*dm, exchange.Addr());
  EXPECT_EQ(dm->TcpClient().Host(), exchange.Addr());
  EXPECT_EQ(dm->Config().ReserveIP(), exchange.Addr());
  EXPECT_EQ(LoginOnce(*dm, U::kViewer, U::kViewerPassword).Kind, TLoginOutcome::lkOk);
  EXPECT_TRUE(dm->LoggedIn());
}

}  // namespace
