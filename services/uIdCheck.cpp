/*
 * Checks the input of identity, driver's licence and vehicle licence queries, builds their GBK
 * form fields with digests and reads the service's replies. Each query follows one path: a Check
 * or Prepare function returns an empty string or the message to show, a Fields function builds the
 * posted fields from settings, user name and input, and a Parse function reads the reply.
 * TIdCheckClient joins these with the chosen host and the HTTP calls.
 */
#include "services/uIdCheck.h"

#include <time.h>

#include <charconv>

#include "app/uDeploy.h"
#include "services/uRegions.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// Decimal digits with an optional sign, else Default.
int64_t StrToInt64Def(std::string_view s, int64_t def) {
  // from_chars takes "-" but not "+", so a leading "+" is dropped first and "+-5" is refused.
  // Empty text, spaces, trailing characters or a value outside int64_t give def.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return def;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() ? value : def;
}

// Characters of a UTF-8 text (lead bytes; a stray continuation byte counts
// with the character before it).
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool IsAscii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The lines of a text split at CR, LF or CR LF; a line end at the very end
// starts no further line.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') continue;
    lines.push_back(s.substr(start, i - start));
    // CR LF is one line end, and a lone CR or LF ends a line too. So "a\n\nb" gives "a", "" and
    // "b", and an empty text gives no lines.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::string Field(std::string_view name, std::string_view value) {
  std::string f(name);
  f += '=';
  f += value;
  return f;
}

// A UTF-8 text in GBK, or nullopt-like failure when a character has no GBK
// form (the conversion's "?" would go out in its place).
bool ToGbkExactly(std::string_view utf8, std::string& gbk) {
  gbk = Utf8ToGbk(utf8);
  // gbk keeps the converted text even on failure. The test is that converting back gives the same
  // UTF-8, which fails where a character was replaced.
  return GbkToUtf8(gbk) == utf8;
}

}  // namespace

// ------------------------------------------------------- settings, endpoints

TIdCheckSettings IdCheckSettingsFrom(const TDeploySettings& deploy) {
  TIdCheckSettings s;
  s.HostChinaNet = deploy.IdCheckHostChinaNet;
  s.HostCnc = deploy.IdCheckHostCnc;
  s.Tag = deploy.IdCheckTag;
  return s;
}

std::string IdCheckUrl(const TIdCheckSettings& settings, bool chinaNet, std::string_view path) {
  // The path is appended as given, so it has to begin with "/" and carry any query.
  return "http://" + (chinaNet ? settings.HostChinaNet : settings.HostCnc) + std::string(path);
}

std::string RequestDigest(const TIdCheckSettings& settings, std::string_view a, std::string_view b,
                          std::string_view c) {
  return IdCheckDigest(settings.Tag, a, b, c);
}

// ------------------------------------------------------ identity numbers

bool DigitsInRange(std::string_view text, int position, int count, int64_t low, int64_t high) {
  std::string_view part;
  // position is 1-based. A position outside the text leaves part empty, which reads as 0, so the
  // check then passes only when 0 lies in low..high. A count past the end is cut at the end. For
  // "110101199003071234", position 7 and count 4 give 1990.
  if (position >= 1 && count > 0 && static_cast<size_t>(position) <= text.size())
    part = text.substr(static_cast<size_t>(position - 1), static_cast<size_t>(count));
  const int64_t value = StrToInt64Def(part, 0);
  return value >= low && value <= high;
}

TIdNumberCheck ValidateIdNumber(std::string_view id, int currentYear) {
  // Length is counted in characters, so a 15- or 18-character text with non-ASCII characters is
  // reported as invalid, not as the wrong length.
  const size_t length = CharCount(id);
  if (length != 15 && length != 18) return TIdNumberCheck::WrongLength;
  if (!IsAscii(id)) return TIdNumberCheck::Invalid;
  // The first six characters must read as a nonzero number; "000000" or a non-digit there is
  // invalid.
  if (StrToInt64Def(id.substr(0, 6), 0) == 0) return TIdNumberCheck::Invalid;
  bool valid;
  if (length == 15) {
    // Fifteen characters carry no century, so only month (characters 9-10) and day (11-12) are
    // checked.
    valid = DigitsInRange(id, 9, 2, 1, 12) && DigitsInRange(id, 11, 2, 1, 31);
  } else {
    // Year, month and day sit at characters 7-10, 11-12 and 13-14. The year must lie in the
    // hundred years up to currentYear. The last character is upper-cased before the comparison, so
    // "x" matches "X".
    valid = DigitsInRange(id, 7, 4, currentYear - 100, currentYear) && DigitsInRange(id, 11, 2, 1, 12) &&
            DigitsInRange(id, 13, 2, 1, 31) && IdCheckCharacter(id.substr(0, 17)) == UpperAscii(id[17]);
  }
  return valid ? TIdNumberCheck::Valid : TIdNumberCheck::Invalid;
}

