// The plain part of the identity look-ups: local validation of numbers, the
// checks before sending, the form fields and their digests (against digests
// computed independently), the replies, sex, birthday and place, and the
// built-in region table and province list.
#include "services/uIdCheck.h"

#include <gtest/gtest.h>

#include "services/uRegions.h"
#include "zrbase/ZRSysUtils.h"

namespace {

constexpr int kYear = 2026;

std::vector<std::string> Lines(const TStringList& list) {
  return list.Lines();
}

TEST(DigitsInRange, Cases) {
  struct {
    const char* text;
    int pos, count;
    int64_t low, high;
    bool want;
  } cases[] = {
      {"19900101", 5, 2, 1, 12, true},   // "01"
      {"19901301", 5, 2, 1, 12, false},  // "13"
      {"1990X101", 5, 2, 1, 12, false},  // "X1" is no number: 0
      {"1990X101", 5, 2, 0, 12, true},   // ... and 0 may be in range
      {"12", 2, 4, 2, 2, true},          // only the characters that are there
      {"12", 3, 2, 0, 0, true},          // past the end: nothing, so 0
      {"12", 0, 2, 12, 12, false},       // positions start at 1
      {"+5", 1, 2, 5, 5, true},          // a sign is part of a number
      {" 5", 1, 2, 5, 5, false},         // a blank is not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " @" + std::to_string(c.pos));
    EXPECT_EQ(DigitsInRange(c.text, c.pos, c.count, c.low, c.high), c.want);
  }
}

TEST(IdCheckCharacter, KnownNumbersAndNonDigits) {
  EXPECT_EQ(IdCheckCharacter("11010519491231002"), 'X');
  EXPECT_EQ(IdCheckCharacter("44052418800101001"), '4');
  EXPECT_EQ(IdCheckCharacter("11010219850615123"), '7');
  EXPECT_EQ(IdCheckCharacter("1101021985061512"), 0);
  EXPECT_EQ(IdCheckCharacter("1101021985061512X"), 0);
}

TEST(ValidateIdNumber, EdgeCases) {
  using V = TIdNumberCheck;
  struct {
    const char* id;
    V want;
  } cases[] = {
      {"11010519491231002X", V::Valid},
      {"11010519491231002x", V::Valid},    // the check character's case does not matter
      {"110105194912310021", V::Invalid},  // wrong check character
      {"110101200501010017", V::Valid},    // born 2005
      {"110101192601010017", V::Valid},    // exactly 100 years back
      {"11010119250101001X", V::Invalid},  // more than 100 years back, check character right
      {"440524188001010014", V::Invalid},  // 1880
      {"110101202701010010", V::Invalid},  // next year
      {"110101199913010018", V::Invalid},  // month 13
      {"110101199002300014", V::Valid},    // 30 February: the day is only checked for 1-31
      {"000000199001010018", V::Invalid},  // no region
      {"110101900101001", V::Valid},       // 15 characters: no check character
      {"110101901301001", V::Invalid},     // month 13
      {"110101900132001", V::Invalid},     // day 32
      {"110101900100001", V::Invalid},     // day 0
      {"000000900101001", V::Invalid},
      {"11010190010100X", V::Valid},  // the service decides the rest
      {"1101011990010100", V::WrongLength},
      {"11010519491231002X1", V::WrongLength},
      {"11010519491231002", V::WrongLength},
      {"", V::WrongLength},
      {"11010519491231002Y", V::Invalid},  // a letter other than X
      {"A1010519491231002X", V::Invalid},
      {"１１０１０５194912310021", V::Invalid},    // 18 characters, some of them full-width digits
      {"１１０１０５1949123100", V::WrongLength},  // 16 characters (28 bytes)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidateIdNumber(c.id, kYear), c.want);
  }
}

TEST(PrepareIdCheck, MessagesInOrderAndWhatGoesOut) {
  struct {
    const char* id;
    const char* name;
    const char* message;
  } cases[] = {
      {"", "张三", IdCheckText::kMissingInput},
      {"11010519491231002X", "  ", IdCheckText::kMissingInput},
      {"123", "张三", IdCheckText::kWrongLength},
      {"110105194912310021", "张三", IdCheckText::kInvalidNumber},
      {"11010519491231002X", "张\xF0\x9F\x98\x80", IdCheckText::kNameNotGbk},  // an emoji
      {"11010519491231002X", "\xFF\xFE", IdCheckText::kNameNotGbk},            // not UTF-8
      {"11010519491231002X", "张三", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + c.name);
    TIdCheckInput input;
    EXPECT_EQ(PrepareIdCheck(c.id, c.name, kYear, input), c.message);
  }
  TIdCheckInput input;
  ASSERT_EQ(PrepareIdCheck(" 11010519491231002x ", " 张三\t", kYear, input), "");
  EXPECT_EQ(input.Id, "11010519491231002x");
  EXPECT_EQ(input.Name, Utf8ToGbk("张三"));
}

// The digests below were computed apart from this code (MD5 of the tag, the
// three texts with CR between them and a byte 26 at the end).
TEST(IdCheckForms, FieldsInOrderWithTheirDigests) {
  TIdCheckSettings settings;
  EXPECT_EQ(IdCheckDigest("ABCDE", "", "", ""), "F32D72F1D15A4D1DDE6BB85567113571");

  const std::string zhang = Utf8ToGbk("张三");
  EXPECT_EQ(Lines(IdentityFields(settings, "demo", {"11010519491231002X", zhang})),
            (std::vector<std::string>{"username=demo", "Card_ID=11010519491231002X", "Card_Name=" + zhang,
                                      "CRC=8E249AA04E4037CD695DE183F898EEA1"}));

  const TProvince beijing{"北京市", "京", "110000"};
  const std::string li = Utf8ToGbk("李四");
  EXPECT_EQ(Lines(DriverFields(settings, "demo", beijing, "11010519491231002X", " " + li + " ")),
            (std::vector<std::string>{"username=demo", "CRC=BE931EEFFCAD6126090D0B7B729982FC", "diqu=110000",
                                      "hao=11010519491231002X", "name=" + li}));

  EXPECT_EQ(Lines(CarFields(settings, "demo", beijing, "A12345", "1234", "5678", "挂车")),
            (std::vector<std::string>{"username=demo", "CRC=416F8FA633247312B2208EA5BAE5517C", "diqu=110000",
                                      "chepai=" + Utf8ToGbk("京") + "A12345", "fadong=1234", "shibie=5678",
                                      "carType=" + Utf8ToGbk("挂车")}));

  // Another tag, another digest: the tag is the deployment's.
  settings.Tag = "ABCDE";
  EXPECT_NE(IdentityFields(settings, "demo", {"11010519491231002X", zhang})[3],
            "CRC=8E249AA04E4037CD695DE183F898EEA1");
}

TEST(ParseIdReply, Outcomes) {
  using K = TIdReplyKind;
  const std::string gbkError = Utf8ToGbk("用户余额不足");
  const std::string long300 = "ERR" + std::string(297, 'e');
  struct {
    std::string reply;
    K kind;
    bool photo;
    std::string message;
  } cases[] = {
      {"", K::Failed, false, IdCheckText::kFailed},
      {"OK\r\n01", K::NoSuchNumber, false, IdCheckText::kNoSuchNumber},
      {"OK\r\n02\r\n", K::Mismatch, false, IdCheckText::kMismatch},
      {"OK\r\n03\r\n0", K::Match, false, IdCheckText::kMatch},
      {"OK\n03\n1", K::Match, true, IdCheckText::kMatch},
      {"OK\r03\r12", K::Match, true, IdCheckText::kMatch},
      {"OK\r\n03", K::Match, false, IdCheckText::kMatch},
      {"OK\r\n03\r\nx", K::Match, false, IdCheckText::kMatch},
      {"OK", K::Other, false, ""},
      {"OK\r\n04", K::Other, false, ""},
      {"OK\r\n\r\n01", K::Other, false, ""},
      {"ok\r\n01", K::Refused, false, std::string(IdCheckText::kRefusedPrefix) + "ok\r\n01"},
      {"OK \r\n01", K::Refused, false, std::string(IdCheckText::kRefusedPrefix) + "OK \r\n01"},
      {gbkError, K::Refused, false, std::string(IdCheckText::kRefusedPrefix) + "用户余额不足"},
      // Not GBK: shown with replacement characters, never dropped.
      {"E\xFF\xFF", K::Refused, false,
       std::string(IdCheckText::kRefusedPrefix) + "E\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Longer than a reply can be: the first 255 bytes.
      {long300, K::Refused, false, std::string(IdCheckText::kRefusedPrefix) + long300.substr(0, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const TIdReply r = ParseIdReply(c.reply);
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_EQ(r.PhotoOnRecord, c.photo);
    EXPECT_EQ(r.Message, c.message);
  }
}

TEST(IdLocation, CleaningRulesOnASmallTable) {
  const TRegionTable table(
      Utf8ToGbk("110000=北京市\r\n110100=市辖区\r\n110101=东城区\r\n110200=附属县\r\n"
                "110221=-昌平县\r\n150000=内蒙古自治区\r\n150100=呼和浩特市\r\n"
                "150105=赛罕区/郊区\r\n419000=-河南省/豫\r\n419001=济源市\r\n"
                "500000=重庆市\r\n500100=重庆市\r\n500101=万州区\n"
                "bad line\r\n12345=short\r\n"));
  struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"110101199001010011", "北京市东城区"},  // "市辖区" dropped
      {"110221198001010011", "北京市昌平县"},  // former code, "附属县" dropped
      {"110100198001010011", "北京市市辖区"},  // the county equals the prefecture: dropped, so "市辖区" stays
      {"110200198001010011", "北京市附属县"},
      {"150105199001010011", "内蒙古自治区呼和浩特市赛罕区"},  // the name before "/"
      {"150199199001010011", "内蒙古自治区呼和浩特市"},        // no county entry
      {"419001199001010011", "河南省济源市"},  // no province entry; "-" and "/..." cleaned off
      {"500101199001010011", "重庆市万州区"},  // prefecture equal to the province: dropped
      {"990101199001010011", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IdLocation(c.id, table), c.want);
  }
  EXPECT_EQ(table.Count(), 13u);
}

TEST(DescribeIdNumber, SexBirthdayAndPlace) {
  const TRegionTable& regions = TRegionTable::BuiltIn();
  const TIdPerson a = DescribeIdNumber("11010519491231002X", Utf8ToGbk("张三"), regions);
  EXPECT_EQ(a.Name, "张三");
  EXPECT_EQ(a.Sex, "女");  // 2 in the seventeenth place
  EXPECT_EQ(a.Birthday, "1949年12月31日");
  EXPECT_EQ(a.Location, "北京市朝阳区");
  EXPECT_EQ(a.Id, "11010519491231002X");

  const TIdPerson b = DescribeIdNumber("110221800615013", "", regions);
  EXPECT_EQ(b.Sex, "男");  // 3 in the fifteenth place
  EXPECT_EQ(b.Birthday, "1980年06月15日");
  EXPECT_EQ(b.Location, "北京市昌平县");
}

TEST(RegionTable, BuiltInTableHasTheTellingRows) {
  const TRegionTable& t = TRegionTable::BuiltIn();
  EXPECT_GT(t.Count(), 5000u);
  EXPECT_LT(t.Count(), 8000u);
  struct {
    const char* code;
    const char* raw;
  } rows[] = {
      {"110000", "北京市"},         {"110100", "市辖区"},      {"110200", "附属县"},
      {"110221", "-昌平县"},        {"150105", "赛罕区/郊区"}, {"910000", "-澳门特别行政区"},
      {"820000", "澳门特别行政区"},
  };
  for (const auto& r : rows) EXPECT_EQ(GbkToUtf8(t.Entry(r.code)), r.raw) << r.code;
  EXPECT_EQ(t.ShownName("150105"), "赛罕区");
  EXPECT_EQ(t.ShownName("110221"), "昌平县");
  EXPECT_EQ(t.Entry("11000"), "");
  EXPECT_EQ(IdLocation("110101199001010011", t), "北京市东城区");
  EXPECT_EQ(IdLocation("110221198001010011", t), "北京市昌平县");
}

TEST(Provinces, BuiltInListAndItsFormat) {
  const auto& list = Provinces();
  ASSERT_EQ(list.size(), 31u);
  std::string prefixes;
  for (const TProvince& p : list) prefixes += p.PlatePrefix;
  EXPECT_EQ(prefixes, "京津冀晋蒙辽吉黑沪苏浙皖闽赣鲁豫鄂湘粤桂琼渝川贵云藏陕甘青宁新");
  EXPECT_EQ(list[0].Name, "北京市");
  EXPECT_EQ(list[0].Region, "110000");
  EXPECT_EQ(list[30].Name, "新疆维吾尔自治区");

  const auto parsed = ParseProvinceList(Utf8ToGbk("甲,A,1\r\nno fields\r\n乙 , B , 2 \n,C,3\r\n"));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1].Name, "乙");
  EXPECT_EQ(parsed[1].PlatePrefix, "B");
  EXPECT_EQ(parsed[1].Region, "2");
}

