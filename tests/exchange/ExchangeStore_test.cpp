/*
 * Drives the exchange store the way a client does and checks its answers. Each helper builds a
 * protocol request and saves it to its wire form. A fresh request of the catalogue's class is
 * loaded from that form and handed to the store with a session. The response is then read back
 * with a client reader. Stores run on a shared test clock that tests move to cross publishing
 * intervals and days. Most fixtures build an unseeded store with hand-made accounts, while the
 * board suite shares one demo-seeded store, and the member suite opens several stores on one
 * database file. A session keeps the login and the search of one connection, so a login on a
 * session comes before the requests that depend on it.
 */
#include "exchange/ExchangeStore.h"
#include "tests/exchange/ListItems.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "exchange/ExchangeDb.h"
#include "exchange/ExchangeSeed.h"
#include "protocol/uMsgEnvelope.h"
#include "protocol/uMsgItem.h"
#include "protocol/uMsgList.h"
#include "protocol/uMsgPackEx.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRClasses.h"
#include "zrbase/ZRStream.h"

namespace {

// The store compares names, passwords and contents as GBK bytes, so every UTF-8 literal passes
// through here first; for example, the account made by User("陈师傅", ...) must be logged into with
// Gbk("陈师傅").
std::string Gbk(const char* utf8) {
  return Utf8ToGbk(utf8);
}

// 2026-03-10 10:00:00 UTC: every store here runs on a clock the test moves.
constexpr int64_t kStartMs = 1773136800000;
// Adding this to the clock moves every store built on it into the next day, which gives each
// account a fresh daily allowance of telephone numbers.
constexpr int64_t kDayMs = 86400000;

// The scope rule for telephone numbers relies on these codes: a local account whose home is
// Shenzhen may open a Guangzhou number (same province in the comments) but not a Beijing one.
constexpr int32_t kGuangzhou = 40192;  // 广东
constexpr int32_t kShenzhen = 40197;   // 广东
constexpr int32_t kBeijing = 40443;    // 北京

// Held through a shared pointer so a test can move now after the store is built; each store reads
// it anew on every clock call.
struct TClock {
  int64_t now = kStartMs;
};

// An empty seed builds a store with no accounts or offers, so the tests add their own; "demo"
// fills it with the demo accounts and offers. A different seedValue gives different demo data, as
// DemoDataIsDeterministicForASeedValue checks through the data digest.
TExchangeStoreOptions Options(const std::shared_ptr<TClock>& clock, std::string seed = "",
                              uint32_t seedValue = 1) {
  TExchangeStoreOptions o;
  o.seed = std::move(seed);
  o.seedValue = seedValue;
  // The lambda holds its own copy of the shared pointer, so the clock lives as long as the store
  // that reads it.
  o.clockMs = [clock] { return clock->now; };
  return o;
}

// The password is built from the UTF-8 argument while the name is converted, so User("pub", ...)
// logs in as "pub" with "pw-pub". A right of -1 takes away publishing, interval is the least
// number of milliseconds between two accepted offers, and limit is the count of telephone numbers
// the account may open in a day.
TExchangeUser User(const char* name, int32_t scope, int32_t home, int32_t right = 0, int32_t interval = 0,
                   int32_t limit = 100) {
  TExchangeUser u;
  u.name = Gbk(name);
  u.password = "pw-" + std::string(name);
  // Login and publisher-detail tests read this value back as UserType 2.
  u.userType = 2;
  u.userScope = scope;
  u.region = home;
  u.publishRight = right;
  u.publishInterval = interval;
  u.telDailyLimit = limit;
  // Both numbers are derived so that tests can compare them with what the store hands out; with
  // home 40192, tel3 reads "138000040192".
  u.tel1 = "020-1000" + std::to_string(u.name.size());
  u.tel3 = "1380000" + std::to_string(home);
  u.company = Gbk("测试物流");
  return u;
}

// One exchange as the network carries it: the request goes through its wire
// form and the store's reader, the response through its wire form and the
// client's reader; the store must answer with the catalogue's response class.
template <class Resp>
std::unique_ptr<Resp> Exchange(TExchangeStore& store, TExchangeSession& session, const TMPRequest& request,
                               std::string* log = nullptr) {
  // Loading the catalogue's own request class from the saved bytes means the store sees only what
  // survives serialisation, as it would over the network.
  auto incoming = MPNewRequest(request.Command(), request.Version());
  EXPECT_NE(incoming, nullptr);
  incoming->LoadFromString(request.SaveToString());
  std::string text;
  // Besides the response, Handle writes one log line into text; some tests inspect it, for example
  // to check that it never shows a password.
  auto response = store.Handle(session, *incoming, text);
  EXPECT_NE(response, nullptr);
  auto expected = MPNewResponse(request.Command(), request.Version());
  // A store that answered with some other response class would not be read correctly by the
  // client, so the class is checked against the catalogue.
  EXPECT_EQ(typeid(*response), typeid(*expected));
  auto back = std::make_unique<Resp>();
  const std::string wire = response->SaveToString();
  TZRReadOnlyMemoryStream in(wire);
  back->LoadFromStream(in);
  // A read that stops short of the end shows that the writer put out a field the client's reader
  // never consumes.
  EXPECT_EQ(in.GetPosition(), static_cast<int64_t>(wire.size())) << "the response carries trailing bytes";
  // Copied only when the caller asked for it.
  if (log) *log = text;
  return back;
}

// A Result of 0 means success, and it also sets the session's userId and userName, which later
// requests on the same session rely on.
std::unique_ptr<TMPLogin03Response> Login(TExchangeStore& store, TExchangeSession& s, const std::string& name,
                                          const std::string& password) {
  TMPLogin03Request r;
  r.UserName = name;
  r.Password = password;
  r.Terminal = "test";
  r.ClientVersion = TMPLogin03Request::MakeClientVersion(100);
  return Exchange<TMPLogin03Response>(store, s, r);
}

// ASSERT inside a void helper only returns from the helper, so a failed login marks the test
// failed but the test body goes on.
void LoginAs(TExchangeStore& store, TExchangeSession& s, const TExchangeUser& u) {
  ASSERT_EQ(Login(store, s, u.name, u.password)->Result, 0);
}

// Returns the upload's Result: the new offer's position on its city board when accepted (the
// board's previous total plus one), and zero or less when refused. The content gets " (WM)"
// appended, which is why expected contents and search results elsewhere end that way. Every offer
// goes to Beijing.
int32_t Publish(TExchangeStore& store, TExchangeSession& s, int32_t city, int32_t category,
                const char* textUtf8, const std::string& tel = "020-12345678") {
  TMPUpload01Request r;
  r.Category = category;
  r.CityFrom = city;
  r.CityPut = city;
  r.CityTo = kBeijing;
  r.Content = Gbk(textUtf8) + " (WM)";
  r.Tel = tel;
  r.UserRegion = city;
  // The name comes from the session because the store refuses an upload that names another
  // account.
  r.UserName = s.userName;
  return Exchange<TMPUpload01Response>(store, s, r)->Result;
}

using xtest::Items;

// With knownTotal and newestKey left at 0, the answer is the top page of the board. Kind 1 lists
// both categories, so its total is the freight total plus the vehicle total.
std::unique_ptr<TMPGetNew02Response> GetNew(TExchangeStore& store, TExchangeSession& s, int32_t city,
                                            int32_t kind, int32_t knownTotal = 0, int64_t newestKey = 0) {
  TMPGetNew02Request r;
  r.Kind = kind;
  r.Region = city;
  r.KnownTotal = knownTotal;
  r.NewestKey = newestKey;
  return Exchange<TMPGetNew02Response>(store, s, r);
}

// Start counts positions from the oldest end of the board (1 is the oldest), and the answer runs
// from there towards older offers, newest first.
std::unique_ptr<TMPGetOld02Response> GetOld(TExchangeStore& store, TExchangeSession& s, int32_t city,
                                            int32_t kind, int32_t start, int32_t count) {
  TMPGetOld02Request r;
  r.Kind = kind;
  r.Region = city;
  r.Start = start;
  r.Count = count;
  return Exchange<TMPGetOld02Response>(store, s, r);
}

// The returned text is either the telephone number or a placeholder such as "$2". The publisher's
// name comes back in either case.
std::string TelOf(TExchangeStore& store, TExchangeSession& s, int64_t key, std::string* publisher = nullptr) {
  TMPGetMsgItemTel01Request r;
  r.Key = key;
  auto resp = Exchange<TMPGetMsgItemTel01Response>(store, s, r);
  if (publisher) *publisher = resp->GetPublisher();
  return resp->GetTel();
}

// ------------------------------------------------------------------ login

class ExchangeStoreLogin : public ::testing::Test {
 protected:
  // Of the farm addresses, the one a test session claims as its own and the one that cannot be
  // parsed are left out of the login answer. The three accounts cover success with a GBK password,
  // an expiry of 1.0 that makes the account read as expired at the test clock, and a refusal code
  // that is reported as the login result.
  ExchangeStoreLogin() {
    TExchangeStoreOptions o = Options(clock);
    o.farmAddresses = {"127.0.0.2", "127.0.0.3", "bad address", "127.0.0.4"};
    store = std::make_unique<TExchangeStore>(o);
    TExchangeUser u = User("陈师傅", 11, kGuangzhou, 0, 10000);
    u.password = Gbk("密码abc");
    u.tel2 = "020-2";
    u.tel4 = "net";
    store->AddUser(u);
    TExchangeUser expired = User("expired", 11, kGuangzhou);
    // With this expiry the account counts as expired under the test clock.
    expired.expires = 1.0;
    store->AddUser(expired);
    TExchangeUser suspended = User("suspended", 11, kGuangzhou);
    // A nonzero refusal is returned as the login Result itself, as the "suspended" case expects
    // with 7.
    suspended.loginRefusal = 7;
    store->AddUser(suspended);
  }
  std::shared_ptr<TClock> clock = std::make_shared<TClock>();
  std::unique_ptr<TExchangeStore> store;
};

TEST_F(ExchangeStoreLogin, ResultsByAccount) {
  struct Case {
    std::string name, password;
    int32_t result;
  } cases[] = {
      {Gbk("陈师傅"), Gbk("密码abc"), 0},
      {Gbk("陈师傅 "), Gbk("密码abc"), 1},  // names are compared as they come
      {"nobody", "x", 1},
      {Gbk("陈师傅"), Gbk("密码ABC"), 2},
      {Gbk("陈师傅"), "", 2},
      {"expired", "pw-expired", 1},  // an expired account reads as unknown
      {"expired", "wrong", 2},
      {"suspended", "pw-suspended", 7},  // reported with its number
  };
  // A fresh session for each case keeps a login from one case out of the next.
  for (const auto& c : cases) {
    TExchangeSession s;
    EXPECT_EQ(Login(*store, s, c.name, c.password)->Result, c.result) << GbkToUtf8(c.name);
    // A userId is set exactly when the login succeeds and stays 0 for every refusal.
    EXPECT_EQ(s.userId != 0, c.result == 0) << GbkToUtf8(c.name);
  }
}

TEST_F(ExchangeStoreLogin, SuccessCarriesTheSessionValuesAndTheOtherFarmAddresses) {
  TExchangeSession s;
  s.localAddress = "127.0.0.3";
  auto r = Login(*store, s, Gbk("陈师傅"), Gbk("密码abc"));
  ASSERT_EQ(r->Result, 0);
  EXPECT_EQ(s.userName, Gbk("陈师傅"));
  EXPECT_EQ(r->Region, kGuangzhou);
  EXPECT_EQ(r->UserScope, 11);
  EXPECT_EQ(r->UserType, 2);
  EXPECT_EQ(r->Tel2, "020-2");
  EXPECT_EQ(r->Tel4, "net");
  EXPECT_EQ(r->Company, Gbk("测试物流"));
  EXPECT_EQ(r->PublishRight, 0);
  EXPECT_EQ(r->PublishInterval, 10000);
  // EchoA is expected to carry the session's userId.
  EXPECT_EQ(r->EchoA, static_cast<int32_t>(s.userId));
  // The server's local date and time: within a day of the UTC reading.
  EXPECT_NEAR(r->ServerTime, kStartMs / 86400000.0 + 25569.0, 1.0);

  ASSERT_EQ(r->AreaServers.Count, 2);
  EXPECT_EQ(r->AreaServers.Items[0].Address, 0x7F000002u);
  EXPECT_EQ(r->AreaServers.Items[1].Address, 0x7F000004u);

  // Each login has its own EchoB.
  const int32_t echoB = r->EchoB;
  // Two logins on the same session must give different EchoB values.
  EXPECT_NE(Login(*store, s, Gbk("陈师傅"), Gbk("密码abc"))->EchoB, echoB);
}

// Of the twenty addresses, the member's own .1 is left out and the other nineteen are cut to
// sixteen, .2 through .17; because 17 is 0x11, the last one reads 0x7F000111.
TEST_F(ExchangeStoreLogin, AreaServerTableHoldsAtMostSixteenAddresses) {
  // A larger farm must not make the client's reader fail with "Overload".
  TExchangeStoreOptions o = Options(clock);
  for (int i = 1; i <= 20; ++i) o.farmAddresses.push_back("127.0.1." + std::to_string(i));
  TExchangeStore big(o);
  big.AddUser(User("u", 11, kGuangzhou));
  TExchangeSession s;
  s.localAddress = "127.0.1.1";
  auto r = Login(big, s, "u", "pw-u");
  ASSERT_EQ(r->AreaServers.Count, 16);
  EXPECT_EQ(r->AreaServers.Items[0].Address, 0x7F000102u);
  EXPECT_EQ(r->AreaServers.Items[15].Address, 0x7F000111u);
}

TEST_F(ExchangeStoreLogin, CredentialsInClearAreAccepted) {
  // Texts that are not enveloped arrive as they are: build the body by hand.
  TMemoryStream body;
  // The login body, field by field: name, password, terminal "t", then an int32 of 0, with no
  // envelope around the texts.
  TMsgEncoder::WriteStr(body, Gbk("陈师傅"));
  TMsgEncoder::WriteStr(body, Gbk("密码abc"));
  TMsgEncoder::WriteStr(body, "t");
  TMsgEncoder::WriteInt32(body, 0);
  // Command 0x10, version 3 is the login that the store answers with TMPLogin03Response, as the
  // cast below requires; any other class would make the cast throw std::bad_cast.
  auto request = MPNewRequest(0x10, 3);
  request->LoadFromString(body.View());
  TExchangeSession s;
  std::string log;
  auto response = store->Handle(s, *request, log);
  EXPECT_EQ(dynamic_cast<TMPLogin03Response&>(*response).Result, 0);
  // The log is searched for the password's UTF-8 form.
  EXPECT_EQ(log.find(GbkToUtf8(Gbk("密码abc"))), std::string::npos) << "the log line never shows a password";
}

// A refused login on a logged-in session drops the earlier login: userId goes back to 0, and the
// board then answers as it does to an unlogged session, with Reset set.
TEST_F(ExchangeStoreLogin, RefusedLoginEndsTheConnectionsSession) {
  TExchangeSession s;
  ASSERT_EQ(Login(*store, s, Gbk("陈师傅"), Gbk("密码abc"))->Result, 0);
  EXPECT_EQ(Login(*store, s, Gbk("陈师傅"), "bad")->Result, 2);
  EXPECT_EQ(s.userId, 0);
  EXPECT_TRUE(GetNew(*store, s, kGuangzhou, 1)->Reset);
}

TEST_F(ExchangeStoreLogin, DuplicateAccountNameIsRefused) {
  // AddUser throws when the account name already exists; "expired" was added by the fixture.
  EXPECT_THROW(store->AddUser(User("expired", 1, kGuangzhou)), Exception);
}

// ---------------------------------------------------------- board (seeded)

// One demo store for the board's paging tests; each test logs in afresh.
class ExchangeStoreBoard : public ::testing::Test {
 protected:
  // The demo store is built once for the whole suite, and its raw pointer is deleted in
  // TearDownTestSuite. The tests only read the boards, so sharing it keeps them independent of one
  // another.
  static void SetUpTestSuite() {
    clock_ = std::make_shared<TClock>();
    store_ = std::make_unique<TExchangeStore>(Options(clock_, "demo")).release();
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  // "viewer" is one of the demo accounts, and each test logs it into its own session.
  void SetUp() override { ASSERT_EQ(Login(*store_, s, "viewer", "view123")->Result, 0); }

  static inline std::shared_ptr<TClock> clock_;
  static inline TExchangeStore* store_ = nullptr;
  TExchangeSession s;
};

// The first page is the top twenty, and the i-th item sits at position total - i; for a total of
// 150, that is 150 down to 131. Every listed field must match the stored offer.
TEST_F(ExchangeStoreBoard, NewestPageIsTheTopOfTheBoardNewestFirst) {
  const int32_t total = store_->BoardTotal(kBeijing, 1);
  ASSERT_GT(total, 100);
  auto r = GetNew(*store_, s, kBeijing, 1);
  EXPECT_FALSE(r->Reset);
  EXPECT_EQ(r->Total, total);
  const auto items = Items(*r);
  // Twenty is the page size of a newest page; the demo Beijing board holds more than a hundred
  // offers, so a full page is expected.
  ASSERT_EQ(items.size(), 20u);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto offer = store_->FindOffer(items[i].GetKey());
    ASSERT_TRUE(offer) << i;
    EXPECT_EQ(offer->cityPosition, total - static_cast<int32_t>(i));
    EXPECT_EQ(items[i].Location, kBeijing);
    EXPECT_EQ(items[i].State, offer->state);
    EXPECT_EQ(items[i].Category, offer->category);
    EXPECT_EQ(items[i].GetContent(), offer->content);
    EXPECT_EQ(items[i].GetPublisher(), offer->publisher);
    EXPECT_EQ(items[i].PubTime, offer->pubTime);
  }
}

TEST_F(ExchangeStoreBoard, KnownTotalAndNewestKeyGiveOnlyWhatIsNew) {
  const int32_t total = store_->BoardTotal(kBeijing, 1);
  const auto top = Items(*GetNew(*store_, s, kBeijing, 1));
  ASSERT_FALSE(top.empty());

  // Nothing new: the total and no list.
  auto same = GetNew(*store_, s, kBeijing, 1, total, top[0].GetKey());
  EXPECT_FALSE(same->Reset);
  EXPECT_EQ(same->Total, total);
  EXPECT_TRUE(same->ListData.empty());

  // A board that holds up to the fifth message from the top gets four.
  const auto fifth = top[4];
  // The fifth item from the top sits at position total - 4. A client that holds the board up to it
  // lacks only the four above it, and they come back newest first, equal to top[0] through top[3].
  auto four = GetNew(*store_, s, kBeijing, 1, total - 4, fifth.GetKey());
  EXPECT_FALSE(four->Reset);
  const auto items = Items(*four);
  ASSERT_EQ(items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(items[i].GetKey(), top[i].GetKey());

  // Thirty behind: one full page, the newest twenty.
  auto old = GetOld(*store_, s, kBeijing, 1, total - 30, 1);
  const auto thirtyBack = Items(*old);
  ASSERT_EQ(thirtyBack.size(), 1u);
  auto page = GetNew(*store_, s, kBeijing, 1, total - 30, thirtyBack[0].GetKey());
  EXPECT_FALSE(page->Reset);
  // Thirty new offers are more than one page, so the client gets the newest twenty without a reset
  // and pages downward for the rest.
  EXPECT_EQ(Items(*page).size(), 20u);
}

// Each case breaks one part of the client's claim: its total, the board its key belongs to, the
// position of its key, or the key itself. Every mismatch yields Reset together with the full top
// page and the true total.
TEST_F(ExchangeStoreBoard, ResetWhenTheBoardNoLongerMatches) {
  const int32_t total = store_->BoardTotal(kBeijing, 1);
  const auto top = Items(*GetNew(*store_, s, kBeijing, 1));
  const auto other = Items(*GetNew(*store_, s, kGuangzhou, 1));
  ASSERT_FALSE(other.empty());
  struct Case {
    const char* what;
    int32_t known;
    int64_t key;
  } cases[] = {
      {"known total above the total", total + 5, top[0].GetKey()},
      {"newest key of another board", total, other[0].GetKey()},
      {"newest key at another position", total, top[1].GetKey()},
      {"unknown key", total, 0x7FFF'FFFF'0000'0001},
  };
  for (const auto& c : cases) {
    auto r = GetNew(*store_, s, kBeijing, 1, c.known, c.key);
    EXPECT_TRUE(r->Reset) << c.what;
    EXPECT_EQ(r->Total, total) << c.what;
    const auto items = Items(*r);
    ASSERT_EQ(items.size(), 20u) << c.what;
    EXPECT_EQ(items[0].GetKey(), top[0].GetKey()) << c.what;
  }
}

// Positions run from the oldest end. A page starting at 3 stops at 1, a count of zero or less
// gives an empty page without a reset, and a start outside 1..total resets the view. Every case
// reports the true total.
TEST_F(ExchangeStoreBoard, OlderPagesByPositionFromTheOldestEnd) {
  const int32_t total = store_->BoardTotal(kBeijing, 1);
  struct Case {
    int32_t start, count;
    std::vector<int32_t> positions;  // expected, newest first
    bool reset;
  } cases[] = {
      {57, 10, {57, 56, 55, 54, 53, 52, 51, 50, 49, 48}, false},
      {3, 10, {3, 2, 1}, false},
      {1, 1, {1}, false},
      {total, 2, {total, total - 1}, false},
      {10, 0, {}, false},
      {10, -5, {}, false},
      {total + 1, 10, {}, true},
      {0, 10, {}, true},
      {-3, 10, {}, true},
  };
  // The positions are read back through FindOffer, because the items themselves do not carry them.
  for (const auto& c : cases) {
    auto r = GetOld(*store_, s, kBeijing, 1, c.start, c.count);
    EXPECT_EQ(r->Reset, c.reset) << c.start << "/" << c.count;
    EXPECT_EQ(r->Total, total);
    std::vector<int32_t> positions;
    for (const auto& item : Items(*r)) positions.push_back(store_->FindOffer(item.GetKey())->cityPosition);
    EXPECT_EQ(positions, c.positions) << c.start << "/" << c.count;
  }
  // A huge count is served as a bounded page.
  EXPECT_EQ(Items(*GetOld(*store_, s, kBeijing, 1, total, 0x7FFFFFFF)).size(), 50u);
}

// Each category has its own position sequence. On the freight board the newest item is at
// categoryPosition equal to that board's total, and GetOld from 2 returns positions 2 and 1 of
// that category. An unknown kind (777) and an unknown city both give an empty board with total 0.
TEST_F(ExchangeStoreBoard, CategoryFilterKeepsItsOwnPositions) {
  const int32_t both = store_->BoardTotal(kBeijing, 1);
  const int32_t freight = store_->BoardTotal(kBeijing, mcFreight);
  const int32_t vehicle = store_->BoardTotal(kBeijing, mcVehicle);
  EXPECT_EQ(freight + vehicle, both);
  for (int32_t kind : {mcFreight, mcVehicle}) {
    auto r = GetNew(*store_, s, kBeijing, kind);
    EXPECT_EQ(r->Total, store_->BoardTotal(kBeijing, kind));
    const auto items = Items(*r);
    ASSERT_EQ(items.size(), 20u);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].Category, kind);
      EXPECT_EQ(store_->FindOffer(items[i].GetKey())->categoryPosition, r->Total - static_cast<int32_t>(i));
    }
    const auto oldest = Items(*GetOld(*store_, s, kBeijing, kind, 2, 10));
    ASSERT_EQ(oldest.size(), 2u);
    EXPECT_EQ(oldest[1].Category, kind);
    EXPECT_EQ(store_->FindOffer(oldest[1].GetKey())->categoryPosition, 1);
  }
  // Unknown filters and boards are empty lists.
  EXPECT_EQ(GetNew(*store_, s, kBeijing, 777)->Total, 0);
  EXPECT_EQ(GetNew(*store_, s, 12345, 1)->Total, 0);
}

