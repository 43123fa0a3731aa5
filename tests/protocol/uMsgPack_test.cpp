/*
 * Tests the packet catalogue and the wire forms of its request and response classes. The catalogue
 * maps each command and version pair to factories for one request class and one response class. A
 * packet is a 3-byte header (0x3E, command, version) followed by the body that the object writes.
 * The tests check exact bytes for the small requests, the check-text digest, the limits of the
 * area-server table, and the enveloped text fields. A table of filled objects drives the
 * round-trip and truncation tests for every class. The helpers build little-endian wire pieces by
 * hand.
 */
#include "protocol/uMsgPack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/uMsgItem.h"
#include "protocol/uMsgList.h"
#include "protocol/uMsgPackEx.h"
#include "zrbase/ZRHash.h"
#include "zrbase/ZRStream.h"

namespace {

// Each int is truncated to one char, so the values are meant to be 0 to 255.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string Gbk(const char* utf8) { return Utf8ToGbk(utf8); }

// A read-only stream over bytes that it keeps (the stream reads in place).
struct BytesStream {
  // The members are built in declaration order, so bytes exists before s is pointed at it. Because
  // the stream reads in place, keeping both in one object ties the data's lifetime to the
  // stream's.
  explicit BytesStream(std::string b) : bytes(std::move(b)), s(bytes) {}
  std::string bytes;
  TZRReadOnlyMemoryStream s;
};

// Little-endian pieces for hand-built wire forms.
std::string I32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string I16(int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string I64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string F64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A 16-bit length, then the raw bytes. Str("") is 00 00, and Str("020-1") is 05 00 followed by the
// five characters.
std::string Str(std::string_view t) { return I16(static_cast<int16_t>(t.size())) + std::string(t); }

// A serialized message list of two items, as the exchange puts it in ListData.
std::string SampleListData() {
  TMsgItem a, b;
  a.PubTime = 0x5A2B3C4D;
  a.Serial = 7;
  a.AuxB = 0x1234;
  a.Category = 20004;
  a.Location = 4401;
  a.SetContent(Gbk("广州到北京 整车 求车"));
  a.SetTel("13800138000");
  a.SetPublisher(Gbk("王师傅"));
  // b starts as a copy of a and then differs in Serial, State and AuxD, so the two items are
  // distinct.
  b = a;
  b.Serial = 8;
  b.State = 1;
  b.AuxD = 99;
  TMsgList list;
  list.Add(&a);
  list.Add(&b);
  return list.SaveToString();
}

// One line per catalogue class: a factory for an object whose every field
// holds a distinct, non-default value.
struct ClassCase {
  const char* name;
  // filled gives an object to write. fresh gives a default object of the same class to read into.
  std::function<std::unique_ptr<TMsgBase>()> filled;
  std::function<std::unique_ptr<TMsgBase>()> fresh;
};

template <class T>
ClassCase Case(const char* name, std::function<void(T&)> fill) {
  // The fill function is captured by value, so each call of filled builds and fills a new object.
  return {name,
          [fill] {
            auto m = std::make_unique<T>();
            fill(*m);
            return std::unique_ptr<TMsgBase>(std::move(m));
          },
          [] { return std::unique_ptr<TMsgBase>(std::make_unique<T>()); }};
}

// The four list-response classes share this filler.
void FillList(TMPListResponse& m) {
  m.Reset = true;
  m.Total = 12345;
  m.ListData = SampleListData();
}

std::vector<ClassCase> AllClasses() {
  return {
      Case<TMPLogin03Request>("TMPLogin03Request",
                              [](auto& m) {
                                m.UserName = Gbk("张三");
                                m.Password = "s3cr3t!";
                                m.Terminal = "linux-x86_64/1";
                                m.ClientVersion = TMPLogin03Request::MakeClientVersion(9321);
                              }),
      Case<TMPLogin03Response>("TMPLogin03Response",
                               [](auto& m) {
                                 m.Result = 3;
                                 m.ServerTime = 46000.75;
                                 m.EchoA = -17;
                                 m.UserType = 2;
                                 m.UserScope = 11;
                                 m.Region = 4401;
                                 m.Date1 = 45000.5;
                                 m.Date2 = 45365.25;
                                 m.Tel1 = "020-12345678";
                                 m.Tel2 = "020-87654321";
                                 m.Tel3 = "13912345678";
                                 m.Tel4 = "net-4";
                                 m.PublishRight = -1;
                                 m.PublishInterval = 30000;
                                 m.Value3 = 77;
                                 m.Byte1 = 0xA5;
                                 m.Byte2 = 0x5A;
                                 m.RealName = Gbk("张三丰");
                                 m.NickName = "zs";
                                 m.Short1 = -2;
                                 m.Text1 = "t1";
                                 m.Company = Gbk("顺风物流");
                                 m.Address = Gbk("广州市天河区");
                                 m.Url = "http://example.invalid/";
                                 m.Site = "<url>x</url>";
                                 m.Value4 = 0x01020304;
                                 m.EchoB = 0x7FFFFFFF;
                                 m.Text2 = "t2";
                                 m.AreaServers.Add(0x0A010203, 5);
                                 m.AreaServers.Add(0x7F000002, -6);
                               }),
      Case<TMPGetNew02Request>("TMPGetNew02Request",
                               [](auto& m) {
                                 m.Kind = 20004;
                                 m.Region = 4401;
                                 m.KnownTotal = 321;
                                 m.NewestKey = 0x0102030405060708;
                                 m.Flag = true;
                               }),
      Case<TMPGetNew02Response>("TMPGetNew02Response", FillList),
      Case<TMPGetOld02Request>("TMPGetOld02Request",
                               [](auto& m) {
                                 m.Kind = 20003;
                                 m.Region = 1100;
                                 m.Start = 300;
                                 m.Count = 10;
                                 m.Flag = true;
                               }),
      Case<TMPGetOld02Response>("TMPGetOld02Response", FillList),
      Case<TMPSearchSetParam02Request>("TMPSearchSetParam02Request",
                                       [](auto& m) {
                                         m.Kind = 1;
                                         // Regions is a byte string. Here it holds one Int32
                                         // region, 4401.
                                         m.Regions = I32(4401);
                                         m.Reserved = 9;
                                         m.Options = 196609;
                                         m.OrKeys = Gbk("北京\r\n上海");
                                         m.AndKeys = Gbk("冷藏");
                                       }),
      Case<TMPSearchSetParam02Response>("TMPSearchSetParam02Response", [](auto& m) { m.Result = -4; }),
      Case<TMPSearchGetNew01Request>("TMPSearchGetNew01Request", [](auto& m) { m.KnownTotal = 42; }),
      Case<TMPSearchGetNew01Response>("TMPSearchGetNew01Response", FillList),
      Case<TMPSearchGetOld01Request>("TMPSearchGetOld01Request",
                                     [](auto& m) {
                                       m.Start = 31;
                                       m.Count = 10;
                                     }),
      Case<TMPSearchGetOld01Response>("TMPSearchGetOld01Response", FillList),
      Case<TMPGetUserInfo01Request>("TMPGetUserInfo01Request",
                                    [](auto& m) {
                                      m.UserName = Gbk("王师傅");
                                      // Check is derived from the name, as a real sender would set
                                      // it.
                                      m.Check = MPCheckText(m.UserName);
                                    }),
      Case<TMPGetUserInfo01Response>("TMPGetUserInfo01Response",
                                     [](auto& m) {
                                       m.Status = true;
                                       m.Value0 = 5;
                                       m.UserType = 2;
                                       m.UserScope = 11;
                                       m.Region = 4401;
                                       m.Tel1 = "1";
                                       m.Tel2 = "22";
                                       m.Tel3 = "333";
                                       m.Tel4 = "";
                                       m.Byte1 = 1;
                                       m.Byte2 = 2;
                                       m.RealName = Gbk("王五");
                                       m.NickName = "w5";
                                       m.Short1 = 300;
                                       m.Text1 = "text one";
                                       m.Company = Gbk("货运公司");
                                       m.Address = "addr";
                                       m.Url = "http://u.invalid";
                                       m.Site = "<url>http://s.invalid</url>";
                                       m.Value4 = -9;
                                       m.Text2 = "text two";
                                     }),
      Case<TMPGetMsgItemTel01Request>("TMPGetMsgItemTel01Request",
                                      [](auto& m) {
                                        m.Region = 4401;
                                        m.Position = 17;
                                        m.Key = -0x0102030405060708;
                                        m.Kind = 20003;
                                        m.Flag = true;
                                      }),
      Case<TMPGetMsgItemTel01Response>("TMPGetMsgItemTel01Response",
                                       [](auto& m) {
                                         m.Key = 0x1122334455667788;
                                         m.Tel = "$2";
                                         m.Publisher = Gbk("李四");
                                       }),
      Case<TMPChgMIS01Request>("TMPChgMIS01Request",
                               [](auto& m) {
                                 m.Key = 0x0A0B0C0D0E0F1011;
                                 m.Category = 20004;
                                 m.Location = 3101;
                                 m.Publisher = Gbk("李四");
                                 m.Check = MPCheckText(m.Publisher);
                                 m.NewState = 47;
                               }),
      Case<TMPChgMIS01Response>("TMPChgMIS01Response", [](auto& m) { m.Result = 1; }),
      Case<TMPUpload01Request>("TMPUpload01Request",
                               [](auto& m) {
                                 m.Category = 20004;
                                 m.CityFrom = 4401;
                                 m.CityPut = 4402;
                                 m.CityTo = 1100;
                                 m.Content = Gbk("广州到北京 10吨 (WM)");
                                 m.Tel = "13800138000";
                                 m.UserRegion = 4403;
                                 m.UserName = Gbk("张三");
                               }),
      Case<TMPUpload01Response>("TMPUpload01Response", [](auto& m) { m.Result = 8; }),
      Case<TMPUserReport02Request>("TMPUserReport02Request",
                                   [](auto& m) {
                                     // Packs three values at bit offsets 20, 8 and 0 without
                                     // overlap, since 640 < 2^12 and 16 < 2^8. The result is
                                     // 503316480 + 163840 + 16 = 503480336.
                                     m.Screen = (480 << 20) + (640 << 8) + 16;
                                     m.OsPlatform = 3;
                                     m.OsMajor = 6;
                                     m.OsMinor = 1;
                                     m.OsBuild = 2600;
                                     m.Platform = "WinCE||4401:12";
                                     m.Reserved = 1;
                                     m.ClientBuild = 9321;
                                     m.FirstRun = 45000;
                                     m.RunCount = 31;
                                     m.EchoA = 11;
                                     m.UserName = Gbk("张三");
                                     m.Terminal = "term";
                                     m.Region = 4401;
                                     m.EchoB = 12;
                                     m.Uptime = 3600;
                                     m.ListRegion = 4402;
                                     m.ListAge = 55;
                                     m.Note = "n";
                                     m.NoteAge = 2;
                                     m.UploadCount = 3;
                                     m.Reserved2 = 4;
                                     m.Text = "x";
                                   }),
      Case<TMPUserReport02Response>("TMPUserReport02Response", [](auto& m) { m.Result = 77; }),
      Case<TMPUpgrade01Request>("TMPUpgrade01Request",
                                [](auto& m) {
                                  m.Param1 = 1;
                                  m.Param2 = 2;
                                  m.Param3 = 3;
                                  m.Param4 = 4;
                                  m.Text = "probe";
                                  m.Param5 = 5;
                                  m.Param6 = 6;
                                  m.Param7 = 7;
                                  m.Param8 = 8;
                                }),
      Case<TMPUpgrade01Response>("TMPUpgrade01Response",
                                 [](auto& m) {
                                   m.Result = -1;
                                   m.Text = "1.2.3.4";
                                 }),
  };
}

// Counts catalogue responses by name suffix.
bool IsResponse(const std::string& name) { return name.ends_with("Response"); }

}  // namespace

// ---------------------------------------------------------------- catalogue

TEST(MPCatalogue, HoldsEveryCommandWithItsVersionAndClasses) {
  struct Row {
    int command, version;
    const char* request;
    bool safeToRepeat;  // sending it twice does what sending it once does
  };
  // The rows are in catalogue order. The loop compares them by index.
  const Row expected[] = {
      {0x10, 3, "TMPLogin03Request", true},         {0x21, 2, "TMPGetNew02Request", true},
      {0x22, 2, "TMPGetOld02Request", true},        {0x25, 2, "TMPSearchSetParam02Request", true},
      {0x26, 1, "TMPSearchGetNew01Request", true},  {0x27, 1, "TMPSearchGetOld01Request", true},
      {0x18, 1, "TMPGetUserInfo01Request", true},   {0x29, 1, "TMPGetMsgItemTel01Request", true},
      {0x2C, 1, "TMPChgMIS01Request", false},       {0x30, 2, "TMPUpload01Request", false},
      {0x50, 2, "TMPUserReport02Request", false},   {0x00, 1, "TMPUpgrade01Request", true},
  };
  auto cat = MPCatalogue();
  ASSERT_EQ(cat.size(), std::size(expected));
  for (size_t i = 0; i < cat.size(); ++i) {
    SCOPED_TRACE(expected[i].request);
    EXPECT_EQ(cat[i].Command, expected[i].command);
    EXPECT_EQ(cat[i].Version, expected[i].version);
    EXPECT_STREQ(cat[i].RequestName, expected[i].request);
    std::string resp = expected[i].request;
    // Replaces the trailing "Request" with "Response", so "TMPLogin03Request" becomes
    // "TMPLogin03Response".
    resp.replace(resp.size() - 7, 7, "Response");
    EXPECT_STREQ(cat[i].ResponseName, resp.c_str());
    auto req = MPNewRequest(cat[i].Command, cat[i].Version);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->Command(), expected[i].command);
    EXPECT_EQ(req->Version(), expected[i].version);
    EXPECT_EQ(cat[i].SafeToRepeat, expected[i].safeToRepeat);
    EXPECT_EQ(req->SafeToRepeat(), expected[i].safeToRepeat);
    EXPECT_NE(MPNewResponse(cat[i].Command, cat[i].Version), nullptr);
  }
  // Class-level codes agree with the objects'.
  static_assert(TMPLogin03Request::kCommand == 0x10 && TMPLogin03Request::kVersion == 3);
  static_assert(TMPUpload01Request::kCommand == 0x30 && TMPUpload01Request::kVersion == 2);
  static_assert(TMPUpgrade01Request::kCommand == 0x00 && TMPUpgrade01Request::kVersion == 1);
}

