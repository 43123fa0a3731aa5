/*
 * Serves the identity, driving-licence, vehicle and portrait checks on a TExchangeHttp server.
 * Install sends all four paths to Handle, which decodes the url-encoded body (or the query, for
 * portraits) and picks a check by path. Each check requires its fields, compares the CRC field
 * with IdCheckDigest under options_.Tag, asks the LiveSession callback about the user and peer,
 * then matches built-in GBK records. A found record adds a charge for the user, and a full
 * identity match stores a timed grant that Photo requires. Charges and grants share mutex_ because
 * handlers run on many connection threads.
 */
#include "exchange/ExchangeIdCheck.h"

#include "zrbase/ZRSysUtils.h"

// The demo portraits (resources/portraits, embedded by the build): JPEG
// bytes of portrait Index (0-based); empty past the last.
std::string_view IdCheckPortrait(size_t index);

namespace {

namespace W = IdCheckWire;

// The reason of the error reply to a check without a live session.
constexpr const char* kNoSession = "请先登录";

// Returns 0–15 for a hex digit in either case and -1 for anything else; PercentDecode uses -1 to
// keep a malformed escape as literal text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns "+" into a blank and "%XY" into the byte 0xXY; a "%" without two hex digits after it is
// kept, so "a%2" stays "a%2" while "a%41" gives "aA". Bytes are not re-encoded, so the result
// keeps the client's character set.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Gbk(const char* utf8) {
  return Utf8ToGbk(utf8);
}

// Every check reply is status 200 GBK text; its first line, OK or ERR, carries the outcome.
THttpReply Text(std::string body) {
  return THttpReply::Text(200, std::move(body), "text/plain; charset=GBK");
}

THttpReply Error(const char* reasonUtf8) {
  return Text("ERR\r\n" + Gbk(reasonUtf8));
}

THttpReply Status(int status, const char* text) {
  return THttpReply::Text(status, text);
}

// The fields a form must carry, all of them non-empty.
bool Has(const std::map<std::string, std::string>& form, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const auto it = form.find(n);
    if (it == form.end() || it->second.empty()) return false;
  }
  return true;
}

// Callers run Has first; for a missing name, at throws std::out_of_range.
const std::string& Get(const std::map<std::string, std::string>& form, const char* name) {
  return form.at(name);
}

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Identity numbers compare with the check character in either case.
bool SameId(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, so "44030519750721035x" matches the stored "...035X".
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// Linear scan; the first record that matches wins.
const TIdCheckPerson* FindPerson(std::string_view id) {
  for (const TIdCheckPerson& p : TIdCheckSite::People())
    if (SameId(p.Id, id)) return &p;
  return nullptr;
}

}  // namespace

// Splits on "&", then at the first "="; "a=1&&b" gives a="1" and b="", skipping the empty pair.
// emplace keeps the first value of a repeated name, so "a=1&a=2" gives a="1". Because the loop
// runs while pos <= size, the last pair is read without a trailing "&".
std::map<std::string, std::string> DecodeForm(std::string_view body) {
  std::map<std::string, std::string> form;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(pos, end - pos);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      std::string name = PercentDecode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
      form.emplace(std::move(name), std::move(value));
    }
    pos = end + 1;
  }
  return form;
}

// ---------------------------------------------------------------------------

TIdCheckSite::TIdCheckSite(TIdCheckSiteOptions options) : options_(std::move(options)) {}

// Built once, on the first call. Names are held as GBK so they compare byte for byte with GBK form
// fields. The last record has no portrait, so Identity reports "0" for it and Photo refuses it.
const std::vector<TIdCheckPerson>& TIdCheckSite::People() {
  static const std::vector<TIdCheckPerson> people = {
      {"110101198005120137", Gbk("王建国"), IdCheckPortrait(0)},
      {"310104199203080245", Gbk("李秀英"), IdCheckPortrait(1)},
      {"44030519750721035X", Gbk("陈志强"), IdCheckPortrait(2)},
      {"510107198809160460", Gbk("刘丽"), IdCheckPortrait(3)},
      {"150105196611020578", Gbk("张伟"), IdCheckPortrait(4)},
      {"110221800615013", Gbk("赵磊"), {}},  // an old 15-character number, no portrait on record
  };
  return people;
}

const std::vector<TIdCheckVehicle>& TIdCheckSite::Vehicles() {
  static const std::vector<TIdCheckVehicle> vehicles = {
      {Gbk("京") + "A12345", "1234", "5678"},
      {Gbk("粤") + "B8C901", "4C2D", "0917"},
  };
  return vehicles;
}

// One handler serves all four routes, and Handle chooses by path; the portrait route is GET, so
// HEAD reaches it too.
void TIdCheckSite::Install(TExchangeHttp& server) {
  const auto handler = [this](const THttpRequest& request) { return Handle(request); };
  server.Route("POST", W::kIdentityPath, handler);
  server.Route("POST", W::kDriverPath, handler);
  server.Route("POST", W::kCarPath, handler);
  server.Route("GET", W::kPhotoPath, handler);
}

THttpReply TIdCheckSite::Handle(const THttpRequest& request) {
  const std::string& path = request.Path;
  if (path == W::kPhotoPath) return Photo(request.Query, request.Peer);
  if (path != W::kIdentityPath && path != W::kDriverPath && path != W::kCarPath)
    return Status(404, "not found");
  const auto form = DecodeForm(request.Body);
  if (path == W::kIdentityPath) return Identity(form, request.Peer);
  if (path == W::kDriverPath) return Driver(form, request.Peer);
  return Car(form, request.Peer);
}

// Without a LiveSession callback no session counts as live, and every check stops at kNoSession.
bool TIdCheckSite::Live(const std::string& user, const std::string& peer) const {
  return options_.LiveSession && options_.LiveSession(user, peer);
}

