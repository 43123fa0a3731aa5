// The local exchange's identity look-up site with requests handed in as the
// HTTP server would: the digest checked with the site's tag, checks only for
// an account with a live session from the asking address, every outcome, the
// photograph only for the account that had the number matched, the licence
// answers and the charges.
#include "exchange/ExchangeIdCheck.h"

#include <gtest/gtest.h>

#include <set>

#include "zrbase/ZRSysUtils.h"
#include "zrnet/ZRHTTP.h"

namespace {

namespace W = IdCheckWire;

std::string Encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + name + "=" + URLEncode(value);
  return body;
}

THttpRequest Post(const char* path, const std::string& body, const std::string& peer = "127.0.0.5") {
  THttpRequest r;
  r.Method = "POST";
  r.Path = path;
  r.Target = path;
  r.Body = body;
  r.Peer = peer;
  return r;
}

THttpRequest Photo(const std::string& id, const std::string& user, const std::string& peer = "127.0.0.5") {
  THttpRequest r;
  r.Method = "GET";
  r.Path = W::kPhotoPath;
  r.Query = "id=" + id + (user.empty() ? "" : "&username=" + URLEncode(user));
  r.Target = r.Path + "?" + r.Query;
  r.Peer = peer;
  return r;
}

// The identity form as a client sends it, digest made with Tag.
std::string IdentityForm(const std::string& user, const std::string& id, const std::string& nameUtf8,
                         const std::string& tag = std::string(MsgConst::IdCheckTag)) {
  const std::string name = Utf8ToGbk(nameUtf8);
  return Encode({{"username", user},
                 {"Card_ID", id},
                 {"Card_Name", name},
                 {"CRC", IdCheckDigest(tag, user, id, name)}});
}

// The message server's live sessions as the site sees them: (account, address).
struct LiveSessions {
  std::set<std::pair<std::string, std::string>> live;
  TIdCheckSiteOptions Options(std::string tag = std::string(MsgConst::IdCheckTag)) {
    TIdCheckSiteOptions o;
    o.Tag = std::move(tag);
    o.LiveSession = [this](const std::string& user, const std::string& peer) {
      return live.count({user, peer}) > 0;
    };
    return o;
  }
};

TEST(ExchangeIdCheck, DemoPeopleAreValidNumbersWithPortraits) {
  int portraits = 0;
  for (const TIdCheckPerson& p : TIdCheckSite::People()) {
    if (p.Id.size() == 18) {
      EXPECT_EQ(IdCheckCharacter(p.Id.substr(0, 17)), p.Id[17]) << p.Id;
    }
    if (p.Photo.empty()) continue;
    ++portraits;
    // A baseline JPEG: start and end of image markers.
    ASSERT_GT(p.Photo.size(), 4u);
    EXPECT_EQ(p.Photo.substr(0, 3), "\xFF\xD8\xFF") << p.Id;
    EXPECT_EQ(p.Photo.substr(p.Photo.size() - 2), "\xFF\xD9") << p.Id;
  }
  EXPECT_EQ(portraits, 5);
}