TEST_F(ExchangeStoreBoard, ClosedAndDeletedOffersKeepTheirSlots) {
  std::map<int, int> states;
  const int32_t total = store_->BoardTotal(kBeijing, 1);
  // Each page of 50 covers positions start down to start-49, so stepping by 50 from the top visits
  // every slot once; with a total of 120 the pages are 120..71, 70..21 and 20..1.
  for (int32_t start = total; start > 0; start -= 50)
    for (const auto& item : Items(*GetOld(*store_, s, kBeijing, 1, start, 50))) ++states[item.State];
  // States are counted over every slot, so closed and deleted offers must still occupy a position
  // on the board.
  EXPECT_EQ(states[msOpen] + states[msClosed] + states[msDeleted], total);
  EXPECT_GT(states[msClosed], 0);
  EXPECT_GT(states[msDeleted], 0);
}

TEST_F(ExchangeStoreBoard, PageQueriesRunOnIndexes) {
  // In SQLite query plan text, a full table scan shows as SCAN and an index search shows USING, so
  // each board query must use an index.
  for (const auto& plan : store_->BoardQueryPlans()) {
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    EXPECT_NE(plan.find("USING"), std::string::npos) << plan;
  }
}

// --------------------------------------------------- telephone placeholders

class ExchangeStoreRules : public ::testing::Test {
 protected:
  // Five accounts are added to an unseeded store, and the publisher is logged in on ps for every
  // test. Offer publishes with the publisher's "tel1; tel3" text and returns the key at the top of
  // the combined board, which is the new offer only as long as nothing else is published in
  // between.
  ExchangeStoreRules() {
    TExchangeStoreOptions o = Options(clock);
    store = std::make_unique<TExchangeStore>(o);
    for (auto* u : {&publisher, &national, &local, &noPublish, &slow}) store->AddUser(*u);
    LoginAs(*store, ps, publisher);
  }
  // Publishes in a city and returns the new offer's key (the top of the board).
  int64_t Offer(int32_t city, const char* text = "广州有货, 求车", int32_t category = mcFreight) {
    // The telephone text is "tel1; tel3", so the number that tests expect back is this joined
    // string.
    EXPECT_GT(Publish(*store, ps, city, category, text, publisher.tel1 + "; " + publisher.tel3), 0);
    return Items(*GetNew(*store, ps, city, 1))[0].GetKey();
  }

