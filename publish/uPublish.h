// Publishing offers: the composition of an offer's one line of text from the
// compose windows' fields, the telephone text, the interval between two
// accepted offers, the upload and its counters, and the main window's
// publish command as numbered steps with the windows passed in as hooks.
// The compose windows (uNewMsg*.h) and the command-line client call this.
//
// Two kinds of offers (protocol/uMsgCategory.h): a freight offer (货源,
// mcFreight: has goods, needs a vehicle) and a vehicle offer (车源,
// mcVehicle: has a vehicle, needs goods).
// Composition works on display text (UTF-8); the text becomes GBK only
// when the offer is made (MakeOffer), which refuses a character outside GBK
// with a clear message instead of sending "?" in its place. The text the
// server gets ends with " (WM)"; the preview never shows it.
//
// Threads: everything here runs on one thread at a time (the GUI thread in
// the program). Settings are written through TConfig's own lock;
// LastPublishTick is an atomic of the data module.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/uSession.h"
#include "protocol/uMsgCategory.h"
#include "zrbase/ZRSysUtils.h"

class TConfig;
class TdmMain;

// The texts of publishing (UTF-8).
inline constexpr std::string_view kPublishForbiddenText = "你被禁止发布信息，请咨询所属运营商";
inline constexpr std::string_view kPublishTooSoonText = "发布间隔时间未到，请过一会再发布";
inline constexpr std::string_view kPublishAcceptedText = "发布成功";
inline constexpr std::string_view kPublishRefusedText = "发布被拒绝";
inline constexpr std::string_view kPublishNetworkErrorText = "网络错误，发布失败";
// The offer went out and its answer did not come: the exchange may hold it.
inline constexpr std::string_view kPublishUnknownText =
    "网络中断，不能确定信息是否已发布。请稍后在信息板上查看。";
// The same offer again, after such an answer: it was found on its board.
inline constexpr std::string_view kPublishAlreadyThereText =
    "信息板上已有这条信息（网络中断前已发布成功），这次不再重复发布。";
// Appended to every text sent.
inline constexpr std::string_view kPublishMark = " (WM)";

// The most bytes (GBK) of an offer's text as sent, mark included: twenty
// offers of this size still fit one board page, whose list travels in one
// 16-bit length field.
inline constexpr size_t kMaxOfferTextBytes = 500;
// The most bytes (GBK) of the telephone text sent with an offer.
inline constexpr size_t kMaxOfferTelBytes = 255;
// The most characters of the small fields (quantity, length, count) and of
// the extra information; the windows stop typing there and the
// command-line client refuses longer values.
inline constexpr int kMaxSmallFieldChars = 8;
inline constexpr int kMaxExtraChars = 100;

// An offer that cannot be sent as composed: a character outside GBK, a text
// or field too long. The message (GBK) says what to change.
class EOfferText : public Exception {
 public:
  using Exception::Exception;
};

// ------------------------------------------------------------ composition

// Text without characters of code below 33 at both ends.
std::string TrimBelow33(std::string_view utf8);

// The fields of a compose window as shown (UTF-8): the captions of the
// departure and destination buttons, whether a destination is chosen (its
// code), and the offer controls.
struct TOfferFields {
  std::string From;    // btnCityFrom caption
  std::string To;      // btnCityTo caption
  int32_t ToCity = 0;  // btnCityTo tag: 0 = no destination
  std::string Goods = "货";
  std::string Quantity;
  std::string Unit = "吨";
  std::string Length;  // copied as typed when filled
  std::string Vehicle = "车";
  std::string Count;
  std::string Extra;
};

// "广州->北京 有钢材20吨, 求9.6米平板车2辆, 急"
std::string ComposeFreightText(const TOfferFields& f);
// "广州->北京方向 有9.6米平板车2辆, 求货, 急"
std::string ComposeVehicleText(const TOfferFields& f);
std::string ComposeText(int32_t kind, const TOfferFields& f);

// The destination caption rule: with a destination (ToCity not 0) in
// another province than the departure, the province name followed by the
// city name (the city name alone when both names are equal); otherwise
// Caption unchanged.
std::string DestinationCaption(int32_t fromCity, int32_t toCity, std::string_view caption);

// The units of the quantity, in the drop-down's order.
const std::vector<std::string_view>& QuantityUnits();

// Checks the lengths of the typed fields (kMaxSmallFieldChars,
// kMaxExtraChars, counted in characters); raises EOfferText naming the
// field.
void CheckOfferFields(const TOfferFields& f);

// ------------------------------------------------------------- telephone

// Which of the account's numbers go with an offer (the first always does).
struct TTelChoice {
  bool Tel2 = false;
  bool Mobile = false;
  bool Company = false;
};

// Tel1, then "; " and each chosen value in the order Tel2, Mobile, Company;
// the values as the login gave them (GBK). An empty value is never added.
std::string BuildTelephoneText(const TSession& session, const TTelChoice& choice);

// --------------------------------------------------------------- interval

// Whether an offer may be sent now: the time since the last accepted offer
// (LastPublishTick, 0 before the first one, so that the tick count itself is
// compared) is strictly more than Interval (ms, sign-extended). The two
// unsigned 32-bit counts are subtracted as signed 64-bit values; a negative
// difference means the counter wrapped since the last offer, and 2^32 is
// added to it so the real time passed counts.
bool PublishIntervalElapsed(uint32_t now, uint32_t lastPublishTick, int32_t interval);

// --------------------------------------------------------------- sending

// One offer ready to send.
struct TOffer {
  int32_t Kind = mcFreight;
  int32_t FromCity = 0;
  int32_t PutCity = 0;
  int32_t ToCity = 0;
  std::string Text;  // GBK, without the mark
  std::string Tel;   // GBK
};

