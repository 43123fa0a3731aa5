// The local exchange started in-process on its own loopback addresses
// (127.0.0.130 to 127.0.0.149, free ports shared by the farm; 127.0.0.164 and
// 127.0.0.165 for two members over one database file), driven with
// the protocol library and the program's message-server client: login,
// board pages, search, telephone texts, state changes, publishing, the
// probe, the usage report, every fault switch, hostile clients and the
// limits that keep the server up.
#include "exchange/ExchangeServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "exchange/ExchangeStore.h"
#include "protocol/uMsgPackEx.h"
#include "tests/exchange/ExchangeTestUtil.h"
#include "tests/support/TempDir.h"
#include "zrnet/ZRTCPClient.h"
#include "zrnet/ZRTCPStream.h"

using namespace xtest;

namespace {

constexpr int32_t kShenzhen = 40197;   // province 44: the board the tests publish on
constexpr int32_t kGuangzhou = 40192;  // province 44
constexpr int32_t kBeijing = 40443;    // province 11

// The accounts of the tests: name, password, scope, home, publishing right
// and interval, telephone numbers a day, login refusal, expiry.
struct Account {
  const char* name;
  const char* password;
  int32_t scope;
  int32_t region;
  int32_t right;
  int32_t interval;
  int32_t telLimit;
  int32_t refusal = 0;
  double expires = 0;
};
const Account kAccounts[] = {
    {"pub", "pw-pub-1", 11, kShenzhen, 0, 0, 100},
    {"near", "pw-near", 1, kGuangzhou, 0, 0, 1},
    {"far", "pw-far", 1, kBeijing, 0, 0, 100},
    {"slowpub", "pw-slow", 11, kShenzhen, 0, 3600000, 100},
    {"nopub", "pw-nopub", 11, kShenzhen, -1, 0, 100},
    {"expired", "pw-exp", 11, kShenzhen, 0, 0, 100, 0, 1.0},
    {"suspended", "pw-sus", 11, kShenzhen, 0, 0, 100, 7},
    {"司机甲", "口令甲", 11, kShenzhen, 0, 0, 100},
};

class LogCapture {
 public:
  void Add(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Whether some line holds every one of Parts.
  bool Has(std::initializer_list<std::string_view> parts) const {
    for (const std::string& l : Lines()) {
      bool all = true;
      for (std::string_view p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  bool WaitFor(std::initializer_list<std::string_view> parts, int timeoutMs = 5000) const {
    return WaitUntil([&] { return Has(parts); }, timeoutMs);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

void AddAccounts(TExchangeStore& store) {
  for (const Account& a : kAccounts) {
    TExchangeUser u;
    u.name = Gbk(a.name);
    u.password = Gbk(a.password);
    u.userType = 2;
    u.userScope = a.scope;
    u.region = a.region;
    u.publishRight = a.right;
    u.publishInterval = a.interval;
    u.telDailyLimit = a.telLimit;
    u.loginRefusal = a.refusal;
    u.expires = a.expires;
    u.tel1 = "0755-1234" + std::to_string(a.region % 10000);
    u.tel3 = "1380000" + std::to_string(a.region);
    store.AddUser(u);
  }
}

// A store with the test accounts and a server on Addresses.
class Exchange {
 public:
  explicit Exchange(std::vector<std::string> addresses,
                    const std::function<void(TExchangeServerOptions&)>& tweak = {},
                    const std::vector<std::string>& faultsBeforeStart = {}) {
    TExchangeStoreOptions so;
    so.farmAddresses = addresses;
    store = std::make_unique<TExchangeStore>(so);
    AddAccounts(*store);
    TExchangeServerOptions o;
    o.Addresses = std::move(addresses);
    o.Port = o.ProbePort = o.ReportPort = 0;
    o.Log = [this](std::string_view line) { log.Add(line); };
    if (tweak) tweak(o);
    server = std::make_unique<TExchangeServer>(*store, o);
    for (const std::string& switches : faultsBeforeStart) server->ApplyFaultSwitches(switches);
    server->Start();
  }
  ~Exchange() {
    server->Stop();
    // The server's side of a failed test.
    if (::testing::Test::HasFailure())
      for (const std::string& line : log.Lines()) std::fprintf(stderr, "  exchange: %s\n", line.c_str());
  }

  const std::string& Addr(size_t i) const { return server->Addresses().at(i); }
  std::unique_ptr<TTcpClient> Client(int32_t responseTimeoutMs = 10000) const {
    return ClientOf(server->Addresses(), server->Port(), server->ProbePort(), responseTimeoutMs);
  }
  // A client of one address only (no probe).
  std::unique_ptr<TTcpClient> ClientAt(size_t i, int32_t responseTimeoutMs = 10000) const {
    return ClientOf({Addr(i)}, server->Port(), server->ProbePort(), responseTimeoutMs);
  }

  LogCapture log;
  std::unique_ptr<TExchangeStore> store;
  std::unique_ptr<TExchangeServer> server;
};

TMPLogin03Response LoginAs(TTcpClient& c, const char* name) {
  for (const Account& a : kAccounts)
    if (std::string_view(a.name) == name) return Login(c, Gbk(a.name), Gbk(a.password));
  throw std::runtime_error("no such test account");
}

int32_t Publish(TTcpClient& c, const std::string& user, const std::string& content,
                int32_t category = mcFreight, int32_t city = kShenzhen) {
  TMPUpload01Request r;
  r.Category = category;
  r.CityFrom = city;
  r.CityPut = city;
  r.CityTo = kBeijing;
  r.Content = content;
  r.Tel = "13800001111";
  r.UserRegion = city;
  r.UserName = user;
  TMPUpload01Response resp;
  c.Exchange(r, resp);
  return resp.Result;
}

TMPGetNew02Response GetNew(TTcpClient& c, int32_t kind, int32_t region, int32_t knownTotal = 0,
                           int64_t newestKey = 0) {
  TMPGetNew02Request r;
  r.Kind = kind;
  r.Region = region;
  r.KnownTotal = knownTotal;
  r.NewestKey = newestKey;
  TMPGetNew02Response resp;
  c.Exchange(r, resp);
  return resp;
}

TMPGetOld02Response GetOld(TTcpClient& c, int32_t kind, int32_t region, int32_t start, int32_t count) {
  TMPGetOld02Request r;
  r.Kind = kind;
  r.Region = region;
  r.Start = start;
  r.Count = count;
  TMPGetOld02Response resp;
  c.Exchange(r, resp);
  return resp;
}

std::string Offer(int i) {
  return Gbk("深圳到北京 整车货物 第") + std::to_string(i) + Gbk("号 (WM)");
}

// ---------------------------------------------------------------- login

TEST(ExchangeLogin, ResultsAndTheLogNeverShowsAPassword) {
  Exchange x({"127.0.0.131", "127.0.0.132"});
  struct Case {
    const char* name;
    const char* password;
    int32_t result;
  } const cases[] = {
      {"pub", "pw-pub-1", 0}, {"司机甲", "口令甲", 0},  {"nobody", "pw-pub-1", 1},  {"pub", "pw-pub-2", 2},
      {"pub", "", 2},         {"expired", "pw-exp", 1}, {"suspended", "pw-sus", 7},
  };
  auto c = x.Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + std::string("/") + k.password);
    TMPLogin03Response r = Login(*c, Gbk(k.name), Gbk(k.password));
    EXPECT_EQ(r.Result, k.result);
    EXPECT_GT(r.ServerTime, 40000.0);  // a date after 2009
  }
  // A successful login carries the account and the farm's other address.
  TMPLogin03Response r = LoginAs(*c, "pub");
  ASSERT_EQ(r.Result, 0);
  EXPECT_EQ(r.Region, kShenzhen);
  EXPECT_EQ(r.UserScope, 11);
  EXPECT_EQ(r.PublishRight, 0);
  EXPECT_EQ(r.Tel3, "138000040197");
  ASSERT_EQ(r.AreaServers.Count, 1);
  {
    auto lock = c->LockExchange();
    const std::string other = c->Handler()->Current() == x.Addr(0) ? x.Addr(1) : x.Addr(0);
    EXPECT_EQ(LongToIPv4Text(r.AreaServers.Items[0].Address), other);
  }

  // One line per exchange: address, user, command, result, bytes, time.
  EXPECT_TRUE(x.log.WaitFor({":" + std::to_string(x.server->Port()), "user=\"pub\"", "0x10 TMPLogin03Request",
                             "result=\"login pub: ok\"", " in=", " out=", " ms="}));
  EXPECT_TRUE(x.log.WaitFor({"user=\"司机甲\"", "result=\"login 司机甲: ok\""}));
  EXPECT_TRUE(x.log.WaitFor({"user=\"pub\"", "wrong password"}));
  for (const std::string& line : x.log.Lines())
    for (const char* secret : {"pw-pub-1", "pw-pub-2", "口令甲", "pw-exp", "pw-sus"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// ---------------------------------------------------------------- board

TEST(ExchangeBoard, TotalsNewestPagesAndOlderPages) {
  Exchange x({"127.0.0.133"});
  auto c = x.Client();
  ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
  // 35 offers, freight at the odd numbers, vehicles at the even ones.
  for (int i = 1; i <= 35; ++i)
    ASSERT_EQ(Publish(*c, Gbk("pub"), Offer(i), i % 2 ? mcFreight : mcVehicle), i);

  TMPGetNew02Response n = GetNew(*c, 1, kShenzhen);
  EXPECT_FALSE(n.Reset);
  EXPECT_EQ(n.Total, 35);
  std::vector<TMsgItem> items = Items(n);
  ASSERT_EQ(items.size(), 20u);  // a newest page holds up to 20, newest first
  for (int i = 0; i < 20; ++i) EXPECT_EQ(items[i].GetContent(), Offer(35 - i));
  const int64_t newestKey = items[0].GetKey();

  // Nothing new: no messages, no reset. One more offer: exactly that one.
  n = GetNew(*c, 1, kShenzhen, 35, newestKey);
  EXPECT_FALSE(n.Reset);
  EXPECT_EQ(n.Total, 35);
  EXPECT_TRUE(Contents(n).empty());
  ASSERT_EQ(Publish(*c, Gbk("pub"), Offer(36), mcVehicle), 36);
  n = GetNew(*c, 1, kShenzhen, 35, newestKey);
  EXPECT_EQ(n.Total, 36);
  EXPECT_EQ(Contents(n), std::vector<std::string>{Offer(36)});
  // A newest key that does not stand at the known total: the board resets.
  n = GetNew(*c, 1, kShenzhen, 35, newestKey ^ 0x10000);
  EXPECT_TRUE(n.Reset);

  struct Case {
    int32_t kind, start, count;
    bool reset;
    std::vector<int> offers;
  } const cases[] = {
      {1, 16, 10, false, {16, 15, 14, 13, 12, 11, 10, 9, 8, 7}},
      {1, 3, 10, false, {3, 2, 1}},
      {1, 36, 1, false, {36}},
      {1, 37, 10, true, {}},
      {1, 0, 10, true, {}},
      {mcFreight, 18, 3, false, {35, 33, 31}},  // freight positions count freight only
      {mcVehicle, 1, 5, false, {2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.kind) + " from " + std::to_string(k.start));
    TMPGetOld02Response o = GetOld(*c, k.kind, kShenzhen, k.start, k.count);
    EXPECT_EQ(o.Reset, k.reset);
    std::vector<std::string> want;
    for (int i : k.offers) want.push_back(Offer(i));
    EXPECT_EQ(Contents(o), want);
  }
  EXPECT_EQ(GetNew(*c, mcFreight, kShenzhen).Total, 18);
  EXPECT_EQ(GetNew(*c, mcVehicle, kShenzhen).Total, 18);
  EXPECT_EQ(GetNew(*c, 1, kBeijing).Total, 0);
}

TEST(ExchangeBoard, PagesNeedALogin) {
  Exchange x({"127.0.0.133"});
  auto c = x.Client();
  ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
  ASSERT_GT(Publish(*c, Gbk("pub"), Offer(1)), 0);
  auto anonymous = x.Client();
  TMPGetNew02Response n = GetNew(*anonymous, 1, kShenzhen);
  EXPECT_TRUE(n.Reset);
  EXPECT_TRUE(Contents(n).empty());
}

// ---------------------------------------------------------------- search

TEST(ExchangeSearch, ParametersPerConnectionNewestAndOlderResults) {
  Exchange x({"127.0.0.134"});
  auto c = x.Client();
  ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
  for (int i = 1; i <= 30; ++i) {
    const std::string goods = i % 3 == 0 ? Gbk("钢材") : Gbk("水果");
    ASSERT_GT(Publish(*c, Gbk("pub"), goods + " " + Offer(i)), 0);
  }
  auto search = [&](TTcpClient& cl, const std::string& orKeys, const std::string& andKeys) {
    TMPSearchSetParam02Request r;
    r.Kind = 1;
    const int32_t city = kShenzhen;
    r.Regions = std::string(reinterpret_cast<const char*>(&city), 4);
    r.OrKeys = orKeys;
    r.AndKeys = andKeys;
    TMPSearchSetParam02Response resp;
    cl.Exchange(r, resp);
    return resp.Result;
  };
  auto searchNew = [](TTcpClient& cl, int32_t known) {
    TMPSearchGetNew01Request r;
    r.KnownTotal = known;
    TMPSearchGetNew01Response resp;
    cl.Exchange(r, resp);
    return resp;
  };
  ASSERT_EQ(search(*c, Gbk("钢材\r\n煤炭"), ""), 0);
  TMPSearchGetNew01Response n = searchNew(*c, 0);
  EXPECT_EQ(n.Total, 10);
  std::vector<std::string> want;
  for (int i = 30; i >= 3; i -= 3) want.push_back(Gbk("钢材") + " " + Offer(i));
  EXPECT_EQ(Contents(n), want);
  // Older results by position: position 10 is the newest.
  TMPSearchGetOld01Request o;
  o.Start = 4;
  o.Count = 2;
  TMPSearchGetOld01Response old;
  c->Exchange(o, old);
  EXPECT_EQ(Contents(old),
            (std::vector<std::string>{Gbk("钢材") + " " + Offer(12), Gbk("钢材") + " " + Offer(9)}));
  // A new match shows as the only new result.
  ASSERT_GT(Publish(*c, Gbk("pub"), Gbk("钢材 煤炭") + " " + Offer(31)), 0);
  n = searchNew(*c, 10);
  EXPECT_EQ(n.Total, 11);
  EXPECT_EQ(Contents(n), std::vector<std::string>{Gbk("钢材 煤炭") + " " + Offer(31)});
  // Every keyword of the all-of list must match.
  ASSERT_EQ(search(*c, "", Gbk("钢材\r\n煤炭")), 0);
  EXPECT_EQ(searchNew(*c, 0).Total, 1);

  // The query belongs to its connection: another connection has none, and
  // one that is not logged in may not search.
  auto other = x.Client();
  ASSERT_EQ(LoginAs(*other, "far").Result, 0);
  n = searchNew(*other, 0);
  EXPECT_TRUE(n.Reset);
  EXPECT_EQ(n.Total, 0);
  auto anonymous = x.Client();
  EXPECT_NE(search(*anonymous, Gbk("钢材"), ""), 0);
}

// ------------------------------------------------------------- telephone

TEST(ExchangeTelephone, PlaceholdersByScopeAndDailyAllowance) {
  Exchange x({"127.0.0.135"});
  auto pub = x.Client();
  ASSERT_EQ(LoginAs(*pub, "pub").Result, 0);
  ASSERT_EQ(Publish(*pub, Gbk("pub"), Offer(1)), 1);
  ASSERT_EQ(Publish(*pub, Gbk("pub"), Offer(2)), 2);
  auto listTels = [](TTcpClient& c) {
    std::vector<std::string> tels;
    for (const TMsgItem& i : Items(GetNew(c, 1, kShenzhen))) tels.push_back(i.GetTel());
    return tels;
  };
  // The keys by position.
  const std::vector<TMsgItem> items = Items(GetNew(*pub, 1, kShenzhen));
  ASSERT_EQ(items.size(), 2u);
  auto tel = [&](TTcpClient& c, int32_t position) {
    TMPGetMsgItemTel01Request r;
    r.Region = kShenzhen;
    r.Position = position;
    r.Key = items.at(2 - position).GetKey();
    r.Kind = 1;
    r.Flag = true;
    TMPGetMsgItemTel01Response resp;
    c.Exchange(r, resp);
    EXPECT_EQ(resp.GetPublisher(), "pub");
    return resp.GetTel();
  };
  const std::string number = "13800001111";
  // The publisher sees its own numbers.
  EXPECT_EQ(listTels(*pub), (std::vector<std::string>{number, number}));
  // A local account of another province may not see them.
  auto far = x.Client();
  ASSERT_EQ(LoginAs(*far, "far").Result, 0);
  EXPECT_EQ(listTels(*far), (std::vector<std::string>{"$2", "$2"}));
  EXPECT_EQ(tel(*far, 2), "$2");
  // A local account of the same province, one number a day: the first
  // opened number counts, the next is refused, the first stays open.
  auto near = x.Client();
  ASSERT_EQ(LoginAs(*near, "near").Result, 0);
  EXPECT_EQ(listTels(*near), (std::vector<std::string>{"$1", "$1"}));
  EXPECT_EQ(tel(*near, 2), number);
  EXPECT_EQ(tel(*near, 1), "$3");
  EXPECT_EQ(tel(*near, 2), number);
  EXPECT_EQ(listTels(*near), (std::vector<std::string>{"$1", "$3"}));
  // Without a login nothing is shown.
  auto anonymous = x.Client();
  EXPECT_EQ(tel(*anonymous, 1), "$2");
}

// ---------------------------------------------------------- state change

TEST(ExchangeStateChange, OnlyThePublisherWithAValidCheck) {
  Exchange x({"127.0.0.136"});
  auto pub = x.Client();
  ASSERT_EQ(LoginAs(*pub, "pub").Result, 0);
  ASSERT_EQ(Publish(*pub, Gbk("pub"), Offer(1)), 1);
  const TMsgItem item = Items(GetNew(*pub, 1, kShenzhen)).at(0);
  auto near = x.Client();
  ASSERT_EQ(LoginAs(*near, "near").Result, 0);

  auto change = [&](TTcpClient& c, const std::string& publisher, const std::string& check, uint16_t state,
                    int64_t key) {
    TMPChgMIS01Request r;
    r.Key = key;
    r.Category = item.Category;
    r.Location = item.Location;
    r.Publisher = publisher;
    r.Check = check;
    r.NewState = state;
    TMPChgMIS01Response resp;
    c.Exchange(r, resp);
    return resp.Result;
  };
  const std::string pubName = Gbk("pub"), nearName = Gbk("near");
  struct Case {
    const char* what;
    TTcpClient* client;
    std::string publisher, check;
    uint16_t state;
    int64_t key;
    int32_t result;
    uint8_t stateAfter;
  } const cases[] = {
      {"another user", near.get(), nearName, MPCheckText(nearName), msClosed, item.GetKey(), -1, msOpen},
      {"another user's name", near.get(), pubName, MPCheckText(pubName), msClosed, item.GetKey(), -1, msOpen},
      {"bad check", pub.get(), pubName, MPCheckText(nearName), msClosed, item.GetKey(), -2, msOpen},
      {"no such message", pub.get(), pubName, MPCheckText(pubName), msClosed, item.GetKey() + 1, -3, msOpen},
      {"state 2", pub.get(), pubName, MPCheckText(pubName), 2, item.GetKey(), -4, msOpen},
      {"deal closed", pub.get(), pubName, MPCheckText(pubName), msClosed, item.GetKey(), 0, msClosed},
      {"deleted", pub.get(), pubName, MPCheckText(pubName), msDeleted, item.GetKey(), 0, msDeleted},
      {"deleted stays deleted", pub.get(), pubName, MPCheckText(pubName), msClosed, item.GetKey(), -4,
       msDeleted},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(change(*k.client, k.publisher, k.check, k.state, k.key), k.result);
    EXPECT_EQ(Items(GetNew(*pub, 1, kShenzhen)).at(0).State, k.stateAfter);
  }
}

// ------------------------------------------------------------- publishing

TEST(ExchangePublish, RightsIntervalAndValidity) {
  Exchange x({"127.0.0.137"});
  auto c = x.Client();
  EXPECT_EQ(Publish(*c, Gbk("pub"), Offer(1)), 0);  // not logged in
  ASSERT_EQ(LoginAs(*c, "nopub").Result, 0);
  EXPECT_EQ(Publish(*c, Gbk("nopub"), Offer(1)), -1);
  ASSERT_EQ(LoginAs(*c, "slowpub").Result, 0);
  EXPECT_EQ(Publish(*c, Gbk("pub"), Offer(1)), 0);              // not the user logged in
  EXPECT_EQ(Publish(*c, Gbk("slowpub"), Offer(1), 12345), -3);  // no such category
  EXPECT_EQ(Publish(*c, Gbk("slowpub"), Offer(1)), 1);
  EXPECT_EQ(Publish(*c, Gbk("slowpub"), Offer(2)), -2);  // inside the hour's interval
  EXPECT_EQ(x.store->BoardTotal(kShenzhen, 1), 1);
}

// ------------------------------------------------------------------ probe

TEST(ExchangeProbe, EveryAddressAnswersWithItsPort) {
  Exchange x({"127.0.0.138", "127.0.0.139"});
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(x.Addr(i));
    // A datagram that is not the probe gets no answer: the first answer is
    // the probe's.
    std::optional<std::string> a = Probe(
        x.Addr(i), x.server->ProbePort(), 3000,
        {std::string("\x3E\x38\x01", 3), std::string("\x3E\x38\x00\x00", 4), std::string("\x3E\x38\x00", 3)});
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->size(), 47u);
    EXPECT_NE((*a)[40], 0);
    EXPECT_EQ(static_cast<uint8_t>((*a)[41]) | (static_cast<uint8_t>((*a)[42]) << 8), x.server->Port());
  }
  EXPECT_EQ(x.server->Stats().ProbesAnswered, 2u);
}

TEST(ExchangeProbe, TheClientPicksTheFarmMemberThatAnswersFirst) {
  Exchange x({"127.0.0.138", "127.0.0.139"});
  auto c = x.Client();
  const std::vector<std::string> both = {x.Addr(0), x.Addr(1)};
  struct Case {
    const char* switches;
    size_t chosen;
  } const cases[] = {
      {"127.0.0.138:drop-probes", 1},  // the first is silent
      {"127.0.0.139:delay=400", 0},    // the second answers late
      {"127.0.0.138:delay=400", 1},
  };
  uint64_t probes = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.switches);
    x.server->SetFaults("", {});
    x.server->ApplyFaultSwitches(k.switches);
    EXPECT_EQ(c->ChooseServer(both), x.Addr(k.chosen));
    // The late answer goes out before the next case.
    probes += 2;
    ASSERT_TRUE(WaitUntil([&] {
      const TExchangeServer::TStats s = x.server->Stats();
      return s.ProbesAnswered + s.ProbesDropped == probes;
    }));
  }
  // Through EnsureConnected: the chosen member serves the session.
  x.server->SetFaults("", {});
  x.server->ApplyFaultSwitches("127.0.0.138:drop-probes");
  ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
  auto lock = c->LockExchange();
  EXPECT_EQ(c->Handler()->Current(), x.Addr(1));
  EXPECT_TRUE(WaitUntil([&] { return x.server->Stats().ProbesDropped == 2; }));
}

// ------------------------------------------------------------ usage report

TEST(ExchangeReport, StoredFromTheReportPortOnly) {
  Exchange x({"127.0.0.140"});
  // As the report thread sends it: the frame prefix, then field by field.
  TMPUserReport02Request r;
  r.Screen = (320 << 20) + (240 << 8) + 16;
  r.Platform = "WinCE||7";
  r.ClientBuild = 9876;
  r.UserName = Gbk("司机甲");
  r.Terminal = "e2e";
  r.Region = kShenzhen;
  r.Uptime = 181;
  TZRTCPClient tcp;
  tcp.Connect(x.Addr(0), x.server->ReportPort());
  {
    TZRTCPStream stream(tcp.Handler());
    stream.WriteBuffer("\x3E\x50\x02", 3);
    r.SaveToStream(stream);
    TMPUserReport02Response resp;
    resp.LoadFromStream(stream);
    EXPECT_EQ(resp.Result, 0);
  }
  tcp.Disconnect();
  std::vector<TExchangeUsageReport> stored = x.store->UsageReports();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].report.SaveToString(), r.SaveToString());
  EXPECT_EQ(stored[0].peerAddress.rfind("127.", 0), 0u);
  EXPECT_TRUE(x.log.WaitFor(
      {":" + std::to_string(x.server->ReportPort()), "0x50 TMPUserReport02Request", "user=\"司机甲\""}));

  // The report port takes nothing else, the message port no report.
  struct Case {
    uint16_t port;
    std::string packet;
  } const cases[] = {
      {x.server->ReportPort(), MPPacket(LoginRequest("pub", "pw-pub-1"))},
      {x.server->Port(), MPPacket(r)},
  };
  for (const Case& k : cases) {
    RawConnection raw(x.Addr(0), k.port);
    ASSERT_TRUE(raw.Connected());
    raw.Send(k.packet);
    std::string got;
    EXPECT_TRUE(raw.WaitClosed(5000, &got));
    EXPECT_TRUE(got.empty());
  }
  EXPECT_EQ(x.store->UsageReports().size(), 1u);
  EXPECT_TRUE(x.log.Has({"closed: unknown command 0x10 version 3 on this port"}));
  EXPECT_TRUE(x.log.Has({"closed: unknown command 0x50 version 2 on this port"}));
}

// ----------------------------------------------------------------- faults

TEST(ExchangeFaults, SwitchesAndSpecs) {
  struct Case {
    const char* sw;
    TExchangeFaults want;
  };
  auto f = [](auto set) {
    TExchangeFaults x;
    set(x);
    return x;
  };
  const Case ok[] = {
      {"delay=250", f([](auto& x) { x.DelayMs = 250; })},
      {"close-after=0", f([](auto& x) { x.CloseAfterBytes = 0; })},
      {"close-after=-1", f([](auto& x) { x.CloseAfterBytes = -1; })},
      {"refuse", f([](auto& x) { x.Refuse = true; })},
      {"refuse=1", f([](auto& x) { x.Refuse = true; })},
      {"silent", f([](auto& x) { x.Silent = true; })},
      {" drop-probes ", f([](auto& x) { x.DropProbes = true; })},
      {"garbage", f([](auto& x) { x.Garbage = true; })},
      {"none", TExchangeFaults()},
  };
  for (const Case& k : ok) {
    SCOPED_TRACE(k.sw);
    TExchangeFaults x;
    ApplyFaultSwitch(k.sw, x);
    EXPECT_EQ(x, k.want);
  }
  for (const char* bad : {"", "delay", "delay=", "delay=-1", "delay=1x", "close-after=-2", "refuse=2",
                          "none=1", "explode", "Refuse"}) {
    SCOPED_TRACE(bad);
    TExchangeFaults x;
    EXPECT_THROW(ApplyFaultSwitch(bad, x), Exception);
  }
  TExchangeFaults all;
  for (const char* sw : {"delay=5", "close-after=7", "refuse", "silent", "drop-probes", "garbage"})
    ApplyFaultSwitch(sw, all);
  EXPECT_EQ(all.ToText(), "delay=5 close-after=7 refuse silent drop-probes garbage");
  ApplyFaultSwitch("refuse=0", all);
  EXPECT_FALSE(all.Refuse);
  EXPECT_EQ(TExchangeFaults().ToText(), "none");

  // Specs and control lines name an address of the farm, or all of them.
  Exchange x({"127.0.0.141", "127.0.0.142"});
  EXPECT_EQ(x.server->Control("fault 127.0.0.141:delay=5,garbage"), "ok\n");
  EXPECT_EQ(x.server->Faults("127.0.0.141").ToText(), "delay=5 garbage");
  EXPECT_EQ(x.server->Faults("127.0.0.142").ToText(), "none");
  EXPECT_EQ(x.server->Control("fault silent"), "ok\n");
  EXPECT_EQ(x.server->Control("faults"), "127.0.0.141 delay=5 silent garbage\n127.0.0.142 silent\nok\n");
  EXPECT_EQ(x.server->Control("fault none"), "ok\n");
  EXPECT_EQ(x.server->Control("fault 127.0.0.9:refuse").rfind("error: ", 0), 0u);
  EXPECT_EQ(x.server->Control("fault 127.0.0.141:bogus").rfind("error: ", 0), 0u);
  EXPECT_EQ(x.server->Control("reboot").rfind("error: ", 0), 0u);
  EXPECT_EQ(x.server->Control("stats").rfind("accepted=0 ", 0), 0u);
  EXPECT_THROW(x.server->Faults("127.0.0.9"), Exception);
}

TEST(ExchangeFaults, DelayAndSilenceOutlastTheClientsPatience) {
  Exchange x({"127.0.0.143"});
  auto c = x.Client(300);
  for (const char* switches : {"delay=3000", "silent"}) {
    SCOPED_TRACE(switches);
    x.server->ApplyFaultSwitches(switches);
    try {
      LoginAs(*c, "pub");
      ADD_FAILURE() << "answered";
    } catch (const Exception& e) {
      EXPECT_EQ(e.MessageUtf8(), "服务器没有应答，请稍后再试");
    }
    x.server->ApplyFaultSwitches("none");
    EXPECT_EQ(LoginAs(*c, "pub").Result, 0);
  }
  EXPECT_TRUE(x.log.Has({"(silent)"}));
  // A short delay is only a delay.
  x.server->ApplyFaultSwitches("delay=20");
  EXPECT_EQ(LoginAs(*c, "pub").Result, 0);
}

TEST(ExchangeFaults, CloseAfterAndGarbageSpoilTheResponse) {
  Exchange x({"127.0.0.144"});
  const std::string packet = MPPacket(LoginRequest(Gbk("nobody"), "x"));
  auto exchangeRaw = [&](std::string* got) {
    RawConnection raw(x.Addr(0), x.server->Port());
    raw.Send(packet);
    return raw.WaitClosed(400, got);
  };
  // The clean response first, for its length (a refused login is the same
  // every time but for the server time).
  std::string clean;
  EXPECT_FALSE(exchangeRaw(&clean));
  TMPLogin03Response decoded;
  decoded.LoadFromString(clean);
  EXPECT_EQ(decoded.Result, 1);

  x.server->ApplyFaultSwitches("close-after=10");
  std::string cut;
  EXPECT_TRUE(exchangeRaw(&cut));
  EXPECT_EQ(cut.size(), 10u);
  EXPECT_EQ(cut.substr(0, 4), clean.substr(0, 4));  // the result; the server time differs
  try {
    Login(*x.Client(), Gbk("pub"), Gbk("pw-pub-1"));
    ADD_FAILURE() << "answered whole";
  } catch (const Exception& e) {
    EXPECT_EQ(e.MessageUtf8(), "服务器断开了连接");
  }
  // A response no longer than the limit goes out whole.
  x.server->ApplyFaultSwitches("close-after=" + std::to_string(clean.size()));
  EXPECT_EQ(Login(*x.Client(), Gbk("nobody"), "x").Result, 1);
  x.server->ApplyFaultSwitches("close-after=0");
  EXPECT_TRUE(exchangeRaw(&cut));
  EXPECT_TRUE(cut.empty());

  x.server->ApplyFaultSwitches("none");
  x.server->ApplyFaultSwitches("garbage");
  std::string garbage;
  EXPECT_FALSE(exchangeRaw(&garbage));
  EXPECT_EQ(garbage.size(), clean.size());
  EXPECT_NE(garbage.substr(0, 4), clean.substr(0, 4));
  EXPECT_TRUE(x.log.Has({"(garbage)"}));
}

TEST(ExchangeFaults, RefusingAddressesMoveTheClientOn) {
  Exchange x({"127.0.0.145", "127.0.0.146"});
  x.server->ApplyFaultSwitches("127.0.0.145:refuse");
  for (uint16_t port : {x.server->Port(), x.server->ReportPort()}) {
    RawConnection refused(x.Addr(0), port);
    EXPECT_FALSE(refused.Connected());
    EXPECT_EQ(refused.Errno(), ECONNREFUSED);
    RawConnection served(x.Addr(1), port);
    EXPECT_TRUE(served.Connected());
  }
  // The refusing member answers the probe first; the client fails over.
  x.server->ApplyFaultSwitches("127.0.0.146:delay=300");
  auto c = x.Client();
  ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
  {
    auto lock = c->LockExchange();
    EXPECT_EQ(c->Handler()->Current(), x.Addr(1));
    ASSERT_EQ(c->Handler()->Failed().size(), 1u);
    EXPECT_EQ(c->Handler()->Failed()[0].Addr, x.Addr(0));
  }
  // Serving again on the same port.
  x.server->ApplyFaultSwitches("127.0.0.145:refuse=0");
  EXPECT_EQ(LoginAs(*x.ClientAt(0), "pub").Result, 0);
  // Refusal set before the start holds from the start.
  Exchange y({"127.0.0.147"}, {}, {"refuse"});
  EXPECT_FALSE(RawConnection(y.Addr(0), y.server->Port()).Connected());
  EXPECT_FALSE(RawConnection(y.Addr(0), y.server->ReportPort()).Connected());
  y.server->ApplyFaultSwitches("refuse=0");
  EXPECT_TRUE(RawConnection(y.Addr(0), y.server->Port()).Connected());
}

// ---------------------------------------------------------- hostile peers

TEST(ExchangeHostile, BadClientsAreClosedAndOthersKeepBeingServed) {
  Exchange x({"127.0.0.148"}, [](TExchangeServerOptions& o) {
    o.IdleTimeoutMs = 300;
    o.RequestTimeoutMs = 300;
  });
  const std::string login = MPPacket(LoginRequest(Gbk("pub"), Gbk("pw-pub-1")));
  std::string random(65536, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919u) >> 3);
  struct Case {
    const char* what;
    std::string bytes;
    bool shutdownWrite;
    const char* logged;
  } const cases[] = {
      {"text", "GET / HTTP/1.0\r\n\r\n", false, "closed: bad packet"},
      {"random bytes", random, false, "closed: bad packet"},
      {"unknown command", std::string("\x3E\x99\x01", 3), false, "closed: unknown command 0x99 version 1"},
      {"unknown version", std::string("\x3E\x10\x02", 3), false, "closed: unknown command 0x10 version 2"},
      {"request cut short", login.substr(0, login.size() - 3), true,
       "closed: request cut short: TMPLogin03Request"},
      {"header cut short", std::string("\x3E\x10", 2), true, "closed: packet cut short"},
      {"a text longer than what follows", std::string("\x3E\x25\x02\x01\x00\x00\x00\xFF\xFF", 9) + "abc",
       false, "closed: request not complete within 300 ms"},
      {"nothing at all", "", false, "closed: idle for 300 ms"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawConnection bad(x.Addr(0), x.server->Port());
    ASSERT_TRUE(bad.Connected());
    bad.Send(k.bytes);
    if (k.shutdownWrite) bad.ShutdownWrite();
    EXPECT_TRUE(bad.WaitClosed(5000));
    EXPECT_TRUE(x.log.WaitFor({k.logged})) << k.logged;
    // Another client is served all the while (a fresh one: the idle limit
    // is short).
    auto good = x.Client();
    ASSERT_EQ(LoginAs(*good, "pub").Result, 0);
    EXPECT_EQ(GetNew(*good, 1, kShenzhen).Total, 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return x.server->Stats().Open == 0; }));
  EXPECT_GE(x.server->Stats().Rejected, 6u);
  EXPECT_GE(x.server->Stats().TimedOut, 2u);
}

TEST(ExchangeHostile, AClientThatNeverReadsIsClosed) {
  Exchange x({"127.0.0.148"}, [](TExchangeServerOptions& o) { o.RequestTimeoutMs = 300; });
  {
    auto c = x.Client();
    ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
    for (int i = 1; i <= 25; ++i) ASSERT_GT(Publish(*c, Gbk("pub"), Offer(i) + std::string(400, 'x')), 0);
  }
  // A small receive buffer and a stream of page requests, none read.
  RawConnection r(x.Addr(0), x.server->Port(), 4096);
  r.Send(MPPacket(LoginRequest(Gbk("pub"), Gbk("pw-pub-1"))));
  TMPGetNew02Request page;
  page.Kind = 1;
  page.Region = kShenzhen;
  const std::string p = MPPacket(page);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += p;
  std::thread sender([&] { r.Send(many); });
  EXPECT_TRUE(x.log.WaitFor({"closed: response not taken within 300 ms"}, 10000));
  r.WaitClosed(10000);
  sender.join();
  EXPECT_EQ(x.server->Stats().TimedOut, 1u);
}

TEST(ExchangeLimits, ConnectionsBeyondTheLimitAreClosedAndTheProbeSaysFull) {
  Exchange x({"127.0.0.149"}, [](TExchangeServerOptions& o) { o.MaxConnections = 3; });
  // Logged-in clients: none of them makes room for a new connection.
  std::vector<std::unique_ptr<TTcpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(x.Client());
    ASSERT_EQ(LoginAs(*held.back(), "pub").Result, 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return x.server->Stats().Open == 3; }));
  RawConnection extra(x.Addr(0), x.server->Port());
  ASSERT_TRUE(extra.Connected());
  EXPECT_TRUE(extra.WaitClosed(5000));
  EXPECT_EQ(x.server->Stats().OverLimit, 1u);
  EXPECT_TRUE(x.log.WaitFor({"connection limit (3) reached"}));
  std::optional<std::string> a = Probe(x.Addr(0), x.server->ProbePort(), 3000);
  ASSERT_TRUE(a && a->size() == 47u);
  EXPECT_EQ((*a)[40], 0);
  // One goes: a new client is served again.
  held.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return x.server->Stats().Open == 2; }));
  EXPECT_EQ(LoginAs(*x.Client(), "pub").Result, 0);
  ASSERT_TRUE(WaitUntil([&] { return x.server->Stats().Open == 2; }));
  a = Probe(x.Addr(0), x.server->ProbePort(), 3000);
  ASSERT_TRUE(a && a->size() == 47u);
  EXPECT_NE((*a)[40], 0);
}