TEST(LicenceChecks, MessagesInOrderAndReplies) {
  EXPECT_EQ(CheckDriverInput(-1, "1101051949123100", "李四"), IdCheckText::kDriverNoRegion);
  EXPECT_EQ(CheckDriverInput(0, "1101051949123100", "李四"), IdCheckText::kDriverBadNumber);  // 16 characters
  EXPECT_EQ(CheckDriverInput(0, "11010519491231002X", " "), IdCheckText::kDriverNoName);
  EXPECT_EQ(CheckDriverInput(0, "110101900101001", "李四"), "");

  struct {
    int province;
    const char *plate, *engine, *frame, *want;
  } cars[] = {
      {-1, "", "", "", IdCheckText::kCarNoRegion},
      {0, "", "", "", IdCheckText::kCarNoPlate},
      {0, "A1234", "", "", IdCheckText::kCarNoEngine},
      {0, "A1234", "12", "", IdCheckText::kCarNoFrame},
      {0, "A1234", "12", "34", IdCheckText::kCarPlateLength},
      {0, "A12345", "12", "34", IdCheckText::kCarEngineLength},
      {0, "A12345", "1234", "34", IdCheckText::kCarFrameLength},
      {0, "A12345", "1234", "5678", ""},
  };
  for (const auto& c : cars)
    EXPECT_EQ(CheckCarInput(c.province, c.plate, c.engine, c.frame), c.want) << c.want;

  struct {
    std::string reply;
    std::string message;
    bool accepted;
  } replies[] = {
      {"", IdCheckText::kNoNetwork, false},
      {"ok", "ok", true},
      {"Result: Ok, 1", "Result: Ok, 1", true},
      {Utf8ToGbk("查询失败"), "查询失败", false},
      {"O\r\nK", "O\r\nK", false},
  };
  for (const auto& r : replies) {
    const TLicenceReply l = ParseLicenceReply(r.reply);
    EXPECT_EQ(l.Message, r.message);
    EXPECT_EQ(l.Accepted, r.accepted) << r.message;
  }
}

TEST(IdCheckUrl, EndpointByNetwork) {
  TIdCheckSettings s;
  s.HostChinaNet = "127.0.0.7:6288";
  s.HostCnc = "id.example.com";
  EXPECT_EQ(IdCheckUrl(s, true, IdCheckWire::kIdentityPath),
            "http://127.0.0.7:6288/sms/QueryIdCardForSoftware.asp");
  EXPECT_EQ(IdCheckUrl(s, false, IdCheckWire::kCarPath), "http://id.example.com/query/SendCarCheck.asp");
}

}  // namespace
