/*
 * Supplies the logic behind the message view: the builders for its label texts and TMsgView, which
 * runs each server exchange for the selected board slot. Every exchange goes through Run, which
 * pauses the board refresh with a TPause and turns a declined re-login into a false result.
 * OpenSelected copies the selected slot and calls GetTel, which builds TelRequest from the slot's
 * place. It writes the answer back only when the selection, read again, still holds the same key.
 * ChangeState and GetUserInfo take the same Run path; CountView and IsOwnMessage use the config.
 */
#include "board/uViewLogic.h"

#include <algorithm>
#include <cstdio>

#include "app/uConfig.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "protocol/uMsgTel.h"
#include "protocol/uMsgTime.h"
#include "refdata/uRefData.h"
#include "zrbase/ZRSysUtils.h"
#include "zrbase/ZRXML.h"

namespace {

bool StartsWith(std::string_view s, std::string_view p) {
  // substr stops at the end of s, so a shorter s simply compares unequal.
  return s.substr(0, p.size()) == p;
}
bool EndsWith(std::string_view s, std::string_view p) {
  // The size check comes first, because s.size() - p.size() would wrap around for a shorter s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string CityText(int32_t code) {
  return std::string(ProvinceName(code)) + std::string(CityName(code));
}

// Pauses the refresh for its lifetime.
class TPause {
 public:
  // The pause in the constructor and the resume in the destructor pair up on every way out of the
  // scope, exceptions included. Copying is deleted so that the resume cannot run twice.
  explicit TPause(TBoardPause& pause) : pause_(pause) { pause_.PauseRefresh(); }
  ~TPause() { pause_.ResumeRefresh(); }
  TPause(const TPause&) = delete;
  TPause& operator=(const TPause&) = delete;

 private:
  TBoardPause& pause_;
};

}  // namespace

// ------------------------------------------------------------------- texts

TSelectedSlot& NoSelectedSlot() {
  class TNone final : public TSelectedSlot {
   public:
    TMyMsgItem* Selected() override { return nullptr; }
    TSlotPlace Place() const override { return {}; }
    void Reload(int64_t) override {}
  };
  // One shared instance for the program's lifetime: Selected is always null, and Reload ignores
  // its key.
  static TNone none;
  return none;
}

std::string MembershipLink(const std::string& siteGbk) {
  if (!StartsWith(siteGbk, "<url>") || !EndsWith(siteGbk, "</url>")) return siteGbk;
  TZRXMLDocument doc;
  doc.LoadFromString(siteGbk);
  TZRXMLNode* root = doc.Root();
  if (!root || !root->HasNodes()) return {};
  return root->Nodes().Values("vip");
}

TPublisherDetails PublisherDetails(const std::string& userGbk, const TMPGetUserInfo01Response& r) {
  TPublisherDetails d;
  d.Address = GbkToUtf8(r.Address);
  d.Company = GbkToUtf8(r.Company);
  d.NickName = GbkToUtf8(r.NickName);
  d.RealName = GbkToUtf8(r.RealName);
  d.Tel1 = GbkToUtf8(r.Tel1);
  d.Tel2 = GbkToUtf8(r.Tel2);
  d.Mobile = GbkToUtf8(r.Tel3);
  d.NetNumber = GbkToUtf8(r.Tel4);
  d.Url = GbkToUtf8(r.Url);
  d.WebSite = GbkToUtf8(MembershipLink(r.Site));
  // Any membership link gives 信用, else UserType 2 gives 正式, else 试用; scope 11 gives 全国, else 本地.
  // No site, UserType 2 and scope 11 give 全国正式会员.
  const char* level = !d.WebSite.empty() ? "信用" : r.UserType == 2 ? "正式" : "试用";
  const char* scope = r.UserScope == 11 ? "全国" : "本地";
  d.Level = std::string(scope) + level + "会员";
  d.UserName = GbkToUtf8(userGbk);
  d.City = CityText(r.Region);
  return d;
}

std::string LocationAndCategoryText(int32_t location, int32_t category) {
  // Any other category leaves the kind empty, so the text ends in a space.
  const char* kind = category == mcVehicle ? "车源" : category == mcFreight ? "货源" : "";
  return CityText(location) + " " + kind;
}

std::string StateText(uint16_t state) {
  return state == msClosed ? "已成交" : "";
}

std::string FormatPubTime(uint32_t pubTime) {
  const TPackedTime t = TPackedTime::Decode(pubTime);
  char text[32];
  // No zero padding: month 3, day 5, 9:07 gives 3-5 9:7.
  std::snprintf(text, sizeof text, "%u-%u %u:%u", t.Month, t.Day, t.Hour, t.Minute);
  return text;
}

std::string UserAndTimeText(const std::string& publisherGbk, uint32_t pubTime) {
  return GbkToUtf8(publisherGbk) + " 发布于" + FormatPubTime(pubTime);
}

// ------------------------------------------------------------ the view