TEST(MPCatalogue, UnknownPairsGiveNoObject) {
  // A known command with a version that is not in the catalogue gets no object, the same as an
  // unknown command.
  EXPECT_EQ(MPNewRequest(0x21, 1), nullptr);  // known command, other version
  EXPECT_EQ(MPNewRequest(0x11, 3), nullptr);
  EXPECT_EQ(MPNewRequest(0xFF, 0xFF), nullptr);
  EXPECT_EQ(MPNewResponse(0x10, 2), nullptr);
}

TEST(MPCatalogue, FactoryMakesTheClassThatReadsThePacketBody) {
  TMPChgMIS01Request sent;
  sent.Key = 42;
  sent.Publisher = "pub";
  sent.Check = MPCheckText("pub");
  sent.NewState = 1;
  std::string packet = MPPacket(sent);
  TZRReadOnlyMemoryStream s(packet);
  // Reading the header leaves the stream at the start of the body, which is where the factory's
  // object starts reading.
  TMPPacketHeader h = MPReadPacketHeader(s);
  EXPECT_EQ(h.Command, 0x2C);
  EXPECT_EQ(h.Version, 1);
  auto req = MPNewRequest(h.Command, h.Version);
  ASSERT_NE(dynamic_cast<TMPChgMIS01Request*>(req.get()), nullptr);
  req->LoadFromStream(s);
  // The body is consumed exactly. Packing the read object again gives the same packet.
  EXPECT_EQ(s.GetPosition(), s.GetSize());
  EXPECT_EQ(MPPacket(*req), packet);
}

