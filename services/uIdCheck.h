// The paid look-ups of the identity service: the identity number with its
// holder's name (and the photograph on record), the driving licence and the
// vehicle licence. This is the plain part that the three windows and
// wmqpt-cli share: the local validation of identity numbers, the form fields
// of each look-up in the order the service reads them, the reply handling
// with every message text, sex, birthday and place of first registration,
// and a small client that posts the forms and fetches the photograph.
//
// Texts: what goes on the wire is GBK; messages and derived values meant for
// display are UTF-8. Numbers, plates and engine or frame characters are
// ASCII as typed.
//
// Nothing here keeps state between calls except TIdCheckClient's settings;
// the client runs in the calling thread and blocks it for the exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/uIdCheckWire.h"
#include "protocol/uMsgConst.h"
#include "zrbase/ZRClasses.h"
#include "zrnet/ZRHTTP.h"

class TRegionTable;
struct TDeploySettings;

// ------------------------------------------------------------- messages

// The look-ups' message texts (UTF-8), exactly as the windows show them.
namespace IdCheckText {
inline constexpr const char* kMissingInput = "请输入身份证号码与姓名";
inline constexpr const char* kInvalidNumber = "身份证号码错误，该号码不存在";
inline constexpr const char* kWrongLength = "身份证号码长度不正确，只能为15位或18位";
// A name with characters that GBK cannot carry would reach the service
// changed (as "?"), and be charged for a name nobody typed.
inline constexpr const char* kNameNotGbk = "姓名中有无法识别的字符，请检查后重新输入";
inline constexpr const char* kFailed = "验证失败";
inline constexpr const char* kRefusedPrefix = "身份证验证失败，以下是错误内容：\r\n";
inline constexpr const char* kNoSuchNumber = "验证完成：身份证号码不存在";
inline constexpr const char* kMismatch = "验证完成：\r\n身份证号码与姓名不匹配\r\n已扣费";
inline constexpr const char* kMatch = "验证完成：\r\n身份证号码与姓名符合\r\n已扣费";
inline constexpr const char* kChecking = "正在进行核查...";
inline constexpr const char* kFindingRegion = "正在查找首办地区...";
// Licence look-ups.
inline constexpr const char* kNoNetwork = "网络不通！";
inline constexpr const char* kDriverNoRegion = "地区不能为空！";
inline constexpr const char* kDriverBadNumber = "身份证号码不正确";
inline constexpr const char* kDriverNoName = "姓名不能为空！";
inline constexpr const char* kCarNoRegion = "请选择地区！";
inline constexpr const char* kCarNoPlate = "车牌不能为空！";
inline constexpr const char* kCarNoEngine = "发动机号不能为空！";
inline constexpr const char* kCarNoFrame = "识别代号不能为空！";
inline constexpr const char* kCarPlateLength = "车牌长度不正确！";
inline constexpr const char* kCarEngineLength = "发动机号后四位不正确！";
inline constexpr const char* kCarFrameLength = "识别代号后四位不正确！";
}  // namespace IdCheckText

// The vehicle classes of the vehicle-licence look-up, in the order offered
// (UTF-8; sent in GBK).
inline constexpr const char* kCarTypes[] = {"大型车辆", "小型车辆", "挂车", "农用运输车"};

// ------------------------------------------------------- settings, endpoints

// Where the look-ups go and the tag they share with the service.
struct TIdCheckSettings {
  std::string HostChinaNet;  // host or host:port of the 电信 endpoint
  std::string HostCnc;       // host or host:port of the 网通 endpoint
  std::string Tag{MsgConst::IdCheckTag};
  // Each wait for data of a form post or a photograph download.
  int32_t WaitMs = 30000;
  // The whole photograph download.
  int32_t PhotoTotalMs = 120000;
  // A photograph announced larger than this is not fetched.
  int64_t PhotoMaxBytes = 2 * 1024 * 1024;
};

// The look-up settings of a deployment.
TIdCheckSettings IdCheckSettingsFrom(const TDeploySettings& deploy);

// "http://" + the endpoint (电信 when ChinaNet, else 网通) + Path.
std::string IdCheckUrl(const TIdCheckSettings& settings, bool chinaNet, std::string_view path);

// The request digest of three texts with the tag of Settings.
std::string RequestDigest(const TIdCheckSettings& settings, std::string_view a, std::string_view b,
                          std::string_view c);

// ------------------------------------------------------ identity numbers

// True when the number formed by Count characters of Text from the 1-based
// Position lies between Low and High inclusive. Characters past the end are
// not there; a text that is not a decimal number (optional sign) counts as 0.
bool DigitsInRange(std::string_view text, int position, int count, int64_t low, int64_t high);

enum class TIdNumberCheck {
  Valid,
  Invalid,      // 15 or 18 characters that fail the local tests
  WrongLength,  // any other length
};

// The local tests of an identity number (trimmed, as typed; UTF-8). 15
// characters: region not 0, month 1-12, day 1-31. 18 characters: region not
// 0, year from CurrentYear - 100 to CurrentYear, month 1-12, day 1-31 (the
// service decides whether the day exists in that month), and the check
// character right, letter case ignored. Length is counted in characters, so
// a full-width digit makes a number of the right length invalid.
TIdNumberCheck ValidateIdNumber(std::string_view id, int currentYear);