TMsgView::TMsgView(TSessionChannel& channel, TSelectedSlot& selected, TBoardPause& pause, TConfig& config,
                   TMPSharedTexts texts, std::function<bool()> loginDialog)
    : channel_(channel),
      selected_(selected),
      pause_(pause),
      config_(config),
      texts_(std::move(texts)),
      loginDialog_(std::move(loginDialog)) {}

bool TMsgView::Run(const std::function<void()>& exchange) {
  // The pause is taken before the try, so it lasts through the login dialog and ends after the
  // catch. Errors other than ELoginRequired pass on with the refresh resumed.
  TPause pause(pause_);
  try {
    WithLoginDialog(exchange, loginDialog_);
  } catch (const ELoginRequired&) {
    return false;
  }
  return true;
}

TMPGetMsgItemTel01Request TMsgView::TelRequest() const {
  const TSlotPlace place = selected_.Place();
  // A search result has ListedCity 0, so Kind is 0 and Flag is false whatever the category. With
  // no selection the Key is 0.
  const bool list = place.ListedCity != 0;
  const TMyMsgItem* slot = selected_.Selected();
  TMPGetMsgItemTel01Request request;
  request.Region = place.ListedCity;
  request.Position = place.Position;
  request.Key = slot ? slot->Key : 0;
  request.Kind = list ? place.Category : 0;
  request.Flag = list;
  return request;
}

std::string TMsgView::GetTel(std::string& publisher) {
  const TMyMsgItem* selected = selected_.Selected();
  if (!selected) return {};
  const std::string tel = selected->Tel();
  switch (TelCodeOf(tel)) {
    case TTelCode::NotAllowed:
      return Utf8ToGbk(kTelLevelText);
    case TTelCode::UsedUp:
      return Utf8ToGbk(kTelLimitText);
    case TTelCode::Other:
      return tel;
    case TTelCode::Number:
    case TTelCode::Fetch:
      break;
  }
  const TMPGetMsgItemTel01Request request = TelRequest();
  TMPGetMsgItemTel01Response response;
  if (!Run([&] { channel_.Exchange(request, response); })) return {};
  const std::string answer = response.GetTel();
  // Publisher changes only when the server answered. After a declined login it keeps the caller's
  // value and the result is empty.
  publisher = response.GetPublisher();
  return answer;
}

std::optional<TMyMsgItem> TMsgView::OpenSelected() {
  const TMyMsgItem* selected = selected_.Selected();
  if (!selected) return std::nullopt;
  const TMyMsgItem& chosen = *selected;
  if (chosen.LoadState != lsLoaded || chosen.State == msDeleted) return std::nullopt;
  const int64_t key = chosen.Key;
  // The copy and the saved key outlive the exchange, which may rebuild the store that the slot
  // pointer points into.
  TMyMsgItem shown = chosen;
  std::string publisher = shown.Publisher();
  const std::string tel = GetTel(publisher);
  shown.SetTel(tel);
  shown.SetPublisher(publisher);
  // While the refresh was paused a merge may have rebuilt the store: the
  // answer goes to the slot only when it still holds the same message.
  if (TMyMsgItem* slot = selected_.Selected(); slot && slot->Key == key) {
    slot->SetTel(tel);
    slot->SetPublisher(publisher);
    // TelOpened follows whether any text came back, and a status text such as kTelLevelText
    // counts.
    slot->TelOpened = !tel.empty();
  }
  return shown;
}

std::optional<int32_t> TMsgView::ChangeState(int64_t key, int32_t category, int32_t location,
                                             const std::string& publisher, uint16_t newState) {
  TMPChgMIS01Request request;
  request.Key = key;
  request.Category = category;
  request.Location = location;
  request.Publisher = publisher;
  request.Check = MPCheckText(publisher, texts_);
  request.NewState = newState;
  TMPChgMIS01Response response;
  // A declined login returns before the reload, so the slot is reloaded only after the server
  // answered.
  if (!Run([&] { channel_.Exchange(request, response); })) return std::nullopt;
  // Offers that arrived while the view was open moved the message down
  // from the selected row: the reload is for the slot that holds its key.
  selected_.Reload(key);
  return response.Result;
}

std::optional<TPublisherDetails> TMsgView::GetUserInfo(const std::string& user) {
  TMPGetUserInfo01Request request;
  request.UserName = user;
  request.Check = MPCheckText(user, texts_);
  TMPGetUserInfo01Response response;
  if (!Run([&] { channel_.Exchange(request, response); })) return std::nullopt;
  return PublisherDetails(user, response);
}

void TMsgView::CountView(int32_t location) {
  config_.Update([location](TSettings& s) {
    ++s.ViewHit;
    // ViewHit is raised first and the text uses the new value: location 12 with ViewHit 4 leaves
    // ViewHit 5 and "12:5".
    s.CityViewHitCount = std::to_string(location) + ":" + std::to_string(s.ViewHit);
  });
}

bool TMsgView::IsOwnMessage(const TMyMsgItem& slot) const {
  return slot.Publisher() == config_.Value().Username;
}