TEST(MPPacket, HeaderReaderRefusesABadMarkerAndAShortHeader) {
  // 0x3C is not the 0x3E marker, so this fails on the marker. The two-byte input below stops
  // before the version byte and gives the stream read error.
  BytesStream bad_(Bytes({0x3C, 0x21, 0x02}));
  TStream& bad = bad_.s;
  try {
    MPReadPacketHeader(bad);
    FAIL() << "no exception";
  } catch (const EMPBadPacket& e) {
    EXPECT_EQ(e.Message(), Gbk("无效的请求包标记"));
  }
  BytesStream shortHead_(Bytes({0x3E, 0x21}));
  TStream& shortHead = shortHead_.s;
  EXPECT_THROW(MPReadPacketHeader(shortHead), EReadError);
}

// ------------------------------------------------------------ exact layouts

TEST(MPPacket, GetNew02RequestMatchesTheGoldenBytes) {
  TMPGetNew02Request r;
  r.Kind = 1;
  r.Region = 0;
  r.KnownTotal = 0;
  r.NewestKey = 0;
  r.Flag = true;
  // 21 bytes: Kind (4), Region (4), KnownTotal (4), NewestKey (8) and Flag (1).
  const std::string body = Bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
  EXPECT_EQ(r.SaveToString(), body);
  EXPECT_EQ(r.SaveToString().size(), 21u);
  EXPECT_EQ(MPPacket(r), Bytes({0x3E, 0x21, 0x02}) + body);
}