int CurrentYear() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

std::string PrepareIdCheck(std::string_view idTyped, std::string_view nameUtf8, int currentYear,
                           TIdCheckInput& input) {
  // An empty input is reported before the number is validated. input is written only when every
  // check passes, and the empty string then means success.
  const std::string_view id = Trim(idTyped, kSpaceAndControls);
  const std::string_view name = Trim(nameUtf8, kSpaceAndControls);
  if (id.empty() || name.empty()) return IdCheckText::kMissingInput;
  switch (ValidateIdNumber(id, currentYear)) {
    case TIdNumberCheck::Valid:
      break;
    case TIdNumberCheck::Invalid:
      return IdCheckText::kInvalidNumber;
    case TIdNumberCheck::WrongLength:
      return IdCheckText::kWrongLength;
  }
  std::string nameGbk;
  if (!ToGbkExactly(name, nameGbk)) return IdCheckText::kNameNotGbk;
  input.Id = std::string(id);
  input.Name = std::move(nameGbk);
  return std::string();
}

TStringList IdentityFields(const TIdCheckSettings& settings, const std::string& username,
                           const TIdCheckInput& input) {
  TStringList fields;
  fields.Add(Field("username", username));
  fields.Add(Field("Card_ID", input.Id));
  fields.Add(Field("Card_Name", input.Name));
  // The digest covers user name, number and GBK name in that order, the same bytes that are sent.
  fields.Add(Field("CRC", RequestDigest(settings, username, input.Id, input.Name)));
  return fields;
}

// ------------------------------------------------------------- replies

TIdReply ParseIdReply(std::string_view reply) {
  namespace W = IdCheckWire;
  TIdReply r;
  // The reply is cut to the wire limit before it is split or quoted.
  reply = reply.substr(0, W::kReplyLimit);
  const std::vector<std::string_view> lines = SplitLines(reply);
  if (lines.empty()) {
    r.Message = IdCheckText::kFailed;
    return r;
  }
  // Any other first line is a refusal, and the whole cut reply, converted from GBK, follows the
  // refusal prefix.
  if (lines[0] != W::kAccepted) {
    r.Kind = TIdReplyKind::Refused;
    r.Message = std::string(IdCheckText::kRefusedPrefix) + GbkToUtf8(reply);
    return r;
  }
  const std::string_view outcome = lines.size() > 1 ? lines[1] : std::string_view();
  if (outcome == W::kNoSuchNumber) {
    r.Kind = TIdReplyKind::NoSuchNumber;
    r.Message = IdCheckText::kNoSuchNumber;
  } else if (outcome == W::kNameMismatch) {
    r.Kind = TIdReplyKind::Mismatch;
    r.Message = IdCheckText::kMismatch;
  } else if (outcome == W::kMatch) {
    r.Kind = TIdReplyKind::Match;
    r.Message = IdCheckText::kMatch;
    // A photo is on record only when a third line reads as a number above 0.
    r.PhotoOnRecord = lines.size() > 2 && StrToInt64Def(lines[2], 0) > 0;
  } else {
    r.Kind = TIdReplyKind::Other;
  }
  return r;
}