  std::shared_ptr<TClock> clock = std::make_shared<TClock>();
  std::unique_ptr<TExchangeStore> store;
  TExchangeUser publisher = User("pub", 11, kGuangzhou);
  // "national" may open two numbers a day; "local" has scope 1, lives in Shenzhen and may open
  // five.
  TExchangeUser national = User("national", 11, kBeijing, 0, 0, 2);
  TExchangeUser local = User("local", 1, kShenzhen, 0, 0, 5);
  // A right of -1 takes away publishing, and the interval of 60000 ms lets "slow" publish only
  // once a minute.
  TExchangeUser noPublish = User("nopub", 11, kGuangzhou, -1);
  TExchangeUser slow = User("slow", 11, kGuangzhou, 0, 60000);
  TExchangeSession ps;
};

// Row is what the board shows in the telephone field, and tel is what the telephone request
// returns. "$1" marks a number that may be opened; "$2" marks one that the viewer's scope keeps
// closed, as for a local account looking at another province. The publisher sees its own number in
// both places. The publisher's name comes back in every case.
TEST_F(ExchangeStoreRules, TelephonePlaceholdersByScope) {
  const int64_t gz = Offer(kGuangzhou);
  const int64_t bj = Offer(kBeijing);
  const std::string number = publisher.tel1 + "; " + publisher.tel3;
  TExchangeSession ns, ls, nobody;
  LoginAs(*store, ns, national);
  LoginAs(*store, ls, local);
  struct Case {
    const char* who;
    TExchangeSession* s;
    int32_t city;
    int64_t key;
    std::string row;  // on the board
    std::string tel;  // from the telephone request
  } cases[] = {
      {"nationwide, other province", &ns, kBeijing, bj, "$1", number},
      {"local, own province", &ls, kGuangzhou, gz, "$1", number},
      {"local, other province", &ls, kBeijing, bj, "$2", "$2"},
      {"publisher, own offer", &ps, kBeijing, bj, number, number},
      {"nobody logged in", &nobody, kBeijing, bj, "", "$2"},
  };
  for (const auto& c : cases) {
    const auto items = Items(*GetNew(*store, *c.s, c.city, 1));
    // The board answer of an unlogged session is not compared, so an empty row skips that check.
    if (!c.row.empty()) {
      ASSERT_EQ(items.size(), 1u) << c.who;
      EXPECT_EQ(items[0].GetTel(), c.row) << c.who;
    }
    std::string who;
    EXPECT_EQ(TelOf(*store, *c.s, c.key, &who), c.tel) << c.who;
    EXPECT_EQ(who, publisher.name) << c.who;
  }
}