TEST(MPPacket, SearchGetNew01RequestIsSevenBytes) {
  TMPSearchGetNew01Request r;
  r.KnownTotal = 0x01020304;
  // 3 header bytes, then KnownTotal as 04 03 02 01.
  EXPECT_EQ(MPPacket(r), Bytes({0x3E, 0x26, 0x01, 0x04, 0x03, 0x02, 0x01}));
}

TEST(MPPacket, FixedLayoutsOfTheSmallRequests) {
  struct Row {
    const char* name;
    std::function<std::string()> packet;
    std::string expected;
  };
  const Row rows[] = {
      {"GetOld02",
       [] {
         TMPGetOld02Request r;
         r.Kind = 20004;  // 0x4E24
         r.Region = 0x0A0B;
         r.Start = 300;
         r.Count = 10;
         return MPPacket(r);
       },
       Bytes({0x3E, 0x22, 0x02, 0x24, 0x4E, 0, 0, 0x0B, 0x0A, 0, 0, 0x2C, 0x01, 0, 0, 0x0A, 0, 0, 0, 0x01})},
      {"SearchGetOld01",
       [] {
         TMPSearchGetOld01Request r;
         r.Start = 31;
         r.Count = 10;
         return MPPacket(r);
       },
       Bytes({0x3E, 0x27, 0x01, 31, 0, 0, 0, 10, 0, 0, 0})},
      {"GetMsgItemTel01",
       [] {
         TMPGetMsgItemTel01Request r;
         r.Region = 1;
         r.Position = 2;
         r.Key = 0x0807060504030201;
         r.Kind = 3;
         r.Flag = false;
         return MPPacket(r);
       },
       Bytes({0x3E, 0x29, 0x01, 1, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 0, 0, 0, 0})},
      {"SearchSetParam02",
       [] {
         TMPSearchSetParam02Request r;
         r.Kind = 1;
         r.Regions = I32(4401);
         r.OrKeys = "a\r\nb";
         return MPPacket(r);
       },
       Bytes({0x3E, 0x25, 0x02, 1, 0, 0, 0, 4, 0, 0x31, 0x11, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x03, 0, 4, 0, 'a',
              '\r', '\n', 'b', 0, 0})},
      {"Upgrade01 (network test: all zero)",
       [] { return MPPacket(TMPUpgrade01Request()); },
       Bytes({0x3E, 0x00, 0x01}) + std::string(16, '\0') + Bytes({0, 0}) + std::string(16, '\0')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.packet(), row.expected);
  }
}