// Silent connections hold no thread and cannot lock real clients out: the
// slots are full of them, more keep coming, and a client's login and board
// page are still answered within a second.
TEST(ExchangeLimits, SilentConnectionsBeyondTheSlotsLockNobodyOut) {
  Exchange x({"127.0.0.147"}, [](TExchangeServerOptions& o) {
    o.MaxConnections = 64;
    o.FirstRequestTimeoutMs = 1000;
  });
  std::vector<std::unique_ptr<RawConnection>> silent;
  const auto fill = [&] {
    for (auto& s : silent)
      if (s->WaitClosed(1)) s = std::make_unique<RawConnection>(x.Addr(0), x.server->Port());
    while (silent.size() < 100)
      silent.push_back(std::make_unique<RawConnection>(x.Addr(0), x.server->Port()));
  };
  fill();
  ASSERT_TRUE(WaitUntil([&] { return x.server->Stats().Open == 64; }));
  EXPECT_LE(x.server->Stats().Workers, 8) << "a connection that sends nothing holds no thread";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    fill();
    auto c = x.Client(1000);  // the client gives up after a second
    ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
    EXPECT_EQ(GetNew(*c, 1, kShenzhen).Total, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // Left alone, the silent ones reach their first-request limit.
  EXPECT_TRUE(x.log.WaitFor({"closed: no request within 1000 ms"}));
  const TExchangeServer::TStats s = x.server->Stats();
  EXPECT_GE(s.Shed, 36u);  // the silent ones beyond the slots (later ones also reach their limit)
  EXPECT_GE(s.TimedOut, 1u);
  EXPECT_TRUE(x.log.Has({"connection limit (64) reached: closed", "silent connection(s) for new ones"}));
  EXPECT_LE(s.Open, 64);
}

// The first request must come whole within its limit; later ones have the
// request limit. A session is never shed, and one address has a cap.
TEST(ExchangeLimits, FirstRequestLimitSessionsKeptAndTheCapPerAddress) {
  Exchange x({"127.0.0.146"}, [](TExchangeServerOptions& o) { o.FirstRequestTimeoutMs = 300; });
  const std::string login = MPPacket(LoginRequest(Gbk("pub"), Gbk("pw-pub-1")));
  // Half a first request, then nothing: closed at the first-request limit.
  RawConnection half(x.Addr(0), x.server->Port(), 0, "127.0.0.61");
  half.Send(login.substr(0, 5));
  EXPECT_TRUE(half.WaitClosed(5000));
  EXPECT_TRUE(x.log.WaitFor({"closed: no complete first request within 300 ms"}));
  // A client that logged in keeps its connection past that limit.
  auto c = x.Client();
  ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(GetNew(*c, 1, kShenzhen).Total, 0);

  Exchange y({"127.0.0.145"}, [](TExchangeServerOptions& o) {
    o.MaxConnections = 4;
    o.MaxPerPeer = 3;
  });
  auto d = y.Client();
  ASSERT_EQ(LoginAs(*d, "pub").Result, 0);
  // Three silent ones from one address; a fourth from it takes the slot of
  // the oldest of them (see AtTheCapPerAddressItsOwnSilentConnectionMakesRoom).
  std::vector<std::unique_ptr<RawConnection>> same;
  for (int i = 0; i < 3; ++i)
    same.push_back(std::make_unique<RawConnection>(y.Addr(0), y.server->Port(), 0, "127.0.0.62"));
  ASSERT_TRUE(WaitUntil([&] { return y.server->Stats().Open == 4; }));
  RawConnection fourth(y.Addr(0), y.server->Port(), 0, "127.0.0.62");
  EXPECT_TRUE(same[0]->WaitClosed(5000));
  EXPECT_FALSE(fourth.WaitClosed(50));
  EXPECT_EQ(y.server->Stats().PeerLimited, 0u);
  EXPECT_EQ(y.server->Stats().Shed, 1u);
  EXPECT_TRUE(y.log.WaitFor({"127.0.0.62's cap (3) reached: closed 1 silent connection(s)"}));
  // The slots are full: a newcomer from another address takes the slot of a
  // silent one, never the session's.
  RawConnection other(y.Addr(0), y.server->Port(), 0, "127.0.0.63");
  ASSERT_TRUE(other.Send(login));
  EXPECT_EQ(other.Receive(1, 5000).size(), 1u) << "the login is answered";
  EXPECT_EQ(y.server->Stats().Shed, 2u);
  EXPECT_EQ(y.server->Stats().OverLimit, 0u);
  EXPECT_EQ(GetNew(*d, 1, kShenzhen).Total, 0);
}

// The slots are full: a newcomer takes the slot of the longest-silent
// connection, never of one that has sent a request, whether it was answered
// without a session, is still arriving or opened a session; and the probe
// says the server takes clients exactly while such a slot can be taken.
TEST(ExchangeLimits, OnlySilentConnectionsMakeRoomAndTheProbeSaysSo) {
  Exchange x({"127.0.0.149"}, [](TExchangeServerOptions& o) {
    o.MaxConnections = 4;
    o.FirstRequestTimeoutMs = 30000;
  });
  const uint16_t port = x.server->Port();
  const std::string login = MPPacket(LoginRequest(Gbk("pub"), Gbk("pw-pub-1")));
  const auto takes = [&] {
    const std::optional<std::string> a = Probe(x.Addr(0), x.server->ProbePort(), 3000);
    return a && a->size() == 47u && (*a)[40] != 0;
  };
  // Oldest first: a login refused (answered, no session), part of a login,
  // a session, and one that has sent nothing.
  RawConnection refused(x.Addr(0), port);
  ASSERT_TRUE(refused.Send(MPPacket(LoginRequest(Gbk("pub"), "wrong"))));
  ASSERT_FALSE(refused.Receive(1, 5000).empty());
  RawConnection partial(x.Addr(0), port);
  ASSERT_TRUE(partial.Send(login.substr(0, 5)));
  auto session = x.Client();
  ASSERT_EQ(LoginAs(*session, "pub").Result, 0);
  RawConnection silent(x.Addr(0), port);
  ASSERT_TRUE(WaitUntil([&] { return x.server->Stats().Open == 4; }));
  EXPECT_TRUE(takes()) << "a silent connection can make room";

  RawConnection newcomer(x.Addr(0), port);
  ASSERT_TRUE(newcomer.Send(login));
  EXPECT_FALSE(newcomer.Receive(1, 5000).empty()) << "the newcomer's login is answered";
  EXPECT_TRUE(silent.WaitClosed(5000));
  EXPECT_EQ(x.server->Stats().Shed, 1u);
  EXPECT_TRUE(x.log.WaitFor({"connection limit (4) reached: closed 1 silent connection(s)"}));

  // Nobody silent is left: the probe says full and the next one is closed.
  EXPECT_FALSE(takes());
  RawConnection late(x.Addr(0), port);
  EXPECT_TRUE(late.WaitClosed(5000));
  EXPECT_EQ(x.server->Stats().OverLimit, 1u);
  // The three that had spoken are all still served.
  ASSERT_TRUE(refused.Send(login));
  EXPECT_FALSE(refused.Receive(1, 5000).empty());
  ASSERT_TRUE(partial.Send(login.substr(5)));
  EXPECT_FALSE(partial.Receive(1, 5000).empty());
  EXPECT_EQ(GetNew(*session, 1, kShenzhen).Total, 0);
  EXPECT_EQ(x.server->Stats().Shed, 1u);
}

// At the cap per address, that address's own longest-silent connection
// makes room for its newcomer (a real client behind the gateway a flood
// comes from); another address's connection never does. With none silent
// the newcomer is closed at once, and the probe from that address says so.
TEST(ExchangeLimits, AtTheCapPerAddressItsOwnSilentConnectionMakesRoom) {
  Exchange x({"127.0.0.147"}, [](TExchangeServerOptions& o) {
    o.MaxPerPeer = 3;
    o.FirstRequestTimeoutMs = 30000;
  });
  const uint16_t port = x.server->Port();
  const std::string login = MPPacket(LoginRequest(Gbk("pub"), Gbk("pw-pub-1")));
  // The probes come from 127.0.0.1, so the capped address is that one.
  const auto takes = [&] {
    const std::optional<std::string> a = Probe(x.Addr(0), x.server->ProbePort(), 3000);
    return a && a->size() == 47u && (*a)[40] != 0;
  };
  RawConnection elsewhere(x.Addr(0), port, 0, "127.0.0.65");  // silent, from another address
  auto session = x.Client();
  ASSERT_EQ(LoginAs(*session, "pub").Result, 0);
  RawConnection silent1(x.Addr(0), port, 0, "127.0.0.1");
  RawConnection silent2(x.Addr(0), port, 0, "127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return x.server->Stats().Open == 4; }));
  EXPECT_TRUE(takes());

  std::vector<std::unique_ptr<RawConnection>> newcomers;
  for (RawConnection* gone : {&silent1, &silent2}) {
    newcomers.push_back(std::make_unique<RawConnection>(x.Addr(0), port, 0, "127.0.0.1"));
    ASSERT_TRUE(newcomers.back()->Send(login));
    EXPECT_FALSE(newcomers.back()->Receive(1, 5000).empty()) << "the newcomer's login is answered";
    EXPECT_TRUE(gone->WaitClosed(5000)) << "the address's longest-silent connection made room";
  }
  EXPECT_EQ(x.server->Stats().Shed, 2u);
  EXPECT_EQ(x.server->Stats().PeerLimited, 0u);

  // Three sessions from the address: the probe says full, a fourth is closed.
  EXPECT_FALSE(takes());
  RawConnection refused(x.Addr(0), port, 0, "127.0.0.1");
  EXPECT_TRUE(refused.WaitClosed(5000));
  EXPECT_EQ(x.server->Stats().PeerLimited, 1u);
  EXPECT_TRUE(x.log.WaitFor({"127.0.0.1 has 3 connections, the most one address may have"}));
  EXPECT_FALSE(elsewhere.WaitClosed(50)) << "another address's silent connection stays";
  EXPECT_EQ(GetNew(*session, 1, kShenzhen).Total, 0);
}

// ------------------------------------------------------------ live sessions

// A login marks (account, address) live until the lifetime has passed after
// its last request, whether or not its connection stays open; nothing else
// does (a refused login, another account's session, another address).
TEST(ExchangeSessions, LiveFromALoginUntilALifetimeAfterItsLastRequest) {
  std::atomic<int64_t> now{1000};
  Exchange x({"127.0.0.141"}, [&](TExchangeServerOptions& o) {
    o.SessionLifetimeMs = 60000;
    o.SessionClockMs = [&] { return now.load(); };
  });
  const std::string pub = Gbk("pub");
  const std::string here = "127.0.0.1";  // where the clients connect from
  EXPECT_FALSE(x.server->LiveSession(pub, here));
  {
    auto c = x.Client();
    EXPECT_EQ(Login(*c, pub, "wrong").Result, 2);
    EXPECT_EQ(LoginAs(*c, "suspended").Result, 7);
    EXPECT_EQ(Login(*c, "nobody", "x").Result, 1);
    EXPECT_EQ(GetNew(*c, 1, kShenzhen).Total, 0);  // no session: refused
    EXPECT_FALSE(x.server->LiveSession(pub, here));
    EXPECT_FALSE(x.server->LiveSession("nobody", here));
    EXPECT_FALSE(x.server->LiveSession(Gbk("suspended"), here));

    ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
    EXPECT_TRUE(x.server->LiveSession(pub, here));
    EXPECT_FALSE(x.server->LiveSession(pub, "127.0.0.2"));
    EXPECT_FALSE(x.server->LiveSession(Gbk("far"), here));
    now += 50000;
    EXPECT_EQ(GetNew(*c, 1, kShenzhen).Total, 0);  // a request of the session
    now += 50000;
    EXPECT_TRUE(x.server->LiveSession(pub, here)) << "live a lifetime after the last request";
  }
  // The connection is gone; the session lives on until its lifetime passed.
  now += 10000;
  EXPECT_TRUE(x.server->LiveSession(pub, here));
  now += 1;
  EXPECT_FALSE(x.server->LiveSession(pub, here));
  // A new login (a new connection, as the client makes) brings it back.
  auto c = x.Client();
  ASSERT_EQ(LoginAs(*c, "司机甲").Result, 0);
  EXPECT_TRUE(x.server->LiveSession(Gbk("司机甲"), here));
  EXPECT_FALSE(x.server->LiveSession(pub, here));
}

// The members of a farm may be processes of their own over one database
// file: a session one member serves is live on the others too (so the
// identity site of any member takes checks of an account logged in on
// another), until a lifetime after its last request, give or take the tenth
// of a lifetime a member waits before noting a request again.
TEST(ExchangeSessions, MembersOverOneFileSeeEachOthersSessions) {
  testsupport::TempDir dir("xsrv-members");
  std::atomic<int64_t> now{1000};
  const std::vector<std::string> farm = {"127.0.0.164", "127.0.0.165"};
  std::vector<std::unique_ptr<TExchangeStore>> stores;
  std::vector<std::unique_ptr<TExchangeServer>> members;
  for (const std::string& addr : farm) {
    TExchangeStoreOptions so;
    so.databasePath = dir.File("farm.db");
    so.farmAddresses = farm;
    stores.push_back(std::make_unique<TExchangeStore>(so));
    if (stores.size() == 1) AddAccounts(*stores[0]);
    TExchangeServerOptions o;
    o.Addresses = {addr};
    o.Port = o.ProbePort = o.ReportPort = 0;
    o.SessionLifetimeMs = 60000;
    o.SessionClockMs = [&] { return now.load(); };
    o.Log = [](std::string_view) {};
    members.push_back(std::make_unique<TExchangeServer>(*stores.back(), o));
    members.back()->Start();
  }
  TExchangeServer& other = *members[1];
  const std::string pub = Gbk("pub");
  const std::string here = "127.0.0.1";
  EXPECT_FALSE(other.LiveSession(pub, here));
  auto c = ClientOf({farm[0]}, members[0]->Port(), members[0]->ProbePort());
  EXPECT_EQ(Login(*c, pub, "wrong").Result, 2);
  EXPECT_FALSE(other.LiveSession(pub, here));
  ASSERT_EQ(LoginAs(*c, "pub").Result, 0);
  EXPECT_TRUE(members[0]->LiveSession(pub, here));
  EXPECT_TRUE(other.LiveSession(pub, here)) << "a login on another member";
  EXPECT_FALSE(other.LiveSession(pub, "127.0.0.2"));
  EXPECT_FALSE(other.LiveSession(Gbk("far"), here));
  now += 50000;
  EXPECT_EQ(GetNew(*c, 1, kShenzhen).Total, 0);  // a request of the session on the first member
  now += 50000;
  EXPECT_TRUE(other.LiveSession(pub, here)) << "live a lifetime after the last request";
  now += 10001;
  EXPECT_FALSE(other.LiveSession(pub, here));
  EXPECT_FALSE(members[0]->LiveSession(pub, here));
  for (auto& m : members) m->Stop();
}

TEST(ExchangeSessions, ExpiredEntriesAreDropped) {
  int64_t now = 0;
  TLiveSessions s(1000, [&] { return now; });
  for (int i = 0; i < 100; ++i) s.Touch("user" + std::to_string(i), "127.0.0.1");
  EXPECT_EQ(s.Size(), 100u);
  now = 1500;
  s.Touch("user0", "127.0.0.1");
  EXPECT_TRUE(s.Live("user0", "127.0.0.1"));
  EXPECT_FALSE(s.Live("user1", "127.0.0.1"));
  now = 2600;
  s.Touch("user2", "127.0.0.1");
  EXPECT_EQ(s.Size(), 1u);  // user0 expired too
}

// ------------------------------------------------------------ start, stop

TEST(ExchangeServer, StartRefusesBadAddressesAndTakenPorts) {
  TExchangeStore store{TExchangeStoreOptions()};
  struct Case {
    std::vector<std::string> addresses;
    const char* message;
  } const cases[] = {
      {{"10.1.2.3"}, "not a loopback address"},
      {{"0.0.0.0"}, "not a loopback address"},
      {{"127.0.0.130", "127.0.0.130"}, "address listed twice"},
      {{"127.0.0.300"}, "not an IPv4 address"},
      {{}, "no address"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    TExchangeServerOptions o;
    o.Addresses = k.addresses;
    o.Port = o.ProbePort = o.ReportPort = 0;
    o.Log = [](std::string_view) {};
    TExchangeServer s(store, o);
    try {
      s.Start();
      ADD_FAILURE() << "started";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(k.message), std::string::npos) << e.Message();
    }
  }
  // A port that another server holds: nothing stays bound.
  Exchange first({"127.0.0.130"});
  TExchangeServerOptions o;
  o.Addresses = {"127.0.0.130"};
  o.Port = first.server->Port();
  o.ProbePort = o.ReportPort = 0;
  o.Log = [](std::string_view) {};
  {
    TExchangeServer second(store, o);
    EXPECT_THROW(second.Start(), Exception);
  }
  o.Port = 0;
  o.ReportPort = first.server->ReportPort();
  TExchangeServer third(store, o);
  EXPECT_THROW(third.Start(), Exception);
  EXPECT_EQ(LoginAs(*first.Client(), "pub").Result, 0);
}

TEST(ExchangeServer, StopEndsEveryConnection) {
  auto x = std::make_unique<Exchange>(std::vector<std::string>{"127.0.0.130"});
  RawConnection idle(x->Addr(0), x->server->Port());
  RawConnection midRequest(x->Addr(0), x->server->Port());
  midRequest.Send(std::string("\x3E\x10\x03\x05\x00", 5));
  RawConnection waiting(x->Addr(0), x->server->ReportPort());
  x->server->ApplyFaultSwitches("delay=600000");
  RawConnection delayed(x->Addr(0), x->server->Port());
  delayed.Send(MPPacket(LoginRequest(Gbk("pub"), Gbk("pw-pub-1"))));
  ASSERT_TRUE(WaitUntil([&] { return x->server->Stats().Open == 4; }));
  x->server->Stop();
  EXPECT_EQ(x->server->Stats().Open, 0);
  for (RawConnection* r : {&idle, &midRequest, &waiting, &delayed}) EXPECT_TRUE(r->WaitClosed(2000));
  EXPECT_TRUE(x->log.Has({"stopped"}));
  x->server->Stop();  // twice is harmless
  x.reset();
}

}  // namespace