// A number that is handed out travels enveloped in both Tel and Publisher, while a placeholder
// travels as plain text. A key that names no offer gives an empty number and an empty publisher.
TEST_F(ExchangeStoreRules, TelephoneNumbersAreEnvelopedPlaceholdersAreNot) {
  const int64_t key = Offer(kBeijing);
  TExchangeSession ns, ls;
  LoginAs(*store, ns, national);
  LoginAs(*store, ls, local);
  TMPGetMsgItemTel01Request r;
  r.Key = key;
  auto number = Exchange<TMPGetMsgItemTel01Response>(*store, ns, r);
  EXPECT_TRUE(MsgEnvelope::IsEnveloped(number->Tel));
  EXPECT_TRUE(MsgEnvelope::IsEnveloped(number->Publisher));
  EXPECT_EQ(number->Key, key);
  EXPECT_EQ(Exchange<TMPGetMsgItemTel01Response>(*store, ls, r)->Tel, "$2");
  r.Key = 12345;
  auto missing = Exchange<TMPGetMsgItemTel01Response>(*store, ns, r);
  EXPECT_EQ(missing->GetTel(), "");
  EXPECT_EQ(missing->GetPublisher(), "");
}

// "national" may open two numbers a day. Opening the same offer again uses nothing more, the third
// distinct offer gets "$3", and offers already opened that day stay open.
TEST_F(ExchangeStoreRules, DailyLimitOfNumbers) {
  const int64_t a = Offer(kBeijing, "a"), b = Offer(kBeijing, "b"), c = Offer(kBeijing, "c");
  const std::string number = publisher.tel1 + "; " + publisher.tel3;
  TExchangeSession ns;
  LoginAs(*store, ns, national);  // two numbers a day
  EXPECT_EQ(TelOf(*store, ns, a), number);
  EXPECT_EQ(TelOf(*store, ns, a), number);  // the same offer again counts once
  EXPECT_EQ(TelOf(*store, ns, b), number);
  EXPECT_EQ(TelOf(*store, ns, c), "$3");
  EXPECT_EQ(TelOf(*store, ns, a), number);  // already opened today

  // The board marks what is left closed, and keeps the opened ones fetchable.
  std::map<int64_t, std::string> rows;
  // The board marks offers whose number was opened that day, or can still be opened, with "$1",
  // and the rest with "$3" once the allowance is spent.
  for (const auto& item : Items(*GetNew(*store, ns, kBeijing, 1))) rows[item.GetKey()] = item.GetTel();
  EXPECT_EQ(rows[a], "$1");
  EXPECT_EQ(rows[b], "$1");
  EXPECT_EQ(rows[c], "$3");

  clock->now += kDayMs;  // a new day, a new allowance
  // The top of the board is c, the last published. After a day it shows "$1" again, and its number
  // can be opened.
  EXPECT_EQ(Items(*GetNew(*store, ns, kBeijing, 1))[0].GetTel(), "$1");
  EXPECT_EQ(TelOf(*store, ns, c), number);
}

// --------------------------------------------------------------- publishing

TEST_F(ExchangeStoreRules, AcceptedOfferIsOneRowAtTheTopOfItsBoard) {
  // The returned position must equal the board total before publishing plus one, and the offer
  // count must rise by exactly one.
  const int32_t before = store->BoardTotal(kShenzhen, 1);
  const int64_t count = store->OfferCount();
  const int32_t result = Publish(*store, ps, kShenzhen, mcVehicle, "深圳->北京方向 有9.6米平板车, 求货");
  ASSERT_GT(result, 0);
  EXPECT_EQ(result, before + 1);
  EXPECT_EQ(store->OfferCount(), count + 1);
  auto page = GetNew(*store, ps, kShenzhen, 1);
  EXPECT_EQ(page->Total, before + 1);
  const auto items = Items(*page);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].GetContent(), Gbk("深圳->北京方向 有9.6米平板车, 求货 (WM)"));
  EXPECT_EQ(items[0].Category, mcVehicle);
  EXPECT_EQ(items[0].Location, kShenzhen);
  EXPECT_EQ(items[0].State, msOpen);
  EXPECT_EQ(items[0].GetPublisher(), publisher.name);
  const auto offer = store->FindOffer(items[0].GetKey());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->cityTo, kBeijing);
  // The stored telephone text is the one sent with the upload, which here is Publish's default.
  EXPECT_EQ(offer->tel, "020-12345678");
  // Published now, in the packed local time: the year field is 2026.
  EXPECT_EQ(items[0].PubTime >> 25, 2026u - 1980u);
  // The vehicle board has it at its own top as well.
  EXPECT_EQ(Items(*GetNew(*store, ps, kShenzhen, mcVehicle))[0].GetKey(), items[0].GetKey());
}

// Each refusal returns zero or less and stores nothing: no publishing right, no login, category 5,
// city 0, and an upload naming another account.
TEST_F(ExchangeStoreRules, PublishingRefusals) {
  TExchangeSession nps, ss, nobody;
  LoginAs(*store, nps, noPublish);
  LoginAs(*store, ss, slow);
  const int64_t count = store->OfferCount();
  EXPECT_LE(Publish(*store, nps, kGuangzhou, mcFreight, "x"), 0) << "no publishing right";
  EXPECT_LE(Publish(*store, nobody, kGuangzhou, mcFreight, "x"), 0) << "not logged in";
  EXPECT_LE(Publish(*store, ps, kGuangzhou, 5, "x"), 0) << "unknown category";
  EXPECT_LE(Publish(*store, ps, 0, mcFreight, "x"), 0) << "no board";
  {
    // A valid session that uploads under another account's name is refused.
    TMPUpload01Request r;  // another user's name
    r.Category = mcFreight;
    r.CityPut = kGuangzhou;
    r.Content = "x";
    r.UserName = national.name;
    EXPECT_LE(Exchange<TMPUpload01Response>(*store, ps, r)->Result, 0);
  }
  EXPECT_EQ(store->OfferCount(), count) << "refusals store nothing";

  // The interval of 60 s between two accepted offers.
  EXPECT_GT(Publish(*store, ss, kGuangzhou, mcFreight, "first"), 0);
  // 59999 ms after an accepted offer is too soon. One more millisecond makes exactly 60000, and
  // that is accepted.
  clock->now += 59999;
  EXPECT_LE(Publish(*store, ss, kGuangzhou, mcFreight, "too soon"), 0);
  clock->now += 1;
  EXPECT_GT(Publish(*store, ss, kGuangzhou, mcFreight, "second"), 0);
  // The interval holds across connections of the same account.
  TExchangeSession again;
  // A new connection of the same account is checked against that account's last accepted offer,
  // which was published at the same clock reading, so it is refused.
  LoginAs(*store, again, slow);
  EXPECT_LE(Publish(*store, again, kGuangzhou, mcFreight, "third"), 0);
  // Only "first" and "second" were accepted.
  EXPECT_EQ(store->OfferCount(), count + 2);
}