TEST(MPPacket, EnvelopedRequestFieldsCarryTheVersionOneHeader) {
  TMPLogin03Request r;  // empty texts: each EncStr is 02 00 EC 01
  r.ClientVersion = TMPLogin03Request::MakeClientVersion(0x1234);
  // MakeClientVersion puts 0x0204 in the high 16 bits of the build number. On the wire it appears
  // as 34 12 04 02.
  EXPECT_EQ(r.ClientVersion, 0x02041234);
  EXPECT_EQ(MPPacket(r), Bytes({0x3E, 0x10, 0x03, 2, 0, 0xEC, 0x01, 2, 0, 0xEC, 0x01, 2, 0, 0xEC, 0x01, 0x34,
                                0x12, 0x04, 0x02}));
  TMPLogin03Request withName;
  withName.UserName = "abc";
  std::string body = withName.SaveToString();
  ASSERT_GE(body.size(), 7u);
  // The length of 5 covers the EC 01 envelope header plus the three enveloped bytes. The enveloped
  // bytes are not the clear text.
  EXPECT_EQ(body.substr(0, 4), Bytes({5, 0, 0xEC, 0x01}));  // 3 bytes enveloped + 2 header bytes
  EXPECT_NE(body.substr(4, 3), "abc");
}

// --------------------------------------------------------------- Check text

TEST(MPCheckText, IsTheUpperCaseDigestOfPrefixNameAndSuffix) {
  TMPSharedTexts defaults;
  // The digest covers prefix + name + suffix, and all three are hashed as raw bytes. The result is
  // 32 upper-case hex digits.
  EXPECT_EQ(defaults.CheckPrefix.size(), 5u);
  EXPECT_EQ(defaults.CheckSuffix.size(), 2u);
  std::string check = MPCheckText("abc");
  ASSERT_EQ(check.size(), 32u);
  EXPECT_EQ(check.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(check, MD5HexOfText(defaults.CheckPrefix + "abc" + defaults.CheckSuffix));

  // The texts are parameters: empty ones leave the plain digest of the name
  // (RFC 1321 test suite value for "abc").
  EXPECT_EQ(MPCheckText("abc", TMPSharedTexts{"", ""}), "900150983CD24FB0D6963F7D28E17F72");
  // Non-default shared texts give a different digest for the same name.
  TMPSharedTexts other{"HELLO", "\r\n"};
  EXPECT_EQ(MPCheckText("abc", other), MD5HexOfText("HELLOabc\r\n"));
  EXPECT_NE(MPCheckText("abc", other), check);
  // GBK names are hashed as their bytes.
  EXPECT_EQ(MPCheckText(Gbk("王师傅")), MD5HexOfText(defaults.CheckPrefix + Gbk("王师傅") + defaults.CheckSuffix));
}

// ------------------------------------------------------------- area servers

namespace {

// The fixed part of a login response (up to the area-server table) with
// every text empty and the reserved UInt16 set to Reserved.
std::string LoginFixedPart(uint16_t reserved = 0) {
  // In order: Result, ServerTime 46000.5, three Int32 values, Region 4401 and two dates. Then come
  // four empty texts, three Int32 values (the second is 30000), Byte1 7 and Byte2 8, the reserved
  // word, two texts, Short1, five texts, Value4, EchoB 99 and the last text.
  std::string s = I32(0) + F64(46000.5) + I32(1) + I32(2) + I32(11) + I32(4401) + F64(0) + F64(0);
  for (int i = 0; i < 4; ++i) s += Str("");
  s += I32(0) + I32(30000) + I32(0) + Bytes({7, 8}) + I16(static_cast<int16_t>(reserved));
  s += Str("") + Str("") + I16(0);
  for (int i = 0; i < 5; ++i) s += Str("");
  s += I32(0) + I32(99) + Str("");
  return s;
}

}  // namespace

TEST(TAreaServers_32, LoginResponseWithNoServersReadsExactlyItsFields) {
  // A zero server count ends the message. The trailing bytes after it must be left unread.
  std::string wire = LoginFixedPart() + I32(0);
  BytesStream s_(wire + "trailing");
  TStream& s = s_.s;
  TMPLogin03Response r;
  r.LoadFromStream(s);
  // The reader stops right after the count and does not touch "trailing".
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(wire.size()));
  EXPECT_EQ(r.AreaServers.Count, 0);
  EXPECT_EQ(r.ServerTime, 46000.5);
  EXPECT_EQ(r.UserScope, 11);
  EXPECT_EQ(r.Byte1, 7);
  EXPECT_EQ(r.Byte2, 8);
  EXPECT_EQ(r.EchoB, 99);
  EXPECT_EQ(r.SaveToString(), wire);
}