TEST(ExchangeIdCheck, IdentityOutcomesAndCharges) {
  LiveSessions sessions{{{"demo", "127.0.0.5"}}};
  TIdCheckSite site(sessions.Options());
  const auto& people = TIdCheckSite::People();
  struct {
    std::string form;
    std::string reply;  // UTF-8
    int64_t charges;    // of "demo" afterwards
  } cases[] = {
      {IdentityForm("demo", people[0].Id, "王建国"), "OK\r\n03\r\n1", 1},
      {IdentityForm("demo", people[5].Id, "赵磊"), "OK\r\n03\r\n0", 2},            // no portrait on record
      {IdentityForm("demo", "44030519750721035x", "陈志强"), "OK\r\n03\r\n1", 3},  // x for X
      {IdentityForm("demo", people[1].Id, "王建国"), "OK\r\n02", 4},
      {IdentityForm("demo", "11010519491231002X", "张三"), "OK\r\n01", 4},  // not charged
      {IdentityForm("demo", people[0].Id, "王建国", "WRONG"), "ERR\r\n校验码错误", 4},
      {Encode({{"username", "demo"}, {"Card_ID", people[0].Id}}), "ERR\r\n参数不完整", 4},
      {"", "ERR\r\n参数不完整", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const THttpReply r = site.Handle(Post(W::kIdentityPath, c.form));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(GbkToUtf8(r.Body), c.reply);
    EXPECT_EQ(site.Charges("demo"), c.charges);
  }
  // A changed field breaks the digest.
  std::string tampered = IdentityForm("demo", people[0].Id, "王建国");
  tampered.replace(tampered.find("username=demo"), 13, "username=demp");
  EXPECT_EQ(GbkToUtf8(site.Handle(Post(W::kIdentityPath, tampered)).Body), "ERR\r\n校验码错误");
  EXPECT_EQ(site.Charges("demp"), 0);

  // Another tag on the site: the default one no longer fits.
  sessions.live.insert({"x", "127.0.0.5"});
  TIdCheckSite tagged(sessions.Options("ABCDE"));
  EXPECT_EQ(GbkToUtf8(tagged.Handle(Post(W::kIdentityPath, IdentityForm("x", people[0].Id, "王建国"))).Body),
            "ERR\r\n校验码错误");
  EXPECT_EQ(tagged.Handle(Post(W::kIdentityPath, IdentityForm("x", people[0].Id, "王建国", "ABCDE"))).Body,
            "OK\r\n03\r\n1");
  EXPECT_EQ(tagged.TotalCharges(), 1);
}

// The forms carry no password: a check is taken only for an account with a
// live session from the address that asks, and one refused charges nothing
// and tells nothing about the number.
TEST(ExchangeIdCheck, ChecksNeedALiveSessionFromTheSameAddress) {
  LiveSessions sessions{{{"demo", "127.0.0.5"}}};
  TIdCheckSite site(sessions.Options());
  TIdCheckSite alone;  // nobody tells it of sessions: it takes no check
  const TIdCheckPerson& p = TIdCheckSite::People()[0];
  const TIdCheckVehicle& v = TIdCheckSite::Vehicles()[0];
  const auto driver = [&](const std::string& user) {
    const std::string name = Utf8ToGbk("王建国");
    return Encode({{"username", user},
                   {"CRC", IdCheckDigest(MsgConst::IdCheckTag, user, "110000" + p.Id, name)},
                   {"diqu", "110000"},
                   {"hao", p.Id},
                   {"name", name}});
  };
  const auto car = [&](const std::string& user) {
    return Encode({{"username", user},
                   {"CRC", IdCheckDigest(MsgConst::IdCheckTag, user, "110000" + v.Plate, v.Engine + v.Frame)},
                   {"diqu", "110000"},
                   {"chepai", v.Plate},
                   {"fadong", v.Engine},
                   {"shibie", v.Frame},
                   {"carType", Utf8ToGbk("挂车")}});
  };
  struct {
    const char* what;
    TIdCheckSite* site;
    const char* path;
    std::string form;
    std::string peer;
  } refused[] = {
      {"an account that does not exist", &site, W::kIdentityPath, IdentityForm("ghost", p.Id, "王建国"),
       "127.0.0.5"},
      {"an unknown number", &site, W::kIdentityPath, IdentityForm("ghost", "11010519491231002X", "张三"),
       "127.0.0.5"},
      {"the account from another address", &site, W::kIdentityPath, IdentityForm("demo", p.Id, "王建国"),
       "127.0.0.6"},
      {"a site that knows no sessions", &alone, W::kIdentityPath, IdentityForm("demo", p.Id, "王建国"),
       "127.0.0.5"},
      {"driving licence", &site, W::kDriverPath, driver("ghost"), "127.0.0.5"},
      {"vehicle licence", &site, W::kCarPath, car("demo"), "127.0.0.6"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const THttpReply r = c.site->Handle(Post(c.path, c.form, c.peer));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(GbkToUtf8(r.Body), "ERR\r\n请先登录");
  }
  EXPECT_EQ(site.TotalCharges(), 0);
  EXPECT_EQ(alone.TotalCharges(), 0);
  EXPECT_EQ(site.Handle(Photo(p.Id, "ghost")).Status, 404);

  // The same forms with the session: taken and charged to it.
  EXPECT_EQ(site.Handle(Post(W::kIdentityPath, IdentityForm("demo", p.Id, "王建国"))).Body, "OK\r\n03\r\n1");
  EXPECT_EQ(GbkToUtf8(site.Handle(Post(W::kDriverPath, driver("demo"))).Body).rfind("OK\r\n", 0), 0u);
  EXPECT_EQ(GbkToUtf8(site.Handle(Post(W::kCarPath, car("demo"))).Body).rfind("OK\r\n", 0), 0u);
  EXPECT_EQ(site.Charges("demo"), 3);
  EXPECT_EQ(site.TotalCharges(), 3);
}

// The photograph goes to the account that had the number matched, asking
// with its name while its session is live from the asking address: two
// accounts behind one address do not see each other's.
TEST(ExchangeIdCheck, PhotographOnlyForTheAccountThatHadItMatched) {
  LiveSessions sessions{{{"demo", "127.0.0.5"}, {"lisi", "127.0.0.5"}}};
  TIdCheckSite site(sessions.Options());
  const TIdCheckPerson& p = TIdCheckSite::People()[2];
  EXPECT_EQ(site.Handle(Photo(p.Id, "demo")).Status, 404);                    // nobody asked yet
  site.Handle(Post(W::kIdentityPath, IdentityForm("demo", p.Id, "王建国")));  // a mismatch opens nothing
  EXPECT_EQ(site.Handle(Photo(p.Id, "demo")).Status, 404);
  site.Handle(Post(W::kIdentityPath, IdentityForm("demo", p.Id, "陈志强")));
  const THttpReply r = site.Handle(Photo(p.Id, "demo"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, p.Photo);
  EXPECT_EQ(site.Handle(Photo("44030519750721035x", "demo")).Body, p.Photo);
  struct {
    const char* what;
    THttpRequest request;
  } denied[] = {
      {"another account behind the same address", Photo(p.Id, "lisi")},
      {"no account named", Photo(p.Id, "")},
      {"the account from another address", Photo(p.Id, "demo", "127.0.0.6")},
      {"no number", Photo("", "demo")},
  };
  for (const auto& d : denied) EXPECT_EQ(site.Handle(d.request).Status, 404) << d.what;
  // The account's session ended: its grant no longer opens the portrait.
  sessions.live.erase({"demo", "127.0.0.5"});
  EXPECT_EQ(site.Handle(Photo(p.Id, "demo")).Status, 404);
  // The other account's own match opens it for that account.
  site.Handle(Post(W::kIdentityPath, IdentityForm("lisi", p.Id, "陈志强")));
  EXPECT_EQ(site.Handle(Photo(p.Id, "lisi")).Body, p.Photo);
}

TEST(ExchangeIdCheck, LicenceAnswers) {
  LiveSessions sessions{{{"demo", "127.0.0.5"}}};
  TIdCheckSite site(sessions.Options());
  const TIdCheckPerson& p = TIdCheckSite::People()[0];
  const std::string region = "110000";
  const auto driver = [&](const std::string& id, const std::string& nameUtf8, const std::string& tag) {
    const std::string name = Utf8ToGbk(nameUtf8);
    return GbkToUtf8(
        site.Handle(Post(W::kDriverPath, Encode({{"username", "demo"},
                                                 {"CRC", IdCheckDigest(tag, "demo", region + id, name)},
                                                 {"diqu", region},
                                                 {"hao", id},
                                                 {"name", name}})))
            .Body);
  };
  EXPECT_EQ(driver(p.Id, "王建国", std::string(MsgConst::IdCheckTag)),
            "OK\r\n驾驶证状态：正常\r\n准驾车型：A2\r\n发证地区：110000");
  EXPECT_EQ(driver(p.Id, "李四", std::string(MsgConst::IdCheckTag)), "无此驾驶证记录");
  EXPECT_EQ(driver(p.Id, "王建国", "WRONG"), "ERR\r\n校验码错误");

  const TIdCheckVehicle& v = TIdCheckSite::Vehicles()[0];
  const auto car = [&](const std::string& plate, const std::string& engine, const std::string& frame) {
    const std::string type = Utf8ToGbk("挂车");
    return GbkToUtf8(
        site.Handle(Post(W::kCarPath, Encode({{"username", "demo"},
                                              {"CRC", IdCheckDigest(std::string(MsgConst::IdCheckTag), "demo", region + plate,
                                                                    engine + frame)},
                                              {"diqu", region},
                                              {"chepai", plate},
                                              {"fadong", engine},
                                              {"shibie", frame},
                                              {"carType", type}})))
            .Body);
  };
  EXPECT_EQ(car(v.Plate, v.Engine, v.Frame), "OK\r\n车辆状态：正常\r\n车辆类型：挂车");
  EXPECT_EQ(car(v.Plate, v.Engine, "0000"), "无此车辆记录");
  EXPECT_EQ(site.Charges("demo"), 2);  // the two answers that found something
}

TEST(ExchangeIdCheck, FormDecoding) {
  const auto form = DecodeForm("a=1&b=%B0%A1+x&a=2&c&=v&d=%4&e=%zz");
  EXPECT_EQ(form.at("a"), "1");
  EXPECT_EQ(form.at("b"), "\xB0\xA1 x");
  EXPECT_EQ(form.at("c"), "");
  EXPECT_EQ(form.at(""), "v");
  EXPECT_EQ(form.at("d"), "%4");
  EXPECT_EQ(form.at("e"), "%zz");
}

}  // namespace
