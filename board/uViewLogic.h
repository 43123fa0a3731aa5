// Opening a board message (the plain half of the message view; the window
// is board/ui/uView.h): the publisher's telephone text, the change of state of
// one's own message, the publisher's details, the view counters and the
// texts the view shows.
//
// Telephone numbers are not part of the board list: a slot carries either a
// number or a status code ("$1" ask the server, "$2" not for this user's
// level, "$3" the day's allowance is used up), and opening the message asks
// the server for the telephone text when the code says so. The answer
// replaces the slot's Tel and Publisher (so the own-message check follows
// the server's publisher).
//
// Every exchange runs on the session channel with the board's refresh
// paused, and the refresh resumes afterwards on every path, also when the
// exchange failed (the error then passes on) or the user declined to log in
// again.
//
// Threads: the user-interface thread (the board's store is changed only
// there).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "board/uBoardExchange.h"
#include "protocol/uMsgPack.h"

class TConfig;
class TSessionChannel;

// Where a board shows the selected message: its place from the oldest end
// (the list's total - its index), the city of the list shown (0: a search
// result) and the list's category filter.
struct TSlotPlace {
  int32_t Position = 0;
  int32_t ListedCity = 0;
  int32_t Category = 0;
};

// The message the user selected on a board (the board's view,
// board/uBoardView.h), which the view reads and writes its answer to.
class TSelectedSlot {
 public:
  virtual ~TSelectedSlot() = default;
  // The selected slot; null when the selection is outside the store. Asked
  // again after every exchange: a merge while the refresh was paused may
  // have rebuilt the store.
  virtual TMyMsgItem* Selected() = 0;
  virtual TSlotPlace Place() const = 0;
  // The message Key changed state: the slot that holds it is loaded again
  // (and the board repaints when it arrives); nothing when none holds it.
  virtual void Reload(int64_t key) = 0;
};
// No selection (the command line's details of a user).
TSelectedSlot& NoSelectedSlot();

// Status texts a slot's telephone code stands for (UTF-8; stored in the
// slot as GBK).
inline constexpr std::string_view kTelLevelText = "您的用户级别不能查看这个电话";
inline constexpr std::string_view kTelLimitText = "双击查看次数已超过限制值";

// New states of ChangeState.
enum : uint16_t {
  nsClosed = 1,    // "标记为成交"
  nsDeleted = 47,  // "删除信息"
};

// The publisher's details as the details window shows them (UTF-8).
struct TPublisherDetails {
  std::string UserName;
  std::string City;     // province + city of the publisher's city code
  std::string WebSite;  // the membership link; empty: no membership line
  std::string Level;    // scope + level + "会员", e.g. "全国正式会员"
  std::string Tel1, Tel2, Mobile, NetNumber;
  std::string RealName, NickName, Company, Address, Url;
};

// The membership link of a membership text (GBK): a text wrapped in
// "<url>" ... "</url>" is read as an XML document and gives the value of
// the root's child "vip" (empty when there is none, or when the document is
// malformed); any other text is the link itself.
std::string MembershipLink(const std::string& siteGbk);
// The details of a details response for User (GBK).
TPublisherDetails PublisherDetails(const std::string& userGbk, const TMPGetUserInfo01Response& response);

// The view's texts (UTF-8).
// Province + city of Location, a space, "车源" / "货源" / nothing.
std::string LocationAndCategoryText(int32_t location, int32_t category);
// "已成交" for a closed deal, else empty.
std::string StateText(uint16_t state);
// Publisher + " 发布于" + the publication time as "m-d h:n" (no padding).
std::string UserAndTimeText(const std::string& publisherGbk, uint32_t pubTime);
// "m-d h:n" of an MS-DOS packed date and time.
std::string FormatPubTime(uint32_t pubTime);

class TMsgView {
 public:
  // Selected: the message the view opens; Pause: the refresh paused around
  // every exchange. LoginDialog: the login window in re-login mode, true
  // when the user logged in (empty: the operation is abandoned at once).
  // All references must outlive the object.
  TMsgView(TSessionChannel& channel, TSelectedSlot& selected, TBoardPause& pause, TConfig& config,
           TMPSharedTexts texts, std::function<bool()> loginDialog = {});

  // Asks for the selected slot's telephone text when its code says so and
  // stores the answer (GBK) in the slot. Returns a copy of the slot to
  // show; nothing when no loaded, undeleted slot is selected. Exchange
  // errors pass on (the view is not opened).
  std::optional<TMyMsgItem> OpenSelected();

  // The telephone text (GBK) of the selected slot: the status text of a
  // "$2" / "$3" code, the slot's own text for another "$" code, else the
  // server's answer (which also replaces Publisher). Empty when nothing is
  // selected or the user declined to log in again.
  std::string GetTel(std::string& publisher);

  // Sends the change of state of a message (NewState nsClosed or
  // nsDeleted) and has the board reload the slot that holds Key (none when
  // the message has left the store meanwhile). Returns the server's result
  // (0 done); nothing when the user declined to log in.
  std::optional<int32_t> ChangeState(int64_t key, int32_t category, int32_t location,
                                     const std::string& publisher, uint16_t newState);

  // The details of User (GBK); nothing when the user declined to log in.
  std::optional<TPublisherDetails> GetUserInfo(const std::string& user);

  // A view was shown: ViewHit + 1, CityViewHitCount = location ":" ViewHit.
  void CountView(int32_t location);

  // The message is the user's own: its publisher equals the configured
  // user name, byte for byte.
  bool IsOwnMessage(const TMyMsgItem& slot) const;

  // The request GetTel sends for the selected slot (for the command line
  // and the tests).
  // The settings the view reads (the call window takes its prefixes from them).
  TConfig& Config() const { return config_; }
  TMPGetMsgItemTel01Request TelRequest() const;

 private:
  // Runs Exchange with the refresh paused; false when the user declined
  // to log in again.
  bool Run(const std::function<void()>& exchange);

  TSessionChannel& channel_;
  TSelectedSlot& selected_;
  TBoardPause& pause_;
  TConfig& config_;
  TMPSharedTexts texts_;
  std::function<bool()> loginDialog_;
};