TEST(TAreaServers_32, EntriesCarryTheAddressMostSignificantOctetFirst) {
  TMPLogin03Response r;
  // Each entry is 8 bytes: an Int32 Reserved, then four address bytes. The bytes 03 02 01 0A read
  // as 0x0A010203.
  r.LoadFromString(LoginFixedPart() + I32(2) + I32(-1) + Bytes({0x03, 0x02, 0x01, 0x0A}) + I32(0) +
                   Bytes({0x02, 0x00, 0x00, 0x7F}));
  ASSERT_EQ(r.AreaServers.Count, 2);
  EXPECT_EQ(r.AreaServers.Items[0].Reserved, -1);
  EXPECT_EQ(r.AreaServers.Items[0].Address, 0x0A010203u);  // 10.1.2.3
  EXPECT_EQ(r.AreaServers.Items[1].Address, 0x7F000002u);  // 127.0.0.2
}

TEST(TAreaServers_32, CountsAboveSixteenFailWithOverloadBeforeReadingEntries) {
  // No entries follow the count. Raising EOverload instead of EReadError shows that the count is
  // checked before any entry is read.
  for (int32_t n : {17, 1000, 0x7FFFFFFF}) {
    SCOPED_TRACE(n);
    TMPLogin03Response r;
    try {
      r.LoadFromString(LoginFixedPart() + I32(n));  // no entries follow
      FAIL() << "no exception";
    } catch (const TAreaServers_32::EOverload& e) {
      EXPECT_EQ(e.Message(), "Overload");
    }
  }
  // A table claiming 2^31 - 1 entries in a 30-byte input never reaches the entries.
  TAreaServers_32 t;
  // 4 count bytes plus 26 filler bytes make 30 bytes in all, far fewer than the entries would
  // need.
  BytesStream s_(I32(0x7FFFFFFF) + std::string(26, '\1'));
  TStream& s = s_.s;
  EXPECT_THROW(t.LoadFromStream(s), TAreaServers_32::EOverload);
}

TEST(TAreaServers_32, SixteenEntriesFitAndNegativeCountsCarryNone) {
  TAreaServers_32 full;
  // Sixteen entries are accepted. The seventeenth Add raises EOverload.
  for (int i = 0; i < 16; ++i) full.Add(0x7F000001 + i, i);
  EXPECT_THROW(full.Add(1), TAreaServers_32::EOverload);
  TMemoryStream m;
  full.SaveToStream(m);
  // 4 count bytes + 16 entries × 8 bytes = 132 bytes.
  EXPECT_EQ(m.GetSize(), 4 + 16 * 8);
  m.SetPosition(0);
  TAreaServers_32 back;
  back.LoadFromStream(m);
  EXPECT_EQ(back, full);

  TAreaServers_32 neg;
  BytesStream s_(I32(-5));
  TStream& s = s_.s;
  neg.LoadFromStream(s);
  // A negative count reads no entries and is written back unchanged.
  EXPECT_EQ(neg.Count, -5);  // kept as it came, no entries
  TMemoryStream out;
  neg.SaveToStream(out);
  EXPECT_EQ(out.ToString(), I32(-5));

  TAreaServers_32 over;
  // Saving checks the limit too, so a count of 17 is refused on the way out.
  over.Count = 17;
  TMemoryStream o2;
  EXPECT_THROW(over.SaveToStream(o2), TAreaServers_32::EOverload);
}

TEST(TAreaServers_32, ShortTableRaisesTheStreamReadError) {
  TAreaServers_32 t;
  // Sixteen entries need 128 bytes but only 127 follow. The count is allowed, so the short data
  // gives EReadError, not EOverload.
  BytesStream s_(I32(16) + std::string(8 * 15 + 7, '\0'));
  TStream& s = s_.s;
  EXPECT_THROW(t.LoadFromStream(s), EReadError);
}

// ---------------------------------------------------- reserved and envelopes