// Checks run in this order: fields, digest, session, lookup. Rejections before the lookup cost
// nothing. A known number is charged whether or not the name matches; an unknown one is not.
THttpReply TIdCheckSite::Identity(const std::map<std::string, std::string>& form, const std::string& peer) {
  if (!Has(form, {"username", "Card_ID", "Card_Name", "CRC"})) return Error("参数不完整");
  const std::string& user = Get(form, "username");
  const std::string& id = Get(form, "Card_ID");
  const std::string& name = Get(form, "Card_Name");
  if (Get(form, "CRC") != IdCheckDigest(options_.Tag, user, id, name)) {
    Log("idcheck identity user=" + user + " refused: wrong digest");
    return Error("校验码错误");
  }
  if (!Live(user, peer)) {
    Log("idcheck identity user=" + user + " refused: no session from " + peer);
    return Error(kNoSession);
  }
  const TIdCheckPerson* person = FindPerson(id);
  if (!person) {
    Log("idcheck identity user=" + user + " id=" + id + " unknown");
    return Text("OK\r\n" + std::string(W::kNoSuchNumber));
  }
  Charge(user);
  if (person->Name != name) {
    Log("idcheck identity user=" + user + " id=" + id + " name mismatch");
    return Text("OK\r\n" + std::string(W::kNameMismatch));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keyed by the stored number rather than the sent one, so case differences in the check
    // character share one grant. A repeat match refreshes the time.
    grants_[{user, person->Id}] = std::chrono::steady_clock::now();
  }
  Log("idcheck identity user=" + user + " id=" + id + " match");
  return Text("OK\r\n" + std::string(W::kMatch) + "\r\n" + (person->Photo.empty() ? "0" : "1"));
}

// Every refusal gives the same 404. A portrait needs a live session and a match by the same user
// for that person within kPhotoGrantSeconds.
THttpReply TIdCheckSite::Photo(std::string_view query, const std::string& peer) {
  const auto fields = DecodeForm(query);
  const auto id = fields.find("id");
  const auto user = fields.find("username");
  if (id == fields.end() || user == fields.end()) return Status(404, "not found");
  const TIdCheckPerson* person = FindPerson(id->second);
  if (!person || person->Photo.empty() || !Live(user->second, peer)) return Status(404, "not found");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = grants_.find({user->second, person->Id});
    if (it == grants_.end() ||
        std::chrono::steady_clock::now() - it->second > std::chrono::seconds(kPhotoGrantSeconds))
      return Status(404, "not found");
  }
  return THttpReply::Text(200, std::string(person->Photo), "image/jpeg");
}

// The digest covers region plus number. The lookup uses the number alone, and an unknown number or
// wrong name both get the same uncharged reply with no OK/ERR line.
THttpReply TIdCheckSite::Driver(const std::map<std::string, std::string>& form, const std::string& peer) {
  if (!Has(form, {"username", "CRC", "diqu", "hao", "name"})) return Error("参数不完整");
  const std::string& user = Get(form, "username");
  const std::string& region = Get(form, "diqu");
  const std::string& id = Get(form, "hao");
  const std::string& name = Get(form, "name");
  if (Get(form, "CRC") != IdCheckDigest(options_.Tag, user, region + id, name)) return Error("校验码错误");
  if (!Live(user, peer)) {
    Log("idcheck driver user=" + user + " refused: no session from " + peer);
    return Error(kNoSession);
  }
  const TIdCheckPerson* person = FindPerson(id);
  if (!person || person->Name != name) return Text(Gbk("无此驾驶证记录"));
  Charge(user);
  Log("idcheck driver user=" + user + " id=" + id);
  return Text(Gbk("OK\r\n驾驶证状态：正常\r\n准驾车型：A2\r\n发证地区：") + region);
}

THttpReply TIdCheckSite::Car(const std::map<std::string, std::string>& form, const std::string& peer) {
  if (!Has(form, {"username", "CRC", "diqu", "chepai", "fadong", "shibie", "carType"}))
    return Error("参数不完整");
  const std::string& user = Get(form, "username");
  const std::string& plate = Get(form, "chepai");
  const std::string& engine = Get(form, "fadong");
  const std::string& frame = Get(form, "shibie");
  // The digest's third part is region plus plate and its fourth is engine plus frame.
  if (Get(form, "CRC") != IdCheckDigest(options_.Tag, user, Get(form, "diqu") + plate, engine + frame))
    return Error("校验码错误");
  if (!Live(user, peer)) {
    Log("idcheck car user=" + user + " refused: no session from " + peer);
    return Error(kNoSession);
  }
  for (const TIdCheckVehicle& v : Vehicles()) {
    // The plate must match exactly; engine and frame ignore letter case. carType is echoed back
    // without any check.
    if (v.Plate == plate && SameId(v.Engine, engine) && SameId(v.Frame, frame)) {
      Charge(user);
      Log("idcheck car user=" + user + " plate=" + plate);
      return Text(Gbk("OK\r\n车辆状态：正常\r\n车辆类型：") + Get(form, "carType"));
    }
  }
  return Text(Gbk("无此车辆记录"));
}

// Locked because handlers on different connection threads may charge at the same time.
void TIdCheckSite::Charge(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++charges_[user];
}

int64_t TIdCheckSite::TotalCharges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t total = 0;
  for (const auto& [user, count] : charges_) total += count;
  return total;
}

int64_t TIdCheckSite::Charges(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = charges_.find(user);
  return it == charges_.end() ? 0 : it->second;
}

// Lines are assembled from GBK text and converted here, since the server's log takes UTF-8.
void TIdCheckSite::Log(const std::string& line) const {
  if (options_.Log) options_.Log(GbkToUtf8(line));
}
