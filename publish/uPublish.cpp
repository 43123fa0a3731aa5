/*
 * Turns compose-window fields into an offer's one line of text, checks it and converts it to GBK,
 * then sends it through TPublisher. TPublisher keeps an upload whose answer was lost from being
 * sent twice. Publish first drops remembered unsure offers older than kUnsureKeepMs. It then looks
 * for a matching one on its board through OnItsBoard, and only after that builds the request and
 * exchanges it; TWatchedUploadResponse tells a failure before the request went out from one after.
 * Both accepted paths go through CountAccepted, which updates the settings and the shared last
 * tick. TPublishCommand::Run drives the compose hook and the refresh pause, makes one Publish call
 * per non-empty text, and turns each outcome or error into a message.
 */
#include "publish/uPublish.h"

#include <algorithm>

#include "app/uConfig.h"
#include "app/uLogin.h"
#include "board/uBoardExchange.h"
#include "refdata/uRefData.h"
#include "zrbase/ZRTick.h"

namespace {

// Characters (code points) of UTF-8 text.
int CharCount(std::string_view utf8) {
  int n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). So "9.6" gives 3, and a
  // two-character Chinese word of six bytes gives 2.
  for (const char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// A field of only spaces or control characters counts as empty, so it adds nothing to the composed
// text.
bool Filled(std::string_view field) {
  return !TrimBelow33(field).empty();
}

// The limit is in code points as CharCount counts them, not bytes. The thrown message is converted
// to GBK and names the field.
void CheckField(std::string_view value, int maxChars, const char* name) {
  if (CharCount(value) > maxChars)
    throw EOfferText(Utf8ToGbk(std::string(name) + "太长，最多" + std::to_string(maxChars) + "个字"));
}

// The upload's answer, noting when its reading begins: the channel reads a
// response only once its request has gone out whole, so an exchange that
// fails before then has sent nothing, and one that fails after has lost the
// answer to a request the server may have carried out.
class TWatchedUploadResponse : public TMPUpload01Response {
 public:
  // Reaching LoadFromStream means the request went out whole. Sent is set before loading, so a
  // failure while reading the answer still counts as sent.
  void LoadFromStream(TStream& stream) override {
    Sent = true;
    TMPUpload01Response::LoadFromStream(stream);
  }
  bool Sent = false;
};

// Pauses the board's refresh for its lifetime (the hooks may be empty).
class TRefreshPause {
 public:
  explicit TRefreshPause(const TPublishCommand::THooks& hooks) : hooks_(hooks) {
    if (hooks_.PauseRefresh) hooks_.PauseRefresh();
  }
  // Resume runs on every exit from the owning scope, exceptions included, which Run's early
  // returns rely on.
  ~TRefreshPause() {
    if (hooks_.ResumeRefresh) hooks_.ResumeRefresh();
  }
  TRefreshPause(const TRefreshPause&) = delete;
  TRefreshPause& operator=(const TRefreshPause&) = delete;

 private:
  // The hooks are held by reference, not copied, so the THooks must outlive the pause; in Run it
  // is the command's own member.
  const TPublishCommand::THooks& hooks_;
};

}  // namespace

// Works byte by byte. Every byte of a multi-byte UTF-8 character is 128 or more, so only ASCII
// spaces and control characters are trimmed. An all-blank text gives an empty string.
std::string TrimBelow33(std::string_view utf8) {
  size_t begin = 0, end = utf8.size();
  while (begin < end && static_cast<unsigned char>(utf8[begin]) < 33) ++begin;
  while (end > begin && static_cast<unsigned char>(utf8[end - 1]) < 33) --end;
  return std::string(utf8.substr(begin, end - begin));
}

std::string ComposeFreightText(const TOfferFields& f) {
  // With no destination, the departure caption stands alone with no space after it, e.g. From "广州"
  // gives "广州有货...".
  std::string t = f.ToCity != 0 ? f.From + "->" + f.To + " " : f.From;
  t += "有" + f.Goods;
  // Quantity, Count and Extra are trimmed before use. Goods, Unit, Vehicle and the filled Length
  // go in as they are.
  if (Filled(f.Quantity)) t += TrimBelow33(f.Quantity) + f.Unit;
  t += ", 求";
  if (Filled(f.Length)) t += f.Length + "米";
  t += f.Vehicle;
  if (Filled(f.Count)) t += TrimBelow33(f.Count) + "辆";
  if (Filled(f.Extra)) t += ", " + TrimBelow33(f.Extra);
  return t;
}

std::string ComposeVehicleText(const TOfferFields& f) {
  // The same pieces as the freight text with the halves swapped: the vehicle after 有, the goods
  // after 求, and 方向 after the destination.
  std::string t = f.ToCity != 0 ? f.From + "->" + f.To + "方向 " : f.From;
  t += "有";
  if (Filled(f.Length)) t += f.Length + "米";
  t += f.Vehicle;
  if (Filled(f.Count)) t += TrimBelow33(f.Count) + "辆";
  t += ", 求" + f.Goods;
  if (Filled(f.Quantity)) t += TrimBelow33(f.Quantity) + f.Unit;
  if (Filled(f.Extra)) t += ", " + TrimBelow33(f.Extra);
  return t;
}

// Any kind other than mcVehicle composes as freight.
std::string ComposeText(int32_t kind, const TOfferFields& f) {
  return kind == mcVehicle ? ComposeVehicleText(f) : ComposeFreightText(f);
}

// The caption only matters when the rule does not apply, so calling this again with the same
// cities on its own result gives the same text.
std::string DestinationCaption(int32_t fromCity, int32_t toCity, std::string_view caption) {
  if (toCity == 0 || ProvinceOfCity(fromCity) == ProvinceOfCity(toCity)) return std::string(caption);
  const std::string_view province = ProvinceName(toCity);
  const std::string_view city = CityName(toCity);
  return province == city ? std::string(city) : std::string(province) + std::string(city);
}

// Built once on first use. The compose windows fill the unit drop-down from it, and Reset selects
// index 0, its first unit.
const std::vector<std::string_view>& QuantityUnits() {
  static const std::vector<std::string_view> units = {"吨", "方", "件", "车", "张", "公斤"};
  return units;
}

// Checks in this order and stops at the first field over its limit.
void CheckOfferFields(const TOfferFields& f) {
  CheckField(f.Quantity, kMaxSmallFieldChars, "数量");
  CheckField(f.Length, kMaxSmallFieldChars, "车长");
  CheckField(f.Count, kMaxSmallFieldChars, "车辆数");
  CheckField(f.Extra, kMaxExtraChars, "附加信息");
}

// E.g. Tel1 "123", Tel2 chosen but empty, Mobile chosen "456" gives "123; 456".
std::string BuildTelephoneText(const TSession& session, const TTelChoice& choice) {
  std::string tel = session.Tel1;
  if (choice.Tel2 && !session.Tel2.empty()) tel += "; " + session.Tel2;
  if (choice.Mobile && !session.Mobile.empty()) tel += "; " + session.Mobile;
  if (choice.Company && !session.Company.empty()) tel += "; " + session.Company;
  return tel;
}

// E.g. now 5 after a last tick of 4294967290: the difference is -4294967285, and adding 2^32 gives
// 11 ms. A negative interval lets any elapsed time, even 0, pass.
bool PublishIntervalElapsed(uint32_t now, uint32_t lastPublishTick, int32_t interval) {
  int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(lastPublishTick);
  if (elapsed < 0) elapsed += int64_t{1} << 32;  // the counter wrapped since the last offer
  return elapsed > static_cast<int64_t>(interval);
}

// Runs three checks in order: GBK conversion, text length with the mark, telephone length. The
// text limit counts GBK bytes: 247 two-byte characters (494 bytes) plus the 5-byte mark make 499
// and pass, while 248 make 501 and fail. Nothing is sent here, so a window can call it only to
// check.
TOffer MakeOffer(int32_t kind, int32_t fromCity, int32_t putCity, int32_t toCity, std::string_view textUtf8,
                 std::string telGbk) {
  TOffer offer;
  offer.Kind = kind;
  offer.FromCity = fromCity;
  offer.PutCity = putCity;
  offer.ToCity = toCity;
  if (!Utf8ToGbkExact(textUtf8, offer.Text))
    throw EOfferText(Utf8ToGbk("信息中含有无法发送的字符，请改用其它字"));
  if (offer.Text.size() + kPublishMark.size() > kMaxOfferTextBytes)
    throw EOfferText(Utf8ToGbk("信息太长，请缩短附加信息"));
  if (telGbk.size() > kMaxOfferTelBytes) throw EOfferText(Utf8ToGbk("电话太长，请少选几个号码"));
  offer.Tel = std::move(telGbk);
  return offer;
}

// The mark is added here and nowhere earlier. TOffer::Text and the unsure record stay without it,
// and OnItsBoard adds it back to compare.
TMPUpload01Request UploadRequest(const TOffer& offer, int32_t homeCity, const std::string& userName) {
  TMPUpload01Request request;
  request.Category = offer.Kind;
  request.CityFrom = offer.FromCity;
  request.CityPut = offer.PutCity;
  request.CityTo = offer.ToCity;
  request.Content = offer.Text + std::string(kPublishMark);
  request.Tel = offer.Tel;
  request.UserRegion = homeCity;
  request.UserName = userName;
  return request;
}

// -------------------------------------------------------------- publisher

TPublisher::TPublisher(TSessionChannel& channel, TConfig& config, std::atomic<uint32_t>& lastPublishTick,
                       TTickSource tick)
    : channel_(channel), config_(config), lastPublishTick_(lastPublishTick), tick_(std::move(tick)) {
  // Falling back to the system tick means IntervalElapsed and Publish can always call tick_.
  if (!tick_) tick_ = [] { return GetTickCount(); };
}

bool TPublisher::IntervalElapsed(const TSession& session) const {
  return PublishIntervalElapsed(tick_(), lastPublishTick_.load(), session.PublishInterval);
}

// Publish passes the earlier upload's SentTick for an offer found on its board, so the interval
// counts from when that upload really went out.
void TPublisher::CountAccepted(uint32_t tick) {
  // A new day restarts the day's count (a new upload date resets it).
  config_.Update([](TSettings& s) {
    s.SetLastUploadDate(s.LastRun);
    ++s.UploadCount;
  });
  lastPublishTick_.store(tick);
}

// Reads the publishing board's pages for the offer's kind, starting from the newest. It stops at
// the first match, when pager.Read() reaches kUnsureLookDepth, or when no older page exists.
// Channel errors pass out to Publish.
bool TPublisher::OnItsBoard(const TUnsure& unsure) const {
  const TBoardExchange exchange(channel_);
  TBoardPager pager(exchange);
  const std::string content = unsure.Text + std::string(kPublishMark);
  TBoardPage page = pager.Start(unsure.PutCity, unsure.Kind);
  for (;;) {
    for (const TMyMsgItem& m : page.Items)
      if (m.Category == unsure.Kind && m.State != msDeleted && m.Publisher() == unsure.User &&
          m.Content() == content)
        return true;
    if (!pager.HasOlder() || pager.Read() >= kUnsureLookDepth) return false;
    page = pager.Older();
  }
}

TPublishResult TPublisher::Publish(const TOffer& offer, const TSession& session) {
  const std::string user = config_.Value().Username;
  const uint32_t now = tick_();
  // The subtraction is unsigned, so a wrapped tick still gives the true age: SentTick 4294967000
  // and now 1000 give 1296 ms.
  std::erase_if(unsure_, [now](const TUnsure& u) { return now - u.SentTick >= kUnsureKeepMs; });
  TPublishResult result;

  // The same offer after an answer that never came: it may be there already.
  const auto earlier = std::find_if(unsure_.begin(), unsure_.end(), [&](const TUnsure& u) {
    // Cities are not compared; the look-up searches the remembered PutCity, not the new offer's.
    return u.User == user && u.Kind == offer.Kind && u.Text == offer.Text;
  });
  if (earlier != unsure_.end()) {
    // Copied before erase, since erase invalidates the iterator and the element it points to.
    const TUnsure found = *earlier;
    const bool there = OnItsBoard(found);  // a failure keeps the entry for the next try
    unsure_.erase(earlier);
    if (there) {
      CountAccepted(found.SentTick);
      result.Verdict = TPublishResult::pvAlreadyThere;
      result.Accepted = true;
      result.Message = kPublishAlreadyThereText;
      return result;
    }
    // Not on its board: that upload was lost on its way; this one goes out.
  }

  const TMPUpload01Request request = UploadRequest(offer, session.HomeCity, user);
  TWatchedUploadResponse response;
  try {
    channel_.Exchange(request, response);
  } catch (const Exception& e) {
    if (!response.Sent) throw;
    // The tick taken at the start of Publish becomes SentTick; the board look-up, if any, ran
    // before it.
    unsure_.push_back({user, offer.Kind, offer.PutCity, offer.Text, now});
    result.Verdict = TPublishResult::pvUnknown;
    result.Message = kPublishUnknownText;
    result.Detail = e.MessageUtf8();
    return result;
  }
  // A Result of 0 or below is a refusal and leaves Verdict at its default, pvRefused.
  result.Result = response.Result;
  result.Accepted = response.Result > 0;
  if (!result.Accepted) {
    result.Message = kPublishRefusedText;
    return result;
  }
  // A fresh tick, taken after the exchange returned, becomes the last publish tick.
  CountAccepted(tick_());
  result.Verdict = TPublishResult::pvAccepted;
  result.Message = kPublishAcceptedText;
  return result;
}

// -------------------------------------------------------- publish command

int TPublishCommand::Run(const std::function<TSession()>& session) {
  auto message = [this](std::string_view text) {
    if (hooks_.Message) hooks_.Message(std::string(text));
  };
  auto front = [this] {
    if (hooks_.BringToFront) hooks_.BringToFront();
  };

  // A forbidden user gets only the message: no window opens and nothing is brought to front.
  if (session().PublishRight < 0) {
    message(kPublishForbiddenText);
    return 0;
  }
  TComposed composed;
  // A missing Compose hook counts as a cancelled window. The main window is brought to front
  // before either outcome returns.
  const bool ok = hooks_.Compose && hooks_.Compose(composed);
  front();
  if (!ok) return 0;

  // From here on, every return, the catch blocks' included, resumes the refresh when pause is
  // destroyed.
  const TRefreshPause pause(hooks_);
  int accepted = 0;
  // The texts are held by reference, not copied. The vehicle text goes first, and an empty one is
  // skipped.
  const struct {
    int32_t Kind;
    const std::string& Text;
  } texts[] = {{mcVehicle, composed.VehicleText}, {mcFreight, composed.FreightText}};
  for (const auto& t : texts) {
    if (t.Text.empty()) continue;
    TOffer offer;
    offer.Kind = t.Kind;
    offer.FromCity = composed.FromCity;
    offer.PutCity = composed.PutCity;
    offer.ToCity = composed.ToCity;
    offer.Text = t.Text;
    offer.Tel = composed.Tel;
    TPublishResult result;
    try {
      // session() is called inside the lambda, so a login done through LoginDialog is seen by this
      // Publish call.
      WithLoginDialog([&] { result = publisher_.Publish(offer, session()); }, hooks_.LoginDialog);
    } catch (const EAbort&) {
      // The user did not log in again: nothing sent, nothing to say.
      return accepted;
    } catch (const ELogin& e) {
      // A login again was refused and no window could take over: its own text.
      message(e.MessageUtf8());
      front();
      return accepted;
    } catch (const Exception&) {
      message(kPublishNetworkErrorText);
      front();
      return accepted;
    }
    // A refused offer still shows its message, and the loop goes on to the next text.
    if (result.Accepted) ++accepted;
    message(result.Message);
    front();
    // The connection broke under the upload: nothing more goes out now.
    if (result.Verdict == TPublishResult::pvUnknown) return accepted;
  }
  return accepted;
}