TIdPerson DescribeIdNumber(const std::string& id, std::string_view nameGbk, const TRegionTable& regions) {
  TIdPerson p;
  p.Name = GbkToUtf8(nameGbk);
  p.Id = id;
  char sexDigit = 0;
  if (id.size() == 15) {
    sexDigit = id[14];
    // A 15-character number gets "19" before its two-digit year, and its last digit gives the sex.
    // For "110101199003071234" the birthday is 1990年03月07日, and character 17, "3", is odd, giving
    // 男.
    p.Birthday = "19" + id.substr(6, 2) + "年" + id.substr(8, 2) + "月" + id.substr(10, 2) + "日";
  } else if (id.size() == 18) {
    sexDigit = id[16];
    p.Birthday = id.substr(6, 4) + "年" + id.substr(10, 2) + "月" + id.substr(12, 2) + "日";
  }
  // Any other length leaves sexDigit 0, so it gives 女, as an even digit does.
  p.Sex = sexDigit >= '0' && sexDigit <= '9' && (sexDigit - '0') % 2 == 1 ? "男" : "女";
  p.Location = IdLocation(id, regions);
  return p;
}

std::string IdLocation(std::string_view id, const TRegionTable& regions) {
  const std::string code(id.substr(0, 6));
  if (code.size() < 6) return std::string();
  std::string province = regions.ShownName(code.substr(0, 2) + "0000");
  std::string prefecture = regions.ShownName(code.substr(0, 4) + "00");
  std::string county = regions.ShownName(code);
  // A code that is itself a prefecture or province row finds one name on several levels. Clearing
  // county before prefecture makes "110000" show the province name once.
  if (county == prefecture) county.clear();
  if (prefecture == province) prefecture.clear();
  // These two prefecture names are left out only when a county follows.
  if (!county.empty() && (prefecture == "市辖区" || prefecture == "附属县")) prefecture.clear();
  return province + prefecture + county;
}

// --------------------------------------------------------------- licences

const std::vector<TProvince>& Provinces() {
  // Parsed once on first use (a function-local static initialises once even across threads) and
  // then shared read-only.
  static const std::vector<TProvince> list = ParseProvinceList(BuiltInProvinceText());
  return list;
}

std::vector<TProvince> ParseProvinceList(std::string_view text) {
  std::vector<TProvince> list;
  for (const std::string_view raw : SplitLines(text)) {
    const std::string_view line = Trim(raw, kSpaceAndControls);
    const size_t c1 = line.find(',');
    // Only the first two commas split a line, so the third field may hold more commas. A line with
    // fewer than two commas, or whose Name comes out empty, is skipped.
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    TProvince p{GbkToUtf8(Trim(line.substr(0, c1), kSpaceAndControls)),
                GbkToUtf8(Trim(line.substr(c1 + 1, c2 - c1 - 1), kSpaceAndControls)),
                GbkToUtf8(Trim(line.substr(c2 + 1), kSpaceAndControls))};
    if (p.Name.empty()) continue;
    list.push_back(std::move(p));
  }
  return list;
}

std::string CheckDriverInput(int provinceIndex, std::string_view id, std::string_view nameUtf8) {
  // The first failing check's message is returned. The number's length is counted in bytes, and
  // its digits are not checked here.
  if (provinceIndex < 0) return IdCheckText::kDriverNoRegion;
  if (id.size() != 15 && id.size() != 18) return IdCheckText::kDriverBadNumber;
  if (Trim(nameUtf8, kSpaceAndControls).empty()) return IdCheckText::kDriverNoName;
  std::string gbk;
  if (!ToGbkExactly(Trim(nameUtf8, kSpaceAndControls), gbk)) return IdCheckText::kNameNotGbk;
  return std::string();
}

TStringList DriverFields(const TIdCheckSettings& settings, const std::string& username,
                         const TProvince& province, const std::string& id, const std::string& nameGbk) {
  const std::string region = Utf8ToGbk(province.Region);
  const std::string name(Trim(nameGbk, kSpaceAndControls));
  TStringList fields;
  fields.Add(Field("username", username));
  fields.Add(Field("CRC", RequestDigest(settings, username, region + id, name)));
  fields.Add(Field("diqu", region));
  fields.Add(Field("hao", id));
  fields.Add(Field("name", name));
  return fields;
}