// Four threads each publish 40 offers into Shenzhen, which has no offers in this unseeded store,
// and read the board between uploads. Each thread writes only its own results vector, so the
// vectors need no lock.
TEST_F(ExchangeStoreRules, ConcurrentPublishersGetOneRowEachAndDistinctPositions) {
  // Connections run on threads of their own; the store serialises them.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<int32_t>> results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TExchangeSession s;
      LoginAs(*store, s, publisher);
      for (int i = 0; i < kEach; ++i) {
        results[t].push_back(Publish(*store, s, kShenzhen, i % 2 ? mcFreight : mcVehicle, "x"));
        GetNew(*store, s, kShenzhen, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int32_t> positions;
  for (const auto& r : results) positions.insert(r.begin(), r.end());
  EXPECT_EQ(positions.size(), static_cast<size_t>(kThreads * kEach));
  // 160 distinct positions whose least is 1 and greatest is 160 must be exactly 1..160, with no
  // gap or double.
  EXPECT_EQ(*positions.begin(), 1);
  EXPECT_EQ(*positions.rbegin(), kThreads * kEach);
  EXPECT_EQ(store->OfferCount(), kThreads * kEach);
  // Every upload must land on exactly one of the two category boards.
  EXPECT_EQ(store->BoardTotal(kShenzhen, mcFreight) + store->BoardTotal(kShenzhen, mcVehicle),
            kThreads * kEach);
}

// ------------------------------------------------------------ state change

TEST_F(ExchangeStoreRules, StateChangeOnlyByThePublisherWithAValidCheck) {
  // The request lambda builds a valid close request for the offer. Each refused case starts from
  // it and changes one thing, and after each the offer must still be open.
  const int64_t key = Offer(kGuangzhou);
  TExchangeSession ns, nobody;
  LoginAs(*store, ns, national);
  auto request = [&](const std::string& name) {
    TMPChgMIS01Request r;
    r.Key = key;
    r.Category = mcFreight;
    r.Location = kGuangzhou;
    r.Publisher = name;
    // The check is computed from the publisher name in the request, so a valid request needs the
    // name and its check to agree.
    r.Check = MPCheckText(name);
    r.NewState = msClosed;
    return r;
  };
  struct Case {
    const char* what;
    TExchangeSession* s;
    std::function<void(TMPChgMIS01Request&)> change;
  } refused[] = {
      {"wrong digest", &ps, [](auto& r) { r.Check[0] = r.Check[0] == 'A' ? 'B' : 'A'; }},
      {"digest of other shared texts", &ps,
       [&](auto& r) {
         // A check computed with other shared texts does not verify, even for the right name.
         r.Check = MPCheckText(r.Publisher, TMPSharedTexts{"OTHER", "!!"});
       }},
      {"not the publisher", &ns, [&](auto& r) { r = request(national.name); }},
      {"publisher's name on another login", &ns, [](auto&) {}},
      {"nobody logged in", &nobody, [](auto&) {}},
      {"unknown message", &ps, [](auto& r) { r.Key ^= 0x10000; }},
      {"no such state", &ps, [](auto& r) { r.NewState = 5; }},
      {"reopening", &ps, [](auto& r) { r.NewState = msOpen; }},
  };
  for (const auto& c : refused) {
    TMPChgMIS01Request r = request(publisher.name);
    c.change(r);
    EXPECT_NE(Exchange<TMPChgMIS01Response>(*store, *c.s, r)->Result, 0) << c.what;
    EXPECT_EQ(store->FindOffer(key)->state, msOpen) << c.what;
  }

  // The publisher closes, then deletes; later pages show the new state.
  EXPECT_EQ(Exchange<TMPChgMIS01Response>(*store, ps, request(publisher.name))->Result, 0);
  const int32_t position = store->FindOffer(key)->cityPosition;
  EXPECT_EQ(Items(*GetOld(*store, ns, kGuangzhou, 1, position, 1))[0].State, msClosed);
  TMPChgMIS01Request del = request(publisher.name);
  del.NewState = msDeleted;
  EXPECT_EQ(Exchange<TMPChgMIS01Response>(*store, ps, del)->Result, 0);
  EXPECT_EQ(Items(*GetNew(*store, ns, kGuangzhou, 1))[0].State, msDeleted);
  // A deleted message stays deleted.
  EXPECT_NE(Exchange<TMPChgMIS01Response>(*store, ps, request(publisher.name))->Result, 0);
  EXPECT_EQ(store->FindOffer(key)->state, msDeleted);
}

// ------------------------------------------------------- publisher details

TEST_F(ExchangeStoreRules, PublisherDetails) {
  // The site, real name, address, url and fourth number are set so that each field can be compared
  // in the answer.
  TExchangeUser vip = User("vip", 11, kShenzhen);
  vip.site = "<url><vip>http://vip.example/x</vip></url>";
  vip.realName = Gbk("褚红");
  vip.address = Gbk("深圳市");
  vip.url = "http://x.example";
  vip.tel4 = "net-4";
  store->AddUser(vip);

  TMPGetUserInfo01Request r;
  r.UserName = vip.name;
  r.Check = MPCheckText(vip.name);
  TExchangeSession nobody;
  // Without a login the details are refused, and Status is false.
  EXPECT_FALSE(Exchange<TMPGetUserInfo01Response>(*store, nobody, r)->Status);

  auto d = Exchange<TMPGetUserInfo01Response>(*store, ps, r);
  EXPECT_TRUE(d->Status);
  EXPECT_EQ(d->UserType, 2);
  EXPECT_EQ(d->UserScope, 11);
  EXPECT_EQ(d->Region, kShenzhen);
  EXPECT_EQ(d->Tel1, vip.tel1);
  EXPECT_EQ(d->Tel3, vip.tel3);
  EXPECT_EQ(d->Tel4, "net-4");
  EXPECT_EQ(d->RealName, vip.realName);
  EXPECT_EQ(d->Company, vip.company);
  EXPECT_EQ(d->Address, vip.address);
  EXPECT_EQ(d->Url, vip.url);
  EXPECT_EQ(d->Site, vip.site);

  // The texts travel enveloped: the clear company name is not on the wire.
  const std::string wire = TMPGetUserInfo01Response(*d).SaveToString();
  EXPECT_EQ(wire.find(vip.company), std::string::npos);

  // A check for another name is refused with no details filled in, and an unknown account is
  // refused as well.
  r.Check = MPCheckText("someone else");
  auto bad = Exchange<TMPGetUserInfo01Response>(*store, ps, r);
  EXPECT_FALSE(bad->Status);
  EXPECT_TRUE(bad->Tel1.empty());
  r.UserName = "ghost";
  r.Check = MPCheckText("ghost");
  EXPECT_FALSE(Exchange<TMPGetUserInfo01Response>(*store, ps, r)->Status);
}

// ------------------------------------------------------------------ search

class ExchangeStoreSearch : public ExchangeStoreRules {
 protected:
  // Five Guangzhou offers in both categories, plus one Shenzhen offer that a Guangzhou-only search
  // must not find. The searches run on "national" in session ns.
  ExchangeStoreSearch() {
    for (const auto& [text, kind] : std::vector<std::pair<const char*, int32_t>>{
             {"广州->北京 有钢材20吨, 求9.6米平板车2辆", mcFreight},
             {"广州有水果, 求冷藏车", mcFreight},
             {"广州->上海 有钢材5吨, 求高栏车", mcFreight},
             {"广州->北京方向 有9.6米平板车, 求货", mcVehicle},
             {"广州有配件, 求车", mcFreight},
         })
      Offer(kGuangzhou, text, kind);
    Offer(kShenzhen, "深圳->北京 有钢材, 求车");  // another city
    LoginAs(*store, ns, national);
  }
  // Regions are int32 city codes, four bytes each in native byte order. A region string of exactly
  // four bytes is replaced with Guangzhou; longer or shorter strings are sent as given. Keyword
  // lists are one keyword per line. A Result of 0 means the query was accepted.
  int32_t Set(TExchangeSession& s, int32_t kind, const char* all, const char* any,
              std::string regions = std::string("\x00\x00\x00\x00", 4)) {
    TMPSearchSetParam02Request r;
    r.Kind = kind;
    if (regions.size() == 4) std::memcpy(regions.data(), &kGuangzhou, 4);
    r.Regions = regions;
    r.AndKeys = Gbk(all);
    r.OrKeys = Gbk(any);
    return Exchange<TMPSearchSetParam02Response>(*store, s, r)->Result;
  }
  std::unique_ptr<TMPSearchGetNew01Response> New(TExchangeSession& s, int32_t known) {
    TMPSearchGetNew01Request r;
    r.KnownTotal = known;
    return Exchange<TMPSearchGetNew01Response>(*store, s, r);
  }
  std::unique_ptr<TMPSearchGetOld01Response> Old(TExchangeSession& s, int32_t start, int32_t count) {
    TMPSearchGetOld01Request r;
    r.Start = start;
    r.Count = count;
    return Exchange<TMPSearchGetOld01Response>(*store, s, r);
  }
  // Asks with a known total of 0, so the answer holds every current match up to a page, newest
  // first.
  std::vector<std::string> Found(TExchangeSession& s) {
    std::vector<std::string> texts;
    for (const auto& item : Items(*New(s, 0))) texts.push_back(GbkToUtf8(item.GetContent()));
    return texts;
  }
  TExchangeSession ns;
};

// AndKeys requires every line and OrKeys requires at least one, and both apply together with the
// category filter. Expected lists run newest first, so with two matches the later-published offer
// comes first.
TEST_F(ExchangeStoreSearch, AllOfAndAnyOfKeywords) {
  struct Case {
    int32_t kind;
    const char* all;
    const char* any;
    std::vector<std::string> found;  // newest first
  } cases[] = {
      {1, "钢材\r\n北京\r\n", "", {"广州->北京 有钢材20吨, 求9.6米平板车2辆 (WM)"}},
      {1, "", "水果\r\n高栏车\r\n", {"广州->上海 有钢材5吨, 求高栏车 (WM)", "广州有水果, 求冷藏车 (WM)"}},
      {1,
       "钢材\r\n",
       "上海\r\n北京\r\n",
       {"广州->上海 有钢材5吨, 求高栏车 (WM)", "广州->北京 有钢材20吨, 求9.6米平板车2辆 (WM)"}},
      {mcVehicle, "平板车\r\n", "", {"广州->北京方向 有9.6米平板车, 求货 (WM)"}},
      {mcFreight, " 配件 \n", "", {"广州有配件, 求车 (WM)"}},      // trimmed, a lone LF ends a line too
      {1, "(wm)\r\n冷藏\r\n", "", {"广州有水果, 求冷藏车 (WM)"}},  // Latin letters in either case
      {1, "钢材\r\n水果\r\n", "", {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Set(ns, c.kind, c.all, c.any), 0) << c.all << "|" << c.any;
    EXPECT_EQ(Found(ns), c.found) << c.all << "|" << c.any;
  }
}

// Each keyword must appear as one piece of the text. "abc" does not match "ab xbc", although each
// pair of its letters appears there, while "ABC" matches regardless of Latin case. "整车零担" appears
// in neither offer. The region holds eight bytes, so the helper keeps both cities.
TEST_F(ExchangeStoreSearch, AKeywordIsFoundWholeNotByItsPieces) {
  constexpr int32_t kShuozhou = 40000;
  Offer(kShuozhou, "ab xbc 整车");  // every pair of "abc", but not the word
  Offer(kShuozhou, "ABC 零担");
  // Two cities (the helper puts 广州 in place of any single one); 石家庄 has no offers.
  constexpr int32_t kShijiazhuang = 40001;
  std::string region(8, '\0');
  std::memcpy(region.data(), &kShuozhou, 4);
  std::memcpy(region.data() + 4, &kShijiazhuang, 4);
  struct Case {
    const char* all;
    const char* any;
    std::vector<std::string> found;  // newest first
  } cases[] = {
      {"abc\r\n", "", {"ABC 零担 (WM)"}},
      {"", "c\r\n整\r\n", {"ABC 零担 (WM)", "ab xbc 整车 (WM)"}},
      {"bc\r\n整车\r\n", "", {"ab xbc 整车 (WM)"}},
      {"", "整车零担\r\n", {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Set(ns, 1, c.all, c.any, region), 0);
    EXPECT_EQ(Found(ns), c.found) << c.all << "|" << c.any;
  }
}

TEST_F(ExchangeStoreSearch, ResultsPageLikeABoard) {
  // Every Guangzhou offer of the fixture holds "广州", so the search starts with five results.
  ASSERT_EQ(Set(ns, 1, "", "广州\r\n"), 0);
  auto first = New(ns, 0);
  EXPECT_FALSE(first->Reset);
  EXPECT_EQ(first->Total, 5);
  ASSERT_EQ(Items(*first).size(), 5u);

  Offer(kGuangzhou, "广州->武汉 有设备, 求车");  // a new match arrives
  Offer(kGuangzhou, "无关");                     // and one that does not match
  // Known 5 with a new total of 6 gives only the one new match; the offer without the keyword is
  // left out.
  auto next = New(ns, 5);
  EXPECT_FALSE(next->Reset);
  EXPECT_EQ(next->Total, 6);
  const auto added = Items(*next);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].GetContent(), Gbk("广州->武汉 有设备, 求车 (WM)"));
  EXPECT_TRUE(New(ns, 6)->ListData.empty());

  // Older results by position from the oldest end.
  const auto oldest = Items(*Old(ns, 2, 10));
  ASSERT_EQ(oldest.size(), 2u);
  EXPECT_EQ(oldest[1].GetContent(), Gbk("广州->北京 有钢材20吨, 求9.6米平板车2辆 (WM)"));
  EXPECT_EQ(oldest[0].GetContent(), Gbk("广州有水果, 求冷藏车 (WM)"));
  // The telephone placeholders follow the same rules as on the board.
  EXPECT_EQ(oldest[0].GetTel(), "$1");

  // A view that no longer matches is reset.
  auto stale = New(ns, 9);
  EXPECT_TRUE(stale->Reset);
  EXPECT_EQ(stale->Total, 6);
  EXPECT_EQ(Items(*stale).size(), 6u);
  EXPECT_TRUE(Old(ns, 7, 1)->Reset);
}

// The search belongs to the session, not to the account: a second login of "national" has no
// search, so its views reset with total 0.
TEST_F(ExchangeStoreSearch, ParametersBelongToTheConnection) {
  ASSERT_EQ(Set(ns, 1, "钢材\r\n", ""), 0);
  EXPECT_EQ(New(ns, 0)->Total, 2);
  // Another connection of the same user has no search: its view is reset.
  TExchangeSession other;
  LoginAs(*store, other, national);
  auto none = New(other, 2);
  EXPECT_TRUE(none->Reset);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(Old(other, 1, 1)->Reset);
  // Several cities in one query, and refusals.
  std::string two(8, '\0');
  std::memcpy(two.data(), &kGuangzhou, 4);
  std::memcpy(two.data() + 4, &kShenzhen, 4);
  // Two cities give three steel offers: two in Guangzhou and one in Shenzhen.
  ASSERT_EQ(Set(other, 1, "钢材\r\n", "", two), 0);
  EXPECT_EQ(New(other, 0)->Total, 3);
  // Three bytes cannot hold a whole city code. An empty region list and kind 42 are refused too,
  // and a refused query also drops the search the session had before.
  EXPECT_NE(Set(other, 1, "x", "", std::string(3, '\0')), 0) << "regions cut short";
  EXPECT_NE(Set(other, 1, "x", "", ""), 0) << "no region";
  EXPECT_NE(Set(other, 42, "x", ""), 0) << "unknown category";
  EXPECT_TRUE(New(other, 0)->Reset) << "a refused query leaves no search";
  TExchangeSession nobody;
  // Setting a search without a login is refused.
  EXPECT_NE(Set(nobody, 1, "x", ""), 0);
}

// ------------------------------------------ reports, network test, others

TEST_F(ExchangeStoreRules, UsageReportsAreStoredWithoutALogin) {
  // The report is accepted without a login and stored with the session's peer address and the
  // clock reading at receipt.
  TExchangeSession s;
  s.peerAddress = "127.0.0.9";
  TMPUserReport02Request r;
  // The screen value packs three numbers at bit offsets 20, 8 and 0.
  r.Screen = (320 << 20) + (240 << 8) + 16;
  r.Platform = "WinCE||40192:3";
  r.ClientBuild = 9000;
  r.EchoA = 5;
  r.UserName = Gbk("陈师傅");
  r.Terminal = "term";
  r.Region = kGuangzhou;
  r.Uptime = 600;
  r.ListRegion = kGuangzhou;
  r.UploadCount = 2;
  EXPECT_EQ(Exchange<TMPUserReport02Response>(*store, s, r)->Result, 0);
  r.Uptime = 780;
  Exchange<TMPUserReport02Response>(*store, s, r);

  const auto reports = store->UsageReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].peerAddress, "127.0.0.9");
  EXPECT_EQ(reports[0].receivedMs, kStartMs);
  // The first stored report must save to the same bytes as the request that was sent, with its
  // Uptime of 600.
  EXPECT_EQ(reports[0].report.SaveToString(), [&] {
    TMPUserReport02Request first = r;
    first.Uptime = 600;
    return first.SaveToString();
  }());
  // A second report from the same peer is stored as a separate entry, in arrival order.
  EXPECT_EQ(reports[1].report.Uptime, 780);
  EXPECT_EQ(reports[1].report.UserName, Gbk("陈师傅"));
}