// An offer of composed text TextUtf8. Raises EOfferText when the text holds
// a character outside GBK or when text (with the mark) or telephone text
// exceed their limits.
TOffer MakeOffer(int32_t kind, int32_t fromCity, int32_t putCity, int32_t toCity, std::string_view textUtf8,
                 std::string telGbk);

// The request of an offer: kind, departure, publishing and destination
// city, the text with the mark, the telephones, the home city and the user
// name of the settings.
TMPUpload01Request UploadRequest(const TOffer& offer, int32_t homeCity, const std::string& userName);

// The outcome of one offer.
struct TPublishResult {
  enum TVerdict {
    pvAccepted,      // the server accepted it
    pvRefused,       // the server refused it
    pvUnknown,       // it went out and the answer was lost: the server may hold it
    pvAlreadyThere,  // an earlier upload of it whose answer was lost is on its
                     // board: it was not sent again
  };
  TVerdict Verdict = pvRefused;
  bool Accepted = false;  // the offer is on the board (pvAccepted, pvAlreadyThere)
  int32_t Result = 0;     // the server's result (pvAccepted, pvRefused; > 0 accepted)
  std::string Message;    // the text for the verdict (kPublish...Text)
  std::string Detail;     // pvUnknown: how the answer was lost (UTF-8, for logs)
};

// Sends offers over the session's connection and keeps the counters.
//
// An upload is never sent twice by the connection (it changes data), so an
// answer lost after the request went out leaves the outcome unknown: the
// publisher says so (pvUnknown) and remembers the offer (user, kind, text,
// the board it went to) for kUnsureKeepMs. Before the same offer is sent
// again within that time, the newest offers of its kind on that board (at
// most kUnsureLookDepth, through list pages, which are safe to repeat) are
// read: when one of them is it (same publisher, kind and text, not deleted),
// it is not sent again (pvAlreadyThere) and counts as accepted then; when
// none is, the earlier upload was lost and the offer is sent. A failure
// before the request went out (no connection, a refused login again) stays
// a failure and is not remembered. One publisher should live as long as the
// session's windows (the main window keeps one), so that it remembers.
class TPublisher {
 public:
  using TTickSource = std::function<uint32_t()>;
  static constexpr uint32_t kUnsureKeepMs = 30 * 60 * 1000;
  static constexpr int32_t kUnsureLookDepth = 50;

  // The channel, the settings and the data module's last tick must outlive
  // the publisher. Tick: the millisecond tick counter (GetTickCount when
  // empty).
  TPublisher(TSessionChannel& channel, TConfig& config, std::atomic<uint32_t>& lastPublishTick,
             TTickSource tick = {});

  // Sends one offer (or finds it on its board, above). Accepted (result >
  // 0): LastUploadDate := LastRun (which resets UploadCount when the day
  // changed), UploadCount + 1, LastPublishTick := now (for pvAlreadyThere:
  // the time the earlier upload went out). Refused or unknown: nothing
  // changes. Errors of the channel before the upload went out, and of the
  // look-up, pass on (nothing changes).
  TPublishResult Publish(const TOffer& offer, const TSession& session);

  // PublishIntervalElapsed for now and the session's interval.
  bool IntervalElapsed(const TSession& session) const;

 private:
  // An offer whose upload went out without an answer.
  struct TUnsure {
    std::string User;  // GBK
    int32_t Kind = 0;
    int32_t PutCity = 0;
    std::string Text;  // GBK, without the mark
    uint32_t SentTick = 0;
  };
  // Whether Unsure's offer is among the newest of its kind on its board.
  bool OnItsBoard(const TUnsure& unsure) const;
  void CountAccepted(uint32_t tick);

  TSessionChannel& channel_;
  TConfig& config_;
  std::atomic<uint32_t>& lastPublishTick_;
  TTickSource tick_;
  std::vector<TUnsure> unsure_;
};

// ------------------------------------------------------ publish command

// What a compose window returned: the cities and the texts (GBK, at most
// one of them non-empty for the windows of one kind).
struct TComposed {
  int32_t FromCity = 0;
  int32_t PutCity = 0;
  int32_t ToCity = 0;
  std::string VehicleText;  // GBK
  std::string FreightText;  // GBK
  std::string Tel;          // GBK
};

// The main window's publish command (both menu items and the bar button):
//   1. PublishRight < 0: Message(kPublishForbiddenText); stop (no window).
//   2. Compose (the window; it checks the interval on its OK); BringToFront;
//      stop when it returned false.
//   3. PauseRefresh.
//   4. For each non-empty text, vehicle first: send it (a new connection
//      logs in again first; when that needs the login window, or the
//      silent login again was refused, LoginDialog runs and a cancelled
//      login stops here, silently), Message with the verdict, BringToFront.
//      An unknown outcome (kPublishUnknownText) stops here; an error while
//      sending: Message (kPublishNetworkErrorText), or the refusal's text
//      of a login again; stop.
//   5. ResumeRefresh, on every path once step 3 ran (the stops of step 4
//      and errors included).
// Hooks left empty are skipped.
class TPublishCommand {
 public:
  struct THooks {
    std::function<bool(TComposed&)> Compose;
    std::function<void()> PauseRefresh;
    std::function<void()> ResumeRefresh;
    std::function<bool()> LoginDialog;
    std::function<void(const std::string&)> Message;  // UTF-8
    std::function<void()> BringToFront;
  };

  TPublishCommand(TPublisher& publisher, THooks hooks) : publisher_(publisher), hooks_(std::move(hooks)) {}

  // Session: read before the window opens (the rights) and again before
  // sending (a login in between replaces it). Returns how many offers were
  // accepted.
  int Run(const std::function<TSession()>& session);

 private:
  TPublisher& publisher_;
  THooks hooks_;
};