std::string CheckCarInput(int provinceIndex, std::string_view plate, std::string_view engine,
                          std::string_view frame) {
  if (provinceIndex < 0) return IdCheckText::kCarNoRegion;
  // Every emptiness check comes before the length checks, so an empty field reports as missing,
  // not as the wrong length. Lengths are in bytes.
  if (plate.empty()) return IdCheckText::kCarNoPlate;
  if (engine.empty()) return IdCheckText::kCarNoEngine;
  if (frame.empty()) return IdCheckText::kCarNoFrame;
  if (plate.size() != 6) return IdCheckText::kCarPlateLength;
  if (engine.size() != 4) return IdCheckText::kCarEngineLength;
  if (frame.size() != 4) return IdCheckText::kCarFrameLength;
  return std::string();
}

TStringList CarFields(const TIdCheckSettings& settings, const std::string& username,
                      const TProvince& province, const std::string& plate, const std::string& engine,
                      const std::string& frame, const std::string& carTypeUtf8) {
  const std::string region = Utf8ToGbk(province.Region);
  // The GBK plate prefix goes before the typed plate in both the chepai field and the digest. The
  // digest's third part joins engine and frame.
  const std::string fullPlate = Utf8ToGbk(province.PlatePrefix) + plate;
  TStringList fields;
  fields.Add(Field("username", username));
  fields.Add(Field("CRC", RequestDigest(settings, username, region + fullPlate, engine + frame)));
  fields.Add(Field("diqu", region));
  fields.Add(Field("chepai", fullPlate));
  fields.Add(Field("fadong", engine));
  fields.Add(Field("shibie", frame));
  fields.Add(Field("carType", Utf8ToGbk(carTypeUtf8)));
  return fields;
}

TLicenceReply ParseLicenceReply(std::string_view reply) {
  TLicenceReply r;
  reply = reply.substr(0, IdCheckWire::kReplyLimit);
  if (reply.empty()) {
    r.Message = IdCheckText::kNoNetwork;
    return r;
  }
  r.Message = GbkToUtf8(reply);
  // Accepted when O and K, in any case, stand side by side anywhere in the reply, as in "ok".
  for (size_t i = 0; i + 1 < reply.size(); ++i) {
    if (UpperAscii(reply[i]) == 'O' && UpperAscii(reply[i + 1]) == 'K') {
      r.Accepted = true;
      break;
    }
  }
  return r;
}

// ---------------------------------------------------------------- client

TIdCheckClient::TIdCheckClient(TIdCheckSettings settings, std::string username, bool chinaNet)
    : settings_(std::move(settings)), username_(std::move(username)), chinaNet_(chinaNet) {}

std::string TIdCheckClient::Post(const char* path, const TStringList& fields) const {
  return HttpPostForm(IdCheckUrl(settings_, chinaNet_, path), fields, settings_.WaitMs);
}

std::string TIdCheckClient::PostIdentity(const TIdCheckInput& input) const {
  return Post(IdCheckWire::kIdentityPath, IdentityFields(settings_, username_, input));
}

bool TIdCheckClient::FetchPhoto(const std::string& id, TStream& dest, const THttpProgress& progress) const {
  THttpGetLimits limits;
  limits.WaitMs = settings_.WaitMs;
  limits.TotalMs = settings_.PhotoTotalMs;
  limits.MaxLength = settings_.PhotoMaxBytes;
  // Beyond the wait, the photo fetch gets its own total time and byte limit; id and user name are
  // URL-encoded into the query.
  const std::string url =
      IdCheckUrl(settings_, chinaNet_,
                 std::string(IdCheckWire::kPhotoPath) + IdCheckWire::kPhotoQuery + URLEncode(id) +
                     IdCheckWire::kPhotoUserQuery + URLEncode(username_));
  return HttpGetToStream(url, dest, progress, limits);
}

std::string TIdCheckClient::PostDriver(const TProvince& province, const std::string& id,
                                       const std::string& nameGbk) const {
  return Post(IdCheckWire::kDriverPath, DriverFields(settings_, username_, province, id, nameGbk));
}

std::string TIdCheckClient::PostCar(const TProvince& province, const std::string& plate,
                                    const std::string& engine, const std::string& frame,
                                    const std::string& carTypeUtf8) const {
  return Post(IdCheckWire::kCarPath,
              CarFields(settings_, username_, province, plate, engine, frame, carTypeUtf8));
}