TEST(TMPLogin03Response, ReservedWordIsReadAndIgnoredButNeverSkipped) {
  TMPLogin03Response withValue;
  withValue.LoadFromString(LoginFixedPart(0xBEEF) + I32(0));
  // Any value of the reserved word is read past, and the word is always written as zero.
  EXPECT_EQ(withValue.SaveToString(), LoginFixedPart(0) + I32(0));  // written as 0

  // A response that leaves the word out is misread from there on.
  std::string fixed = LoginFixedPart();
  // The offset of the reserved word: 4+8+4+4+4+4+8+8 = 44, plus four empty texts (8) = 52, plus
  // three Int32 values (12) = 64, plus Byte1 and Byte2 (2) = 66.
  size_t at = 4 + 8 + 4 + 4 + 4 + 4 + 8 + 8 + 4 * 2 + 4 * 3 + 2;
  // Without the two reserved bytes, every later field is read two bytes early, and the input runs
  // out before the area-server count.
  std::string omitted = fixed.substr(0, at) + fixed.substr(at + 2) + I32(0);
  TMPLogin03Response r;
  EXPECT_THROW(r.LoadFromString(omitted), EReadError);
}

TEST(TMPGetUserInfo01Response, EncipheredFieldsMayArriveInClear) {
  TMPGetUserInfo01Response sent;
  sent.Tel1 = "020-1";
  sent.Company = Gbk("公司");
  sent.Site = "<url>a</url>";
  std::string wire = sent.SaveToString();
  // Put the clear text in place of the enveloped Tel1 (after the 17 bytes of
  // Status and the four Int32 values).
  std::string head = wire.substr(0, 1 + 4 * 4);
  // The enveloped Tel1 takes 2 length bytes, 2 envelope-header bytes and 5 enveloped bytes.
  // Str("020-1") takes its place, and the reader accepts either form.
  std::string clear = head + Str("020-1") + wire.substr(head.size() + 2 + 2 + 5);
  TMPGetUserInfo01Response r;
  r.LoadFromString(clear);
  EXPECT_EQ(r.Tel1, "020-1");
  EXPECT_EQ(r.Company, Gbk("公司"));
  EXPECT_EQ(r.Site, "<url>a</url>");
}

TEST(TMPGetUserInfo01Response, EnvelopeErrorsPassThrough) {
  std::string head = Bytes({1}) + I32(0) + I32(2) + I32(11) + I32(4401);
  struct Row {
    std::string field;
    const char* message;
  };
  // Both fields start with the EC envelope byte. The first gives a version byte of 03, and the
  // second is only two bytes long. Each must raise the envelope's own error.
  const Row rows[] = {{Bytes({0xEC, 0x03, 0x41}), "不支持的加密版本"}, {Bytes({0xEC, 0x02}), "无效的加密头部"}};
  for (const auto& row : rows) {
    TMPGetUserInfo01Response r;
    try {
      r.LoadFromString(head + Str(row.field));
      FAIL() << "no exception";
    } catch (const EReadError&) {
      FAIL() << "read error instead of the envelope error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), Gbk(row.message));
    }
  }
}

TEST(TMPGetMsgItemTel01Response, TextsAreKeptAsTheyCameAndOpenedWhenRead) {
  std::string tel = "13800138000";
  std::string enveloped = tel;
  TMsgEncoder::Encrypt(enveloped, 20);
  TMPGetMsgItemTel01Response r;
  r.LoadFromString(I64(5) + Str(enveloped) + Str(Gbk("李四")));
  EXPECT_EQ(r.Key, 5);
  // The field keeps the enveloped bytes as read. GetTel opens them on each call, so a bad envelope
  // fails only when it is read, as below.
  EXPECT_EQ(r.Tel, enveloped);
  EXPECT_EQ(r.GetTel(), tel);
  EXPECT_EQ(r.GetPublisher(), Gbk("李四"));  // in clear: unchanged

  r.Tel = Bytes({0xEC, 0x02});
  try {
    r.GetTel();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Gbk("无效的加密头部"));
  }
}

TEST(TMPListResponse, CarriesAMessageListThatTheBoardReadsBack) {
  TMPGetNew02Response sent;
  FillList(sent);
  TMPGetNew02Response got;
  got.LoadFromString(sent.SaveToString());
  EXPECT_TRUE(got.Reset);
  EXPECT_EQ(got.Total, 12345);
  TMsgList list;
  list.LoadFromString(got.ListData);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(0)->GetContent(), Gbk("广州到北京 整车 求车"));
  EXPECT_EQ(list.Items(1)->AuxD, 99);

  TMPGetOld02Response empty;
  // Reset byte 0, Total 0 and an empty ListData text (00 00).
  empty.LoadFromString(Bytes({0}) + I32(0) + Str(""));
  EXPECT_FALSE(empty.Reset);
  EXPECT_TRUE(empty.ListData.empty());
}

