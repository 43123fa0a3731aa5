/*
 * Turns typed UTF-8 keywords into the search's wire form and runs the search exchanges.
 * TrimKeyword and SplitKeywords clean and cut the text, TKeywordList holds one list, KeywordsText
 * makes the GBK lines, and MakeSearchQuery packs both lists into a TSearchQuery that
 * SearchParamRequest maps to the set-up request. TSearchExchange keeps the last query it set, so
 * Fetch can set it up again when a result request comes back reset. TSearchPager calls Set, then
 * FetchNew, then pages older results through FetchOld.
 */
#include "board/uSearchQuery.h"

#include <algorithm>

#include "app/uSession.h"
#include "protocol/uMsgList.h"
#include "zrbase/ZRData.h"

namespace {

// The wire's length field of a text.
constexpr size_t kMaxWireText = 0xFFFF;

// The length in bytes of the separator at Pos of Utf8, or 0 when none is
// there.
size_t BlankAt(std::string_view utf8, size_t pos) {
  // Pos must be below the size. The byte is read unsigned, so the lead and trail bytes of
  // multibyte UTF-8 (0x80 and up) never count as separators.
  if (static_cast<unsigned char>(utf8[pos]) <= ' ') return 1;
  if (utf8.substr(pos, 3) == "\xE3\x80\x80") return 3;  // U+3000
  return 0;
}

}  // namespace

std::string TrimKeyword(std::string_view utf8) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    const size_t n = BlankAt(utf8, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = utf8.size();
  while (end > begin) {
    // Separators are stripped from the end as well. The 3-byte test stays inside [begin, end), so
    // it never takes back bytes that were already trimmed from the front.
    if (static_cast<unsigned char>(utf8[end - 1]) <= ' ')
      --end;
    else if (end - begin >= 3 && utf8.substr(end - 3, 3) == "\xE3\x80\x80")
      end -= 3;
    else
      break;
  }
  return std::string(utf8.substr(begin, end - begin));
}

std::vector<std::string> SplitKeywords(std::string_view utf8) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  // A word ends at a separator outside quotes; quotes themselves are dropped.
  for (size_t i = 0; i < utf8.size();) {
    // A quote switches the mode anywhere, even inside a word: ab"c d" gives the single word "abc
    // d". An empty pair "" adds nothing, because an empty word is never pushed.
    if (utf8[i] == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (!quoted) {
      if (const size_t n = BlankAt(utf8, i); n > 0) {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
        i += n;
        continue;
      }
    }
    word.push_back(utf8[i]);
    ++i;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool TKeywordList::Add(std::string_view utf8) {
  std::string text = TrimKeyword(utf8);
  if (text.empty()) return false;
  for (const std::string& e : entries_)
    if (SameTextAscii(e, text)) return false;
  entries_.push_back(std::move(text));
  return true;
}

void TKeywordList::AddTyped(std::string_view utf8) {
  const std::string text = TrimKeyword(utf8);
  if (text.empty()) return;
  const std::vector<std::string> words = SplitKeywords(text);
  // Add trims each word again and skips a case-insensitive duplicate; its result is ignored, so a
  // repeated word is dropped without notice.
  for (auto it = words.rbegin(); it != words.rend(); ++it) Add(*it);
}

void TKeywordList::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  entries_.erase(entries_.begin() + index);
}

std::string KeywordsText(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& e : entries) {
    std::string gbk;
    if (!Utf8ToGbkExact(e, gbk))
      throw ESearchText(Utf8ToGbk("关键字[" + e + "]含有无法发送的字符，请改用其它字"));
    text += gbk;
    text += "\r\n";
  }
  // The limit is checked on the whole joined text, CR LFs included, after every entry has been
  // converted.
  if (text.size() > kMaxWireText) throw ESearchText(Utf8ToGbk("关键字太多或太长，请删去一些"));
  return text;
}

TSearchQuery MakeSearchQuery(int32_t city, int32_t category, const std::vector<std::string>& allKeys,
                             const std::vector<std::string>& anyKeys) {
  TSearchQuery query;
  query.City = city;
  query.Category = category;
  query.AllKeys = KeywordsText(allKeys);
  query.AnyKeys = KeywordsText(anyKeys);
  return query;
}

TMPSearchSetParam02Request SearchParamRequest(const TSearchQuery& query) {
  TMPSearchSetParam02Request request;
  request.Kind = query.Category;
  // The city's four bytes go low byte first: 0x00012345 gives 0x45, 0x23, 0x01, 0x00.
  const auto city = static_cast<uint32_t>(query.City);
  request.Regions = {static_cast<char>(city & 0xFF), static_cast<char>((city >> 8) & 0xFF),
                     static_cast<char>((city >> 16) & 0xFF), static_cast<char>(city >> 24)};
  request.Reserved = 0;
  request.Options = 0x00030001;
  request.OrKeys = query.AnyKeys;
  request.AndKeys = query.AllKeys;
  return request;
}

// ------------------------------------------------------------ exchanges

bool TSearchExchange::Set(const TSearchQuery& query) {
  query_ = query;
  // set_ is cleared before the exchange, so a channel error leaves it false and later fetches do
  // not try to restore this query.
  set_ = false;
  const TMPSearchSetParam02Request request = SearchParamRequest(query_);
  TMPSearchSetParam02Response response;
  channel_.Exchange(request, response);
  result_ = response.Result;
  set_ = response.Result == 0;
  return set_;
}

bool TSearchExchange::Restore() {
  // Counted even when the server refuses the query again.
  ++restores_;
  return Set(query_);
}

// A reset may mean that the server no longer holds the search (a new
// connection, a new login): set it up again and ask once more, so the board
// keeps its result instead of emptying.
template <class Response, class Request>
TBoardPage TSearchExchange::Fetch(const Request& request) {
  Response response;
  channel_.Exchange(request, response);
  // There is only one retry, and the second response is returned even if it is reset too. Without
  // an accepted set-up, or when Restore is refused (set_ is then false), the first, reset page is
  // returned.
  if (response.Reset && set_ && Restore()) {
    Response again;
    channel_.Exchange(request, again);
    return PageOf(again);
  }
  return PageOf(response);
}

TBoardPage TSearchExchange::FetchNew(int32_t knownTotal) {
  TMPSearchGetNew01Request request;
  request.KnownTotal = knownTotal;
  return Fetch<TMPSearchGetNew01Response>(request);
}

TBoardPage TSearchExchange::FetchOld(int32_t fromEnd, int32_t count) {
  TMPSearchGetOld01Request request;
  request.Start = fromEnd;
  request.Count = count;
  return Fetch<TMPSearchGetOld01Response>(request);
}

bool TSearchPager::Start(const TSearchQuery& query, TBoardPage& page) {
  Clear();
  // Both are cleared before the set-up, so a refused query leaves the caller an empty page and an
  // empty cursor.
  page = {};
  if (!exchange_.Set(query)) return false;
  // The caller holds no total yet, so KnownTotal is 0; the page then goes to the cursor that Older
  // pages down from.
  page = exchange_.FetchNew(0);
  TakeNewest(page);
  return true;
}

TBoardPage TSearchPager::Older() {
  return TakeOlder([this](int32_t fromEnd, int32_t count) { return exchange_.FetchOld(fromEnd, count); });
}