TEST_F(ExchangeStoreRules, NetworkTestGetsACompleteResponse) {
  TExchangeSession s;
  TMPUpgrade01Request r;
  // The upgrade request is answered with Result 0 and a nonempty Text, so the client has a
  // complete answer.
  auto resp = Exchange<TMPUpgrade01Response>(*store, s, r);
  EXPECT_EQ(resp->Result, 0);
  EXPECT_FALSE(resp->Text.empty());
}

TEST_F(ExchangeStoreRules, EveryCommandWithoutALoginIsAnsweredOrRefused) {
  // Every command in the catalogue is sent in its default form on an unlogged session. Each must
  // be answered without throwing, with the catalogue's response class and a log line, and none may
  // store an offer.
  for (const auto& entry : MPCatalogue()) {
    TExchangeSession s;
    auto request = entry.NewRequest();
    std::string log;
    std::unique_ptr<TMPResponse> response;
    ASSERT_NO_THROW(response = store->Handle(s, *request, log)) << entry.RequestName;
    ASSERT_NE(response, nullptr) << entry.RequestName;
    EXPECT_EQ(typeid(*response), typeid(*entry.NewResponse())) << entry.RequestName;
    EXPECT_FALSE(log.empty()) << entry.RequestName;
  }
  EXPECT_EQ(store->OfferCount(), 0);
}

TEST_F(ExchangeStoreRules, RequestOutsideTheCatalogueRaises) {
  // Command 0x7F at version 1 is not in the catalogue, so Handle throws Exception instead of
  // answering.
  class TOther : public TMPRequestOf<0x7F, 1> {};
  TExchangeSession s;
  std::string log;
  EXPECT_THROW(store->Handle(s, TOther(), log), Exception);
}

// ---------------------------------------------------------------- the seed

TEST(ExchangeStoreSeed, DemoDataIsDeterministicForASeedValue) {
  // Two stores with seed value 1 must hold the same data, and a store with seed value 2 must hold
  // different data. An unknown seed name makes the constructor throw.
  auto clock = std::make_shared<TClock>();
  TExchangeStore a(Options(clock, "demo", 1)), b(Options(clock, "demo", 1)), c(Options(clock, "demo", 2));
  EXPECT_EQ(a.DataDigest(), b.DataDigest());
  EXPECT_NE(a.DataDigest(), c.DataDigest());
  EXPECT_EQ(a.OfferCount(), kExchangeDemoOfferCount);
  EXPECT_GE(a.UserCount(), 20);
  EXPECT_THROW(TExchangeStore(Options(clock, "nonsense")), Exception);
}

