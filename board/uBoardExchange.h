// The board's exchanges with the message servers: the newest page of a
// city's list and its older pages, as plain calls that the main window's
// store and refresh thread and the command-line client both use.
//
// The server holds the list. For a city and category it reports a total N
// and hands out messages newest first; a message's position counts from the
// oldest end (the oldest has position 1, the newest N), so the board slot at
// index i (0 = newest) has position N - i, and a position does not change
// when newer messages arrive at the top.
//
// Every exchange runs on the session's channel, which logs in again first
// on a new connection. Errors pass on unchanged; the channel has already
// closed the connection.
//
// Threads: a TBoardExchange holds no state of its own and may be used by any
// thread that may use the channel. A TBoardPager belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/uSession.h"
#include "protocol/uMsgItem.h"

// Values of the board's category filter (the protocol's categories,
// protocol/uMsgCategory.h; IsBoardCategory tells them).
enum : int32_t {
  bcAll = mcBoth,         // both categories
  bcVehicle = mcVehicle,  // vehicle offers only
  bcFreight = mcFreight,  // freight offers only
};

// Load states of a board slot.
enum : int32_t {
  lsEmpty = 0,      // never requested
  lsRequested = 1,  // asked for, not yet arrived
  lsLoaded = 2,
};

// One board slot: a message as the board keeps it, texts opened (GBK).
// A board holds a slot for every message of its list, most of them empty,
// so an empty slot is small (40 bytes): the three texts live in a block of
// their own that exists only once the slot holds texts.
class TMyMsgItem {
 public:
  int64_t Key = 0;
  uint32_t PubTime = 0;  // MS-DOS packed date and time
  int32_t Category = 0;
  int32_t Location = 0;
  uint16_t State = 0;      // msOpen, msClosed, msDeleted
  bool TelOpened = false;  // Tel holds the answer of the user's own opening of the offer
  int32_t LoadState = lsEmpty;

  TMyMsgItem() = default;
  TMyMsgItem(const TMyMsgItem& other);
  TMyMsgItem& operator=(const TMyMsgItem& other);
  TMyMsgItem(TMyMsgItem&&) noexcept = default;
  TMyMsgItem& operator=(TMyMsgItem&&) noexcept = default;

  // The texts (GBK, opened); empty until set.
  const std::string& Content() const;
  const std::string& Tel() const;  // a number, or a status code "$1", "$2", "$3"
  const std::string& Publisher() const;
  void SetContent(std::string value);
  void SetTel(std::string value);
  void SetPublisher(std::string value);

  // Copies the message (texts opened; a damaged envelope raises and leaves
  // the slot as it was) and marks the slot loaded.
  void Assign(const TMsgItem& item);

 private:
  struct TTexts {
    std::string Content, Tel, Publisher;
  };
  TTexts& Texts();

  std::unique_ptr<TTexts> texts_;
};

// The pause of a board's refresh around an exchange of the owner's own on
// the shared connection (TBoard is one); the command line, with no board,
// has nothing to pause (NoBoardPause()).
class TBoardPause {
 public:
  virtual ~TBoardPause() = default;
  virtual void PauseRefresh() = 0;
  virtual void ResumeRefresh() = 0;
};
// The pause of no board: nothing to pause or resume.
TBoardPause& NoBoardPause();

// One page as the server answered it.
struct TBoardPage {
  bool Reset = false;             // the server's list was rebuilt: drop what is held
  int32_t Total = 0;              // the list's total (newest pages; older pages carry it unused)
  std::vector<TMyMsgItem> Items;  // newest first, every one loaded
};

// The page of a list response (a city's list or a search result): its flag
// and total, and its messages decoded (an empty list field carries none).
// A damaged list raises.
class TMPListResponse;
TBoardPage PageOf(const TMPListResponse& response);

// The board's exchanges of a city's list: its newest page and older pages.
// The search has its own (TSearchExchange, board/uSearchQuery.h).
class TBoardExchange {
 public:
  // Channel must outlive the exchange object.
  explicit TBoardExchange(TSessionChannel& channel);

  // The newest page of City's list in Category (bcAll, bcVehicle,
  // bcFreight): KnownTotal is the total the caller holds and NewestKey the
  // key of its newest message (both 0 when it holds nothing).
  TBoardPage FetchNew(int32_t city, int32_t category, int32_t knownTotal, int64_t newestKey) const;
  // Count (1 to 10) messages from position FromEnd towards the oldest end.
  TBoardPage FetchOld(int32_t city, int32_t category, int32_t fromEnd, int32_t count) const;

 private:
  TSessionChannel& channel_;
};

// Reads a list from the top down without a store: the newest page, then
// older pages of up to 10 messages that continue where the messages held so
// far end.
// What a reader from the top down holds of a list or a search result: its
// total and how many messages from the newest end it read without a gap.
// The pagers below (and TSearchPager) share it.
class TPageCursor {
 public:
  static constexpr int32_t kPageSize = 10;

  // Whether older messages remain below those read so far.
  bool HasOlder() const { return read_ < total_; }
  int32_t Total() const { return total_; }
  // Messages read from the top down without a gap.
  int32_t Read() const { return read_; }

 protected:
  // Forgets what was read (a new start).
  void Clear();
  // Takes the newest page: its total, its messages up to the total (the
  // board keeps Total slots; messages beyond them have no slot).
  void TakeNewest(TBoardPage& page);
  // The next older page through Fetch(fromEnd, count). A page that carries
  // no message, or the server's reset, ends the paging (HasOlder false); a
  // reset also clears what was read, as the board clears its store.
  TBoardPage TakeOlder(const std::function<TBoardPage(int32_t fromEnd, int32_t count)>& fetch);

 private:
  int32_t total_ = 0;
  int32_t read_ = 0;
};

// Reads a city's list from the top down without a store (the command-line
// client): the newest page, then older pages of up to 10.
class TBoardPager : public TPageCursor {
 public:
  explicit TBoardPager(const TBoardExchange& exchange) : exchange_(exchange) {}

  // Starts City's list in Category: the newest page, with nothing known.
  TBoardPage Start(int32_t city, int32_t category);
  // The next older page (see TakeOlder).
  TBoardPage Older();

  int32_t City() const { return city_; }
  int32_t Category() const { return category_; }
  int64_t NewestKey() const { return newestKey_; }

 private:
  const TBoardExchange& exchange_;
  int32_t city_ = 0;
  int32_t category_ = bcAll;
  int64_t newestKey_ = 0;
};
