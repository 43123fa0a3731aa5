/*
 * Turns list responses into board pages, copies messages into board slots and runs a city's
 * newest-page and older-page exchanges. TPageCursor keeps the list's total and how many messages
 * have been read from the top without a gap. TBoardPager drives it for one city and category:
 * Start clears the cursor, fetches the newest page with nothing known and records its top key,
 * then each Older asks for up to kPageSize messages from position total minus read. A server reset
 * clears both the cursor and the newest key. Older before any Start returns an empty page, since
 * the total is still 0.
 */
#include "board/uBoardExchange.h"

#include <algorithm>

#include "app/uSession.h"
#include "protocol/uMsgList.h"
#include "protocol/uMsgPack.h"

TBoardPage PageOf(const TMPListResponse& response) {
  TBoardPage page;
  page.Reset = response.Reset;
  page.Total = response.Total;
  if (response.ListData.empty()) return page;
  TMsgList list;
  list.LoadFromString(response.ListData);
  page.Items.resize(static_cast<size_t>(list.Count()));
  // Assign raises on a damaged message, which leaves PageOf by exception, so no partly decoded
  // page is returned.
  for (int i = 0; i < list.Count(); ++i) page.Items[static_cast<size_t>(i)].Assign(*list.Items(i));
  return page;
}

namespace {
// The getters return this by reference for a slot with no text block, so reading never allocates
// one.
const std::string kNoText;
}

// The text block is copied deeply, because unique_ptr cannot be copied and two slots must not
// share texts.
TMyMsgItem::TMyMsgItem(const TMyMsgItem& other)
    : Key(other.Key),
      PubTime(other.PubTime),
      Category(other.Category),
      Location(other.Location),
      State(other.State),
      TelOpened(other.TelOpened),
      LoadState(other.LoadState),
      texts_(other.texts_ ? std::make_unique<TTexts>(*other.texts_) : nullptr) {}

TMyMsgItem& TMyMsgItem::operator=(const TMyMsgItem& other) {
  // A complete copy is built first and then move-assigned, so a copy that raises leaves this slot
  // unchanged.
  if (this != &other) *this = TMyMsgItem(other);
  return *this;
}

const std::string& TMyMsgItem::Content() const {
  return texts_ ? texts_->Content : kNoText;
}
const std::string& TMyMsgItem::Tel() const {
  return texts_ ? texts_->Tel : kNoText;
}
const std::string& TMyMsgItem::Publisher() const {
  return texts_ ? texts_->Publisher : kNoText;
}
void TMyMsgItem::SetContent(std::string value) {
  Texts().Content = std::move(value);
}
void TMyMsgItem::SetTel(std::string value) {
  Texts().Tel = std::move(value);
}
void TMyMsgItem::SetPublisher(std::string value) {
  Texts().Publisher = std::move(value);
}

// The block is created on the first setter only, so a slot that never gets texts stays small.
TMyMsgItem::TTexts& TMyMsgItem::Texts() {
  if (!texts_) texts_ = std::make_unique<TTexts>();
  return *texts_;
}

void TMyMsgItem::Assign(const TMsgItem& item) {
  // The texts first: a damaged one raises before anything changed.
  auto texts = std::make_unique<TTexts>(TTexts{item.GetContent(), item.GetTel(), item.GetPublisher()});
  Key = item.GetKey();
  PubTime = item.PubTime;
  Category = item.Category;
  Location = item.Location;
  State = item.State;
  // A message fresh from the server has not been opened by the user, so any earlier opening no
  // longer applies.
  TelOpened = false;
  texts_ = std::move(texts);
  LoadState = lsLoaded;
}

TBoardExchange::TBoardExchange(TSessionChannel& channel) : channel_(channel) {}

TBoardPage TBoardExchange::FetchNew(int32_t city, int32_t category, int32_t knownTotal,
                                    int64_t newestKey) const {
  TMPGetNew02Request request;
  request.Kind = category;
  request.Region = city;
  request.KnownTotal = knownTotal;
  request.NewestKey = newestKey;
  request.Flag = true;
  TMPGetNew02Response response;
  channel_.Exchange(request, response);
  return PageOf(response);
}

TBoardPage TBoardExchange::FetchOld(int32_t city, int32_t category, int32_t fromEnd, int32_t count) const {
  TMPGetOld02Request request;
  request.Kind = category;
  request.Region = city;
  request.Start = fromEnd;
  request.Count = count;
  request.Flag = true;
  TMPGetOld02Response response;
  channel_.Exchange(request, response);
  return PageOf(response);
}

void TPageCursor::Clear() {
  total_ = 0;
  read_ = 0;
}

void TPageCursor::TakeNewest(TBoardPage& page) {
  // A negative total counts as 0.
  total_ = std::max(page.Total, 0);
  // Messages beyond the total have no slot. For example, Total 3 with 5 items keeps 3, and read
  // becomes 3, so HasOlder is false.
  if (page.Items.size() > static_cast<size_t>(total_)) page.Items.resize(static_cast<size_t>(total_));
  read_ = static_cast<int32_t>(page.Items.size());
}

TBoardPage TPageCursor::TakeOlder(const std::function<TBoardPage(int32_t, int32_t)>& fetch) {
  if (!HasOlder()) return {};
  // Example: total 25 and read 10 give fromEnd 15 and a request for 10; the next request has
  // fromEnd 5 and count 5.
  const int32_t fromEnd = total_ - read_;
  TBoardPage page = fetch(fromEnd, std::min(kPageSize, fromEnd));
  if (page.Reset) {
    Clear();
    return page;
  }
  // Anything past position 1 is dropped, so read can never exceed total.
  if (page.Items.size() > static_cast<size_t>(fromEnd)) page.Items.resize(static_cast<size_t>(fromEnd));
  if (page.Items.empty()) {
    // Nothing came for positions the total promised: stop rather than ask again.
    read_ = total_;
    return page;
  }
  read_ += static_cast<int32_t>(page.Items.size());
  return page;
}

TBoardPage TBoardPager::Start(int32_t city, int32_t category) {
  city_ = city;
  category_ = category;
  newestKey_ = 0;
  Clear();
  TBoardPage page = exchange_.FetchNew(city, category, 0, 0);
  TakeNewest(page);
  // The key stays 0 when the newest page is empty.
  if (!page.Items.empty()) newestKey_ = page.Items.front().Key;
  return page;
}

TBoardPage TBoardPager::Older() {
  TBoardPage page = TakeOlder([this](int32_t fromEnd, int32_t count) {
    return exchange_.FetchOld(city_, category_, fromEnd, count);
  });
  // A reset forgets the newest key, as TakeOlder has already cleared the cursor.
  if (page.Reset) newestKey_ = 0;
  return page;
}

// One function-local instance, built on the first call, serves every caller.
TBoardPause& NoBoardPause() {
  class TNoPause final : public TBoardPause {
   public:
    void PauseRefresh() override {}
    void ResumeRefresh() override {}
  };
  static TNoPause none;
  return none;
}