TEST(ExchangeStoreSeed, DemoOffersAreComposedLikeTheClientsAndSpreadOverTwoDays) {
  const int64_t now = kStartMs;
  const auto users = ExchangeDemoUsers();
  std::set<int32_t> cities;
  std::map<int32_t, int> states, categories;
  int64_t previous = 0;
  int count = 0;
  // Called with 7, the start time and a count of 5000, it streams offers to the callback in order
  // of time, each within two days before that time. Each offer uses a known city and a publisher
  // allowed to publish. Its content holds "有" and ", 求", and its GBK form matches its UTF-8 form.
  ExchangeDemoOffers(7, now, 5000, users, [&](const TExchangeSeedOffer& o) {
    ++count;
    cities.insert(o.city);
    ++states[o.state];
    ++categories[o.category];
    EXPECT_GE(o.timeMs, previous);
    EXPECT_GE(o.timeMs, now - 2 * kDayMs);
    EXPECT_LE(o.timeMs, now);
    previous = o.timeMs;
    EXPECT_NE(ExchangeFindCity(o.city), nullptr);
    EXPECT_GE(users[o.publisher].publishRight, 0);
    EXPECT_NE(o.contentUtf8.find("有"), std::string::npos) << o.contentUtf8;
    EXPECT_NE(o.contentUtf8.find(", 求"), std::string::npos) << o.contentUtf8;
    EXPECT_EQ(o.content, Utf8ToGbk(o.contentUtf8));
    // rfind with position 0 matches only at the start, so this tests that the publisher's tel1 is
    // a prefix of the offer's telephone text.
    EXPECT_EQ(o.tel.rfind(users[o.publisher].tel1, 0), 0u) << "the first number leads the telephone text";
    // A vehicle offer with a destination must show "方向 " in its content.
    if (o.cityTo != 0 && o.category == mcVehicle) {
      EXPECT_NE(o.contentUtf8.find("方向 "), std::string::npos) << o.contentUtf8;
    }
  });
  EXPECT_EQ(count, 5000);
  // The offers must spread over more than a hundred cities and cover every state and both
  // categories, with most of them open.
  EXPECT_GT(cities.size(), 100u);
  EXPECT_GT(states[msClosed], 0);
  EXPECT_GT(states[msDeleted], 0);
  EXPECT_GT(states[msOpen], 4000);
  EXPECT_GT(categories[mcFreight], 0);
  EXPECT_GT(categories[mcVehicle], 0);
}

TEST(ExchangeStoreSeed, DemoAccountsLogInAsDocumented) {
  // The table of exchange/README.md.
  struct Case {
    const char* name;
    const char* password;
    int32_t result;
  } cases[] = {
      {"demo", "demo123", 0},    {"zhangsan", "zs2024", 0},  {"lisi", "ls2024", 0},
      {"wangwu", "ww2024", 0},   {"zhaoliu", "zl2024", 0},   {"trial", "trial123", 0},
      {"viewer", "view123", 0},  {"local", "local123", 0},   {"fast", "fast123", 0},
      {"slow", "slow123", 0},    {"limit3", "limit123", 0},  {"vip1", "vip123", 0},
      {"vip2", "vip456", 0},     {"张师傅", "zsf888", 0},    {"李经理", "ljl888", 0},
      {"expired", "exp123", 1},  {"suspended", "sus123", 7}, {"logistics", "wl2024", 0},
      {"driver01", "drv123", 0}, {"nopub", "nopub123", 0},
  };
  auto clock = std::make_shared<TClock>();
  TExchangeStore store(Options(clock, "demo"));
  // The table lists every demo account, so the store's account count must equal its size.
  EXPECT_EQ(store.UserCount(), static_cast<int64_t>(std::size(cases)));
  for (const auto& c : cases) {
    TExchangeSession s;
    EXPECT_EQ(Login(store, s, Gbk(c.name), Gbk(c.password))->Result, c.result) << c.name;
    // A wrong password gives 2 for every account, including the expired and suspended ones, so the
    // password is checked before expiry and refusal.
    EXPECT_EQ(Login(store, s, Gbk(c.name), "wrong")->Result, 2) << c.name;
  }
}

// -------------------------------------------------------------- the file

TEST(ExchangeStoreFile, RoundTripThroughAFile) {
  // The process id keeps concurrent runs from sharing a directory, and any leftover from an
  // earlier run is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("exchange-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "exchange.db").string();
  auto clock = std::make_shared<TClock>();
  TExchangeStoreOptions o = Options(clock, "demo");
  o.databasePath = path;

  std::string digest;
  int64_t key = 0;
  {
    // The first store seeds the new file. The data digest is taken after one offer and one report
    // have been added through it.
    TExchangeStore store(o);
    TExchangeSession s;
    ASSERT_EQ(Login(store, s, "fast", "fast123")->Result, 0);
    ASSERT_GT(Publish(store, s, 40073, mcFreight, "杭州有电器, 求车"), 0);
    key = Items(*GetNew(store, s, 40073, 1))[0].GetKey();
    TMPUserReport02Request r;
    r.UserName = "fast";
    Exchange<TMPUserReport02Response>(store, s, r);
    digest = store.DataDigest();
  }
  {
    // Reopening a seeded file keeps its data and does not seed again.
    TExchangeStore store(o);
    // A second store on the same file must find the same data: the seeded offers plus the new one,
    // and the report.
    EXPECT_EQ(store.DataDigest(), digest);
    EXPECT_EQ(store.OfferCount(), kExchangeDemoOfferCount + 1);
    const auto offer = store.FindOffer(key);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->content, Gbk("杭州有电器, 求车 (WM)"));
    EXPECT_EQ(offer->publisher, "fast");
    ASSERT_EQ(store.UsageReports().size(), 1u);
    EXPECT_EQ(store.UsageReports()[0].report.UserName, "fast");
  }
  // Passwords are kept only as digests.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The seeded file holds far more than a few bytes, yet neither demo password appears in it as
  // text.
  EXPECT_GT(bytes.size(), 100000u);
  EXPECT_EQ(bytes.find("fast123"), std::string::npos);
  EXPECT_EQ(bytes.find("demo123"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// ------------------------------------------- one file, several members

// The members of a farm are processes of their own over one database file;
// here each member is a store of its own on that file (a connection of its
// own, as a process has), all on one clock.
class ExchangeStoreMembers : public ::testing::Test {
 protected:
  // Each call opens a new store with a connection of its own on the named file in the test's
  // directory, all on the fixture's clock.
  std::unique_ptr<TExchangeStore> Member(const std::string& seed = "demo",
                                         const std::string& file = "farm.db") const {
    TExchangeStoreOptions o = Options(clock, seed);
    o.databasePath = dir.File(file);
    return std::make_unique<TExchangeStore>(o);
  }
  // The search of one connection: every offer of Cities holding Keyword.
  static void SetSearch(TExchangeStore& store, TExchangeSession& s, const std::vector<int32_t>& cities,
                        const char* keyword) {
    TMPSearchSetParam02Request r;
    r.Kind = 1;
    r.Regions.resize(cities.size() * 4);
    for (size_t i = 0; i < cities.size(); ++i) std::memcpy(r.Regions.data() + i * 4, &cities[i], 4);
    r.AndKeys = Gbk(keyword);
    ASSERT_EQ(Exchange<TMPSearchSetParam02Response>(store, s, r)->Result, 0);
  }
  static std::unique_ptr<TMPSearchGetNew01Response> SearchNew(TExchangeStore& store, TExchangeSession& s,
                                                              int32_t known) {
    TMPSearchGetNew01Request r;
    r.KnownTotal = known;
    return Exchange<TMPSearchGetNew01Response>(store, s, r);
  }

  testsupport::TempDir dir{"exchange-members"};
  std::shared_ptr<TClock> clock = std::make_shared<TClock>();
};

TEST_F(ExchangeStoreMembers, MembersStartingTogetherSeedTheFileOnce) {
  // Members open a file at the same moment, each asked to seed: new files,
  // and one that members without the seed made before (its tables empty).
  // Whether members collide depends on timing, so there are a few rounds.
  for (const char* name : {"new.db", "made.db", "new2.db"}) {
    SCOPED_TRACE(name);
    // made.db is created once by an unseeded member before the round, so the seeding members meet
    // a file whose tables exist but are empty.
    if (std::string_view(name) == "made.db") Member("", name);
    constexpr int kMembers = 4;
    std::vector<std::unique_ptr<TExchangeStore>> members(kMembers);
    std::vector<std::string> errors(kMembers);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kMembers; ++i)
      threads.emplace_back([&, i] {
        // Each thread counts itself in and spins until all four are ready, so the four
        // constructors start as close together as the scheduler allows.
        ++ready;
        while (ready < kMembers) std::this_thread::yield();
        try {
          members[i] = Member("demo", name);
        } catch (const std::exception& e) {
          // The failure text is kept so that the assertion below can say why a member did not
          // open.
          errors[i] = e.what();
        }
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kMembers; ++i) {
      ASSERT_TRUE(members[i]) << "member " << i << ": " << errors[i];
      // Each member must see exactly one seeding's offers and accounts; a second seeding would
      // double the counts.
      EXPECT_EQ(members[i]->OfferCount(), kExchangeDemoOfferCount) << i;
      EXPECT_EQ(members[i]->UserCount(), static_cast<int64_t>(ExchangeDemoUsers().size())) << i;
    }
    const std::string digest = members[0]->DataDigest();
    // A member that joins later opens the seeded file as it is.
    EXPECT_EQ(Member("demo", name)->DataDigest(), digest);
    EXPECT_EQ(members[kMembers - 1]->DataDigest(), digest);
  }

  // The same collision made certain: another connection to the file begins
  // a write the moment the seeding member first reads its clock (when it
  // has found the file empty and is about to seed) and holds it a while.
  Member("", "writer.db");
  TExchangeDb writer(dir.File("writer.db"));
  // A busy timeout of 0 makes the writer's BEGIN IMMEDIATE fail at once when the member holds the
  // lock; that failure is caught below.
  sqlite3_busy_timeout(writer.Handle(), 0);
  std::thread release;
  TExchangeStoreOptions o = Options(clock, "demo");
  o.databasePath = dir.File("writer.db");
  // On the first clock call only (std::exchange returns true once), the writer takes a write lock,
  // and a thread commits it 300 ms later. The member must then wait for the lock or retry instead
  // of failing its seeding.
  o.clockMs = [&, first = true]() mutable {
    if (std::exchange(first, false)) {
      try {
        writer.Exec("BEGIN IMMEDIATE");  // refused at once while the member holds the lock
        release = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          writer.Exec("COMMIT");
        });
      } catch (const std::exception&) {
      }
    }
    return clock->now;
  };
  std::unique_ptr<TExchangeStore> member;
  EXPECT_NO_THROW(member = std::make_unique<TExchangeStore>(o));
  // The release thread uses writer by reference, so it is joined before the test checks the member
  // and before writer is destroyed.
  if (release.joinable()) release.join();
  if (member) {
    EXPECT_EQ(member->OfferCount(), kExchangeDemoOfferCount);
  }
}

