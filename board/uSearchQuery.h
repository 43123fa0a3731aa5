// The keyword search of the board, as plain classes that the search window,
// the board and the command-line client share.
//
// The user builds two keyword lists: words that must all occur in a message
// (all-of) and words of which any one must occur (any-of). A list holds
// display text (UTF-8), one keyword per entry, no empty entries and no two
// entries that differ only in letter case. On the wire each list is one GBK
// text, every keyword followed by CR LF. A search is set up on the server
// once per connection (TMPSearchSetParam02Request: category, the city as one
// 4-byte code, 0, 0x00030001, the any-of text, then the all-of text) and its
// result is then paged like a city's list.
//
// The server keeps the search with the connection (and drops it with a new
// login), so TSearchExchange sets it up again and repeats the request once
// when the server answers a result request with a reset.
//
// Threads: the keyword functions and TKeywordList are plain values. A
// TSearchExchange and a TSearchPager belong to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/uBoardExchange.h"
#include "protocol/uMsgPack.h"
#include "zrbase/ZRSysUtils.h"

class TSessionChannel;

// A keyword text the request cannot carry: a character outside GBK, or a
// text longer than the request's 16-bit length field. The message (GBK)
// names the problem; it is shown before anything is sent.
class ESearchText : public Exception {
 public:
  using Exception::Exception;
};

// Separators of keywords: characters of code 32 or below, and the
// ideographic space U+3000 that Chinese input types.
// Text (UTF-8) without leading and trailing separators.
std::string TrimKeyword(std::string_view utf8);

// Splits typed text (UTF-8) into words at separators; a part enclosed in
// double quotes stays one word, without its quotes, and may hold
// separators. A quote that is never closed runs to the end of the text.
// Empty words ("") are dropped.
std::vector<std::string> SplitKeywords(std::string_view utf8);

// One keyword list of the search window.
class TKeywordList {
 public:
  // Adds Text trimmed of separators; ignored when it is then empty or when an
  // entry equal to it, ignoring ASCII letter case, is held. True when added.
  bool Add(std::string_view utf8);
  // Typed text: trimmed, split into words, the words added from the last
  // to the first (typing "钢材 上海" adds 上海, then 钢材).
  void AddTyped(std::string_view utf8);
  // Removes the entry at Index; an index outside the list does nothing.
  void Delete(int index);
  void Clear() { entries_.clear(); }

  const std::vector<std::string>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  int Count() const { return static_cast<int>(entries_.size()); }

 private:
  std::vector<std::string> entries_;
};

// The wire text of keyword Entries (UTF-8): each followed by CR LF, in GBK.
// Raises ESearchText for a character outside GBK or a text of more than
// 65535 bytes.
std::string KeywordsText(const std::vector<std::string>& entries);

// What the board searches for.
struct TSearchQuery {
  int32_t City = 0;
  int32_t Category = bcAll;  // bcAll, bcVehicle or bcFreight
  std::string AllKeys;       // GBK, one keyword per CR LF line; empty: none
  std::string AnyKeys;       // GBK, likewise
  // Both texts empty: the board lists the city instead of searching.
  bool IsList() const { return AllKeys.empty() && AnyKeys.empty(); }
};

// The query of the search window's lists (UTF-8 entries). Raises
// ESearchText as KeywordsText does.
TSearchQuery MakeSearchQuery(int32_t city, int32_t category, const std::vector<std::string>& allKeys,
                             const std::vector<std::string>& anyKeys);

// The request that sets Query up on the server: the any-of text goes first
// on the wire, then the all-of text.
TMPSearchSetParam02Request SearchParamRequest(const TSearchQuery& query);

// The search exchanges on the session's connection. Errors of the channel
// pass on unchanged.
class TSearchExchange {
 public:
  explicit TSearchExchange(TSessionChannel& channel) : channel_(channel) {}

  // Sets Query up; true when the server accepted it (result 0). Later
  // fetches use this query.
  bool Set(const TSearchQuery& query);
  // The newest page of the result; KnownTotal is the total the caller holds.
  TBoardPage FetchNew(int32_t knownTotal);
  // Count (1 to 10) messages from position FromEnd towards the oldest end.
  TBoardPage FetchOld(int32_t fromEnd, int32_t count);

  const TSearchQuery& Query() const { return query_; }
  // The server's result of the last set-up (0: accepted).
  int32_t LastResult() const { return result_; }
  // How many times the search was set up again after a reset.
  int Restores() const { return restores_; }

 private:
  // Sets the query up again; false when the server refuses it now.
  bool Restore();
  template <class Response, class Request>
  TBoardPage Fetch(const Request& request);

  TSessionChannel& channel_;
  TSearchQuery query_;
  bool set_ = false;
  int32_t result_ = 0;
  int restores_ = 0;
};

// Reads a search result from the top down without a store (the
// command-line client): the newest page, then older pages of up to 10.
class TSearchPager : public TPageCursor {
 public:
  explicit TSearchPager(TSearchExchange& exchange) : exchange_(exchange) {}

  // Sets the query up and reads the newest page. False when the server
  // refused the query (nothing read).
  bool Start(const TSearchQuery& query, TBoardPage& page);
  // The next older page (see TPageCursor::TakeOlder).
  TBoardPage Older();

 private:
  TSearchExchange& exchange_;
};