// The local calendar year now.
int CurrentYear();

// What the identity look-up sends, after the checks before sending.
struct TIdCheckInput {
  std::string Id;    // trimmed, as typed
  std::string Name;  // GBK, trimmed
};

// The checks before an identity look-up, in the order the window makes them:
// both fields present, the name in GBK, the number's local tests. Returns
// the message that stops the look-up (UTF-8) or the empty text when it may
// go on, with Input filled.
std::string PrepareIdCheck(std::string_view idTyped, std::string_view nameUtf8, int currentYear,
                           TIdCheckInput& input);

// The identity form: username, Card_ID, Card_Name, CRC.
TStringList IdentityFields(const TIdCheckSettings& settings, const std::string& username,
                           const TIdCheckInput& input);

// ------------------------------------------------------------- replies

enum class TIdReplyKind {
  Failed,        // no reply (or the look-up failed on the way)
  Refused,       // line 1 is not "OK"
  NoSuchNumber,  // "01"
  Mismatch,      // "02", charged
  Match,         // "03", charged
  Other,         // "OK" with another outcome: nothing to show
};

struct TIdReply {
  TIdReplyKind Kind = TIdReplyKind::Failed;
  // For a match: line 3 is a number greater than 0.
  bool PhotoOnRecord = false;
  // The message to show (UTF-8); empty for Other.
  std::string Message;
};

// Reads a reply of the identity look-up (GBK bytes, at most 255 used).
// Never raises: bytes that are not GBK show as replacement characters.
TIdReply ParseIdReply(std::string_view reply);

// What a matching number tells about its holder (UTF-8).
struct TIdPerson {
  std::string Name;
  std::string Sex;       // "男" for an odd sequence digit, else "女"
  std::string Birthday;  // "1990年01月15日"
  std::string Location;  // the place of first registration
  std::string Id;
};

// Sex, birthday and place from a number that passed the local tests, with
// the holder's name (GBK).
TIdPerson DescribeIdNumber(const std::string& id, std::string_view nameGbk, const TRegionTable& regions);

// The place of first registration of a number: province, prefecture and
// county from the table, each cleaned (a leading "-" and the text from "/"
// on removed); a county equal to its prefecture and a prefecture equal to
// its province are dropped, and so is a prefecture "市辖区" or "附属县"
// under a county. Missing entries are empty. UTF-8.
std::string IdLocation(std::string_view id, const TRegionTable& regions);

// --------------------------------------------------------------- licences

// One entry of the province list of the licence look-ups (UTF-8).
struct TProvince {
  std::string Name;
  std::string PlatePrefix;
  std::string Region;  // the region value the service knows the province by
};

// The built-in province list, in the order offered.
const std::vector<TProvince>& Provinces();
// Parses a province list: GBK lines "name,plate prefix,region value";
// lines without three fields are skipped.
std::vector<TProvince> ParseProvinceList(std::string_view gbkText);

// The checks of the driving-licence look-up before sending; ProvinceIndex
// < 0 is none chosen. The message (UTF-8) or empty.
std::string CheckDriverInput(int provinceIndex, std::string_view id, std::string_view nameUtf8);
// The driving-licence form: username, CRC, diqu, hao, name.
TStringList DriverFields(const TIdCheckSettings& settings, const std::string& username,
                         const TProvince& province, const std::string& id, const std::string& nameGbk);

// The checks of the vehicle-licence look-up before sending, in order.
std::string CheckCarInput(int provinceIndex, std::string_view plate, std::string_view engine,
                          std::string_view frame);
// The vehicle-licence form: username, CRC, diqu, chepai, fadong, shibie,
// carType. Plate is the six characters typed (the province's prefix goes in
// front); CarType one of kCarTypes (UTF-8).
TStringList CarFields(const TIdCheckSettings& settings, const std::string& username,
                      const TProvince& province, const std::string& plate, const std::string& engine,
                      const std::string& frame, const std::string& carTypeUtf8);

// What a licence reply shows (UTF-8): "网络不通！" for the empty reply, else
// the reply. Accepted tells whether the reply contains "OK", letter case
// ignored (the vehicle look-up brings its window to the front otherwise).
struct TLicenceReply {
  std::string Message;
  bool Accepted = false;
};
TLicenceReply ParseLicenceReply(std::string_view reply);

// ---------------------------------------------------------------- client

// Posts the look-up forms and fetches photographs for one user on one
// endpoint. Every failure of the exchange gives the empty reply.
class TIdCheckClient {
 public:
  TIdCheckClient(TIdCheckSettings settings, std::string username, bool chinaNet);

  // The raw reply of the identity look-up (GBK, at most 255 bytes).
  std::string PostIdentity(const TIdCheckInput& input) const;
  // The photograph of a number into Dest; false on any failure.
  bool FetchPhoto(const std::string& id, TStream& dest, const THttpProgress& progress = {}) const;
  std::string PostDriver(const TProvince& province, const std::string& id, const std::string& nameGbk) const;
  std::string PostCar(const TProvince& province, const std::string& plate, const std::string& engine,
                      const std::string& frame, const std::string& carTypeUtf8) const;

  const TIdCheckSettings& Settings() const { return settings_; }

 private:
  std::string Post(const char* path, const TStringList& fields) const;

  TIdCheckSettings settings_;
  std::string username_;  // GBK
  bool chinaNet_;
};