TEST_F(ExchangeStoreMembers, WhatOneMemberWritesEveryOtherAnswers) {
  constexpr int32_t kHangzhou = 40073;
  // Both members open the same demo file, and each has its own sessions.
  auto a = Member(), b = Member();
  TExchangeSession pa, vb, lb;
  ASSERT_EQ(Login(*a, pa, "fast", "fast123")->Result, 0);
  ASSERT_EQ(Login(*b, vb, "viewer", "view123")->Result, 0);
  // B has served this board and this search before A publishes.
  const auto before = GetNew(*b, vb, kHangzhou, 1);
  const int32_t total = before->Total;
  const int64_t newest = Items(*before)[0].GetKey();
  SetSearch(*b, vb, {kHangzhou, kGuangzhou}, "电器新品");
  EXPECT_EQ(SearchNew(*b, vb, 0)->Total, 0);

  const int32_t position = Publish(*a, pa, kHangzhou, mcFreight, "杭州有电器新品, 求车");
  // The new offer sits one above the total that B reported.
  ASSERT_EQ(position, total + 1);

  // B's total, its newest page after what its viewer holds, and its search.
  EXPECT_EQ(b->BoardTotal(kHangzhou, 1), total + 1);
  // B's viewer holds the board up to the old newest key, so the answer is just the one new offer,
  // without a reset.
  const auto after = GetNew(*b, vb, kHangzhou, 1, total, newest);
  EXPECT_FALSE(after->Reset);
  EXPECT_EQ(after->Total, total + 1);
  const auto added = Items(*after);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].GetContent(), Gbk("杭州有电器新品, 求车 (WM)"));
  EXPECT_EQ(Items(*GetNew(*b, vb, kHangzhou, mcFreight))[0].GetKey(), added[0].GetKey());
  const auto found = SearchNew(*b, vb, 0);
  EXPECT_EQ(found->Total, 1);
  ASSERT_EQ(Items(*found).size(), 1u);
  EXPECT_EQ(Items(*found)[0].GetKey(), added[0].GetKey());

  // A closes it; B shows it closed.
  TMPChgMIS01Request close;
  close.Key = added[0].GetKey();
  close.NewState = msClosed;
  close.Publisher = "fast";
  // The check is computed for "fast", the publisher's name, as a state change requires.
  close.Check = MPCheckText("fast");
  ASSERT_EQ(Exchange<TMPChgMIS01Response>(*a, pa, close)->Result, 0);
  EXPECT_EQ(Items(*GetNew(*b, vb, kHangzhou, 1))[0].State, msClosed);

  // The day's allowance of numbers counts on every member: limit3 opens
  // three through A, and B has none left for a fourth.
  TExchangeSession la;
  ASSERT_EQ(Login(*a, la, "limit3", "limit123")->Result, 0);
  ASSERT_EQ(Login(*b, lb, "limit3", "limit123")->Result, 0);
  const auto page = Items(*GetNew(*a, la, kGuangzhou, 1));
  std::set<int64_t> opened;
  // Walks A's Guangzhou page and opens the first three offers marked "$1"; a text not starting
  // with "$" is a number rather than a placeholder.
  for (size_t i = 0; i < page.size() && opened.size() < 3; ++i)
    if (page[i].GetTel() == "$1") {
      EXPECT_NE(TelOf(*a, la, page[i].GetKey()).substr(0, 1), "$");
      opened.insert(page[i].GetKey());
    }
  ASSERT_EQ(opened.size(), 3u);
  int usedUp = 0;
  for (const auto& item : Items(*GetNew(*b, lb, kGuangzhou, 1))) {
    if (item.GetPublisher() == "limit3") continue;  // its own offers show its number
    // On B, the three opened through A still show "$1" and every other offer shows "$3", so the
    // day's count is shared through the file. The usedUp count shows that at least one was closed.
    EXPECT_EQ(item.GetTel(), opened.count(item.GetKey()) ? "$1" : "$3");
    usedUp += item.GetTel() == "$3";
  }
  EXPECT_GT(usedUp, 0);
}

TEST_F(ExchangeStoreMembers, ConcurrentPublishingThroughTwoMembersKeepsPositionsGapFree) {
  // Publishers on two members write into many cities at once while a third
  // member's search over those cities keeps collecting what is new: every
  // board's positions run 1..N with no gap or double, and the search lists
  // its results in the order they were published.
  auto a = Member(""), b = Member(""), c = Member("");
  a->AddUser(User("pub", 11, kGuangzhou));
  a->AddUser(User("reader", 11, kGuangzhou));
  std::vector<int32_t> cities;
  for (int32_t i = 0; i < 40; ++i) cities.push_back(40000 + i);
  constexpr int kEach = 200;
  std::atomic<bool> publishing{true};
  std::map<int32_t, std::vector<int32_t>> positions[2];  // city -> positions, per publisher
  std::vector<std::thread> publishers;
  for (int p = 0; p < 2; ++p)
    publishers.emplace_back([&, p] {
      TExchangeStore& member = p == 0 ? *a : *b;
      TExchangeSession s;
      LoginAs(member, s, User("pub", 11, kGuangzhou));
      // Each publisher runs its own linear congruential sequence from a fixed start, so the city
      // choices of a run are fixed, spread over the 40 cities by (r >> 16) % 40.
      uint32_t r = 12345u + static_cast<uint32_t>(p);
      for (int i = 0; i < kEach; ++i) {
        r = r * 1103515245u + 12345u;
        const int32_t city = cities[(r >> 16) % cities.size()];
        const int32_t pos = Publish(member, s, city, i % 3 ? mcFreight : mcVehicle, "共同 offer");
        // Each thread writes only its own map in positions, so the maps need no lock.
        positions[p][city].push_back(pos);
      }
    });
  TExchangeSession rs;
  LoginAs(*c, rs, User("reader", 11, kGuangzhou));
  SetSearch(*c, rs, cities, "共同");
  int32_t known = 0;
  std::vector<int64_t> ids;  // as the search handed them out, oldest first
  // What is new since Known, oldest first: the newest page, and older
  // pages below it when more than a page arrived meanwhile.
  const auto collect = [&] {
    const auto page = SearchNew(*c, rs, known);
    ASSERT_FALSE(page->Reset);
    const int32_t total = page->Total;
    std::vector<TMsgItem> items = Items(*page);  // newest first
    // Pages down until everything above known has been gathered. With known 30 and total 75, the
    // newest page gives 75..56, then pages from 55 and 45 of ten each, then one from 35 with a
    // count of 5, for 45 items.
    while (total - static_cast<int32_t>(items.size()) > known) {
      TMPSearchGetOld01Request r;
      r.Start = total - static_cast<int32_t>(items.size());
      // The count is capped at what is still missing, so a page never reaches into results the
      // reader already has.
      r.Count = std::min(10, r.Start - known);
      const auto older = Items(*Exchange<TMPSearchGetOld01Response>(*c, rs, r));
      ASSERT_FALSE(older.empty());
      items.insert(items.end(), older.begin(), older.end());
    }
    ASSERT_EQ(static_cast<int32_t>(items.size()), total - known);
    // Items are gathered newest first, so walking them in reverse appends each new AuxA oldest
    // first.
    for (auto it = items.rbegin(); it != items.rend(); ++it) ids.push_back(it->AuxA);
    // The next round asks only for what arrives after this total.
    known = total;
  };
  std::thread reader([&] {
    while (publishing) collect();
  });
  for (auto& t : publishers) t.join();
  publishing = false;
  reader.join();
  // A last round after publishing stops gathers whatever came in after the reader's final pass.
  collect();

  EXPECT_EQ(c->OfferCount(), 2 * kEach);
  int32_t sum = 0;
  for (const int32_t city : cities) {
    std::vector<int32_t> all = positions[0][city];
    all.insert(all.end(), positions[1][city].begin(), positions[1][city].end());
    // Sorting the positions from both publishers must give exactly 1..N for the city, and the
    // city's totals, as a whole and by category, must agree with N.
    std::sort(all.begin(), all.end());
    std::vector<int32_t> expected(all.size());
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(all, expected) << "city " << city;
    EXPECT_EQ(c->BoardTotal(city, 1), static_cast<int32_t>(all.size()));
    EXPECT_EQ(c->BoardTotal(city, mcFreight) + c->BoardTotal(city, mcVehicle), static_cast<int32_t>(all.size()));
    sum += static_cast<int32_t>(all.size());
  }
  EXPECT_EQ(sum, 2 * kEach);
  ASSERT_EQ(ids.size(), static_cast<size_t>(2 * kEach));
  // AuxA values gathered in search order must ascend, or the search listed its results out of
  // publishing order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "the search's results out of publishing order";
}

}  // namespace