TEST(TMPLogin03Response, ReadsFromTheConnectionsForwardOnlyStream) {
  // The client reads a response straight from a buffered, forward-only
  // stream: no sizes, no seeking.
  TMPLogin03Response sent;
  sent.Company = Gbk("顺风物流");
  sent.AreaServers.Add(0x7F000003);
  TMemoryStream wire;
  sent.SaveToStream(wire);
  wire.SetPosition(0);
  // The cache stream reads forward from wire and cannot seek or report a size, so the reader must
  // rely on the length prefixes alone.
  TZRReadCacheStream in(&wire);
  TMPLogin03Response got;
  got.LoadFromStream(in);
  EXPECT_EQ(got.Company, Gbk("顺风物流"));
  EXPECT_EQ(got.AreaServers, sent.AreaServers);

  // The same response cut short: the stream read error, with its text.
  std::string cut = sent.SaveToString();
  // Dropping the last three bytes cuts into the final field.
  cut.resize(cut.size() - 3);
  TMemoryStream shortWire;
  shortWire.WriteBuffer(cut.data(), static_cast<int32_t>(cut.size()));
  shortWire.SetPosition(0);
  TZRReadCacheStream shortIn(&shortWire);
  try {
    TMPLogin03Response r;
    r.LoadFromStream(shortIn);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    // The error raised is the stream's own, not one added by the response reader.
    EXPECT_STREQ(e.what(), "Stream read error");
  }
}

// --------------------------------------------- every class, both directions

class EveryClass : public ::testing::TestWithParam<ClassCase> {};

// Writing and reading back gives the same bytes, and the reader stops exactly
// at the end of what the writer wrote. Every field holds a distinct value, so
// a field that one direction leaves out changes the bytes.
TEST_P(EveryClass, RoundTripsInBothDirections) {
  auto sent = GetParam().filled();
  std::string wire = sent->SaveToString();
  ASSERT_FALSE(wire.empty());
  auto got = GetParam().fresh();
  // The extra bytes make an overrun show up as a position past the written length.
  BytesStream s_(wire + "extra");
  TStream& s = s_.s;
  got->LoadFromStream(s);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(wire.size()));
  // Writing again must reproduce the bytes, which catches a field that is read but dropped.
  EXPECT_EQ(got->SaveToString(), wire);
  // A default object differs from the filled one: the filler reaches the wire.
  EXPECT_NE(GetParam().fresh()->SaveToString(), wire);
}

// A message cut at any length raises the stream read error (or, for the
// area-server table, its own error) and nothing else.
TEST_P(EveryClass, EveryTruncationRaisesTheReadError) {
  std::string wire = GetParam().filled()->SaveToString();
  for (size_t len = 0; len < wire.size(); ++len) {
    auto m = GetParam().fresh();
    try {
      // Every prefix, from empty up to one byte short, is tried on a fresh object.
      m->LoadFromString(std::string_view(wire).substr(0, len));
      ADD_FAILURE() << "no exception at length " << len;
    } catch (const EReadError&) {
    } catch (const TAreaServers_32::EOverload&) {
    } catch (const std::exception& e) {
      // Any other exception, including one from the list or envelope code, fails the test.
      ADD_FAILURE() << "length " << len << ": " << e.what();
    }
  }
}

// The class name is used as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(MPCatalogue, EveryClass, ::testing::ValuesIn(AllClasses()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MPCatalogue, RoundTripTableCoversEveryCatalogueClass) {
  std::set<std::string> tested;
  for (const auto& c : AllClasses()) tested.insert(c.name);
  std::set<std::string> catalogue;
  for (const auto& e : MPCatalogue()) {
    catalogue.insert(e.RequestName);
    catalogue.insert(e.ResponseName);
  }
  // The table names every catalogue request and response exactly once, and it holds no other
  // class.
  EXPECT_EQ(tested, catalogue);
  size_t responses = 0;
  for (const auto& n : tested) responses += IsResponse(n);
  // Each catalogue entry adds one response name, so the number of responses equals the number of
  // entries.
  EXPECT_EQ(responses, MPCatalogue().size());
}

TEST(MPCatalogue, FactoriesMakeTheClassesOfTheirNames) {
  // Each factory's object reads the bytes its named class writes.
  for (const auto& c : AllClasses()) {
    SCOPED_TRACE(c.name);
    std::string wire = c.filled()->SaveToString();
    for (const auto& e : MPCatalogue()) {
      std::unique_ptr<TMsgBase> m;
      // Only the entries whose request or response name matches this class make an object. The
      // other entries are skipped.
      if (c.name == std::string(e.RequestName)) m = e.NewRequest();
      if (c.name == std::string(e.ResponseName)) m = e.NewResponse();
      if (!m) continue;
      auto fresh = c.fresh();
      // The factory's object has the exact dynamic type of the named class. It also reads that
      // class's bytes and writes the same bytes back.
      EXPECT_EQ(typeid(*m), typeid(*fresh));
      m->LoadFromString(wire);
      EXPECT_EQ(m->SaveToString(), wire);
    }
  }
}
