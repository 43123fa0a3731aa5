#include "exchange/ExchangeStore.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "exchange/ExchangeDb.h"
#include "exchange/ExchangeSeed.h"
#include "protocol/uMsgEnvelope.h"
#include "protocol/uMsgItem.h"
#include "protocol/uMsgList.h"
#include "protocol/uMsgTel.h"
#include "protocol/uMsgTime.h"
#include "zrbase/ZRHash.h"

namespace {

// ------------------------------------------------------------------ rules

constexpr int32_t kNationwide = 11;      // user scope: numbers of every city
constexpr int32_t kNewestPageSize = 20;  // messages in a newest page
constexpr int32_t kMaxOlderCount = 50;   // messages in an older page at most (the board asks for 10)
constexpr int kSchemaVersion = 1;
// How long a statement waits for another member's lock on the file; and,
// while the store opens, for another member that seeds the file.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kOpenBusyTimeoutMs = 120000;

// Results of the state change (the client does not examine them).
constexpr int32_t kChangeDone = 0;
constexpr int32_t kChangeNotAllowed = -1;  // not logged in, or not the publisher
constexpr int32_t kChangeBadCheck = -2;
constexpr int32_t kChangeNoMessage = -3;
constexpr int32_t kChangeBadState = -4;

// Results of publishing: > 0 accepted (the offer's position on its board).
constexpr int32_t kPublishNotLoggedIn = 0;
constexpr int32_t kPublishNoRight = -1;
constexpr int32_t kPublishTooSoon = -2;
constexpr int32_t kPublishInvalid = -3;

// Results of the search parameters: 0 accepted.
constexpr int32_t kSearchNotLoggedIn = -1;
constexpr int32_t kSearchInvalid = -2;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY,
  name BLOB NOT NULL UNIQUE,
  salt BLOB NOT NULL,
  password_hash BLOB NOT NULL,
  user_type INTEGER NOT NULL,
  user_scope INTEGER NOT NULL,
  region INTEGER NOT NULL,
  tel1 BLOB NOT NULL, tel2 BLOB NOT NULL, tel3 BLOB NOT NULL, tel4 BLOB NOT NULL,
  publish_right INTEGER NOT NULL,
  publish_interval INTEGER NOT NULL,
  tel_daily_limit INTEGER NOT NULL,
  login_refusal INTEGER NOT NULL,
  created REAL NOT NULL,
  expires REAL NOT NULL,
  real_name BLOB NOT NULL, nick_name BLOB NOT NULL, company BLOB NOT NULL,
  address BLOB NOT NULL, url BLOB NOT NULL, site BLOB NOT NULL,
  last_publish_ms INTEGER NOT NULL DEFAULT 0,
  login_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS offers(
  id INTEGER PRIMARY KEY,
  msg_key INTEGER NOT NULL UNIQUE,
  pub_time INTEGER NOT NULL,
  city INTEGER NOT NULL,
  category INTEGER NOT NULL,
  city_pos INTEGER NOT NULL,
  category_pos INTEGER NOT NULL,
  city_from INTEGER NOT NULL,
  city_to INTEGER NOT NULL,
  user_region INTEGER NOT NULL,
  state INTEGER NOT NULL,
  publisher_id INTEGER NOT NULL REFERENCES users(id),
  content BLOB NOT NULL,
  content_utf8 TEXT NOT NULL,
  tel BLOB NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS offers_city_pos ON offers(city, city_pos);
CREATE UNIQUE INDEX IF NOT EXISTS offers_category_pos ON offers(city, category, category_pos);
CREATE TABLE IF NOT EXISTS tel_views(
  user_id INTEGER NOT NULL,
  day INTEGER NOT NULL,
  offer_id INTEGER NOT NULL,
  PRIMARY KEY(user_id, day, offer_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS live_sessions(
  user_name BLOB NOT NULL,
  peer TEXT NOT NULL,
  seen_ms INTEGER NOT NULL,
  PRIMARY KEY(user_name, peer)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS usage_reports(
  id INTEGER PRIMARY KEY,
  received_ms INTEGER NOT NULL,
  peer TEXT NOT NULL,
  user_name BLOB NOT NULL,
  region INTEGER NOT NULL,
  client_build INTEGER NOT NULL,
  report BLOB NOT NULL
);
)sql";

// The number of columns of a column list (its commas plus one; a list
// holds no commas inside its expressions).
constexpr int ColumnCount(std::string_view columns) {
  return static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1;
}

// The columns of every query that reads offers, in the order of OfferCol;
// ?1 and ?2 are the viewer and the day of viewedToday (0 and 0 when nobody
// views).
#define OFFER_COLUMNS                                                                              \
  "o.id, o.msg_key, o.pub_time, o.city, o.category, o.city_from, o.city_to, o.state, o.city_pos, " \
  "o.category_pos, o.content, o.tel, o.publisher_id, u.name, "                                     \
  "EXISTS(SELECT 1 FROM tel_views v WHERE v.user_id = ?1 AND v.day = ?2 AND v.offer_id = o.id) "
namespace OfferCol {
enum : int {
  Id,
  Key,
  PubTime,
  City,
  Category,
  CityFrom,
  CityTo,
  State,
  CityPos,
  CategoryPos,
  Content,
  Tel,
  PublisherId,
  PublisherName,
  ViewedToday,
  Count
};
}
static_assert(ColumnCount(OFFER_COLUMNS) == OfferCol::Count, "OfferCol names every column of OFFER_COLUMNS");

constexpr const char* kSqlPageCity =
    "SELECT " OFFER_COLUMNS
    "FROM offers o JOIN users u ON u.id = o.publisher_id "
    "WHERE o.city = ?3 AND o.city_pos BETWEEN ?4 AND ?5 ORDER BY o.city_pos DESC";
constexpr const char* kSqlPageCategory =
    "SELECT " OFFER_COLUMNS
    "FROM offers o JOIN users u ON u.id = o.publisher_id "
    "WHERE o.city = ?3 AND o.category = ?6 AND o.category_pos BETWEEN ?4 AND ?5 ORDER BY o.category_pos DESC";
constexpr const char* kSqlOfferById =
    "SELECT " OFFER_COLUMNS "FROM offers o JOIN users u ON u.id = o.publisher_id WHERE o.id = ?3";
constexpr const char* kSqlTotalCity = "SELECT MAX(city_pos) FROM offers WHERE city = ?1";
constexpr const char* kSqlTotalCategory =
    "SELECT MAX(category_pos) FROM offers WHERE city = ?1 AND category = ?2";
constexpr const char* kSqlOfferByKey =
    "SELECT " OFFER_COLUMNS "FROM offers o JOIN users u ON u.id = o.publisher_id WHERE o.msg_key = ?3";
constexpr const char* kSqlSearchScan =
    "SELECT id, city_pos, category, content_utf8 FROM offers WHERE city = ?1 AND city_pos > ?2 ORDER BY "
    "city_pos";
namespace ScanCol {
enum : int { Id, CityPos, Category, ContentUtf8 };
}

constexpr const char* kSqlInsertOffer =
    "INSERT INTO offers(id, msg_key, pub_time, city, category, city_pos, category_pos, city_from, city_to, "
    "user_region, state, publisher_id, content, content_utf8, tel) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// The columns of the queries that read accounts, in the order of UserCol.
constexpr const char* kSqlUserColumns =
    "id, name, salt, password_hash, user_type, user_scope, region, tel1, tel2, tel3, tel4, publish_right, "
    "publish_interval, tel_daily_limit, login_refusal, created, expires, real_name, nick_name, company, "
    "address, url, site, last_publish_ms, login_count";
namespace UserCol {
enum : int {
  Id,
  Name,
  Salt,
  PasswordHash,
  UserType,
  UserScope,
  Region,
  Tel1,
  Tel2,
  Tel3,
  Tel4,
  PublishRight,
  PublishInterval,
  TelDailyLimit,
  LoginRefusal,
  Created,
  Expires,
  RealName,
  NickName,
  Company,
  Address,
  Url,
  Site,
  LastPublishMs,
  LoginCount,
  Count
};
}
static_assert(ColumnCount(kSqlUserColumns) == UserCol::Count,
              "UserCol names every column of kSqlUserColumns");

constexpr const char* kSqlUsageReports =
    "SELECT id, received_ms, peer, report FROM usage_reports ORDER BY id";
namespace ReportCol {
enum : int { Id, ReceivedMs, Peer, Report };
}

// ---------------------------------------------------------------- helpers

// The message key of an offer: its publication time, then the low and high
// halves of its id's low 32 bits as Serial and the low half of AuxB.
uint16_t SerialOf(int64_t id) {
  return static_cast<uint16_t>(id & 0xFFFF);
}
int32_t AuxBOf(int64_t id) {
  return static_cast<int32_t>((id >> 16) & 0xFFFF);
}
int64_t KeyOf(uint32_t pubTime, int64_t id) {
  const uint64_t k = static_cast<uint64_t>(pubTime) | (static_cast<uint64_t>(SerialOf(id)) << 32) |
                     (static_cast<uint64_t>(static_cast<uint32_t>(AuxBOf(id))) << 48);
  return static_cast<int64_t>(k);
}

// Seconds east of UTC of the local time at a moment.
long LocalOffset(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return tmv.tm_gmtoff;
}

// Local date-time as days since 1899-12-30 (the date-time of the protocol).
double DateTimeOf(int64_t unixMs) {
  const int64_t local = unixMs + static_cast<int64_t>(LocalOffset(unixMs / 1000)) * 1000;
  return static_cast<double>(local) / 86400000.0 + 25569.0;
}

// The local day number, for the telephone counters.
int64_t DayOf(int64_t unixMs) {
  const int64_t local = unixMs + static_cast<int64_t>(LocalOffset(unixMs / 1000)) * 1000;
  return local >= 0 ? local / 86400000 : (local - 86399999) / 86400000;
}

std::string Sha256(std::string_view a, std::string_view b = {}) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw Exception("SHA-256: out of memory");
  const bool ok =
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
      EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw Exception("SHA-256 failed");
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string Hex(std::string_view bytes) {
  std::string s(bytes.size() * 2, '0');
  TZRHash::BinToHex(bytes.data(), bytes.size(), s.data());
  return s;
}

// IPv4 dotted text -> address with the first octet most significant; false
// for anything else.
bool ParseIPv4(const std::string& text, uint32_t& address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Keywords of a search list: one per line (CR LF, or a lone LF), GBK;
// returned trimmed, in UTF-8 and lower-case ASCII, without empty ones.
std::vector<std::string> KeywordsOf(const std::string& gbk) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start <= gbk.size()) {
    size_t end = gbk.find('\n', start);
    if (end == std::string::npos) end = gbk.size();
    const std::string_view line = Trim(std::string_view(gbk).substr(start, end - start), kSpaceAndControls);
    if (!line.empty()) keys.push_back(AsciiLower(GbkToUtf8(line)));
    start = end + 1;
  }
  return keys;
}

// The keyword search's index of one city's offers, kept in memory for the
// life of the store: the offers in position order (id, category, text in
// UTF-8 with lower-case ASCII) and, for every character and every pair of
// adjacent characters, the places (in that order, ascending) of the texts
// that hold it. Offers are only ever added and their texts never change, so
// the index only grows, from the positions it has not read yet. A keyword's
// candidates are the texts holding all of its pairs (its one character):
// a superset of the texts that hold the keyword, checked whole afterwards.
class TCityIndex {
 public:
  int64_t scannedPos = 0;  // the last city position read from the database
  std::vector<int64_t> ids;
  std::vector<int32_t> categories;
  std::vector<std::string> texts;

  // Characters of UTF-8 text; a byte that starts no valid character counts
  // as a character of its own, the same way for texts and keywords.
  static std::vector<uint32_t> Chars(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      const int len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
      bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
      uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (int k = 1; ok && k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        ok = (b & 0xC0) == 0x80;
        cp = (cp << 6) | (b & 0x3F);
      }
      if (!ok) {
        out.push_back(0x110000u + c);
        ++i;
      } else {
        out.push_back(cp);
        i += static_cast<size_t>(len);
      }
    }
    return out;
  }

  void Add(int64_t id, int32_t category, std::string lowerText) {
    const auto place = static_cast<int32_t>(ids.size());
    const std::vector<uint32_t> chars = Chars(lowerText);
    for (size_t i = 0; i < chars.size(); ++i) {
      Post(Gram(chars[i]), place);
      if (i + 1 < chars.size()) Post(Gram(chars[i], chars[i + 1]), place);
    }
    ids.push_back(id);
    categories.push_back(category);
    texts.push_back(std::move(lowerText));
  }

  int32_t Size() const { return static_cast<int32_t>(ids.size()); }

  // The places from First on whose texts may hold Key (its characters).
  std::vector<int32_t> Candidates(const std::vector<uint32_t>& key, int32_t first) const {
    std::vector<uint64_t> grams;
    if (key.size() == 1) grams.push_back(Gram(key[0]));
    for (size_t i = 0; i + 1 < key.size(); ++i) grams.push_back(Gram(key[i], key[i + 1]));
    std::vector<const std::vector<int32_t>*> lists;
    for (const uint64_t g : grams) {
      const auto it = postings_.find(g);
      if (it == postings_.end()) return {};
      lists.push_back(&it->second);
    }
    if (lists.empty()) return {};
    std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
    std::vector<int32_t> result(std::lower_bound(lists[0]->begin(), lists[0]->end(), first), lists[0]->end());
    for (size_t k = 1; k < lists.size() && !result.empty(); ++k) result = Intersect(result, *lists[k]);
    return result;
  }

  static std::vector<int32_t> Intersect(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    std::vector<int32_t> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  }
  static std::vector<int32_t> Union(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    std::vector<int32_t> out;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  }

 private:
  static uint64_t Gram(uint32_t c) { return c; }
  static uint64_t Gram(uint32_t a, uint32_t b) { return (uint64_t{1} << 63) | (uint64_t{a} << 22) | b; }
  void Post(uint64_t gram, int32_t place) {
    std::vector<int32_t>& list = postings_[gram];
    if (list.empty() || list.back() != place) list.push_back(place);
  }

  std::unordered_map<uint64_t, std::vector<int32_t>> postings_;
};

// What a connection's search keeps: the query, and the matching offers found
// so far (ids ascending, so the i-th is at position i + 1) with, per city, the
// places of the city's index already examined.
struct TSearchState {
  int32_t kind = mcBoth;
  std::vector<int32_t> cities;
  std::vector<std::string> anyKeys;
  std::vector<std::string> allKeys;
  std::map<int32_t, int32_t> scanned;  // city -> places of its index examined
  std::vector<int64_t> ids;

  // The places from First on that may match: every all-of keyword's
  // candidates, and those of any any-of keyword.
  std::vector<int32_t> Candidates(const TCityIndex& index, int32_t first) const {
    std::vector<int32_t> result;
    bool limited = false;
    for (const auto& k : allKeys) {
      std::vector<int32_t> c = index.Candidates(TCityIndex::Chars(k), first);
      result = limited ? TCityIndex::Intersect(result, c) : std::move(c);
      limited = true;
      if (result.empty()) return result;
    }
    if (!anyKeys.empty()) {
      std::vector<int32_t> any;
      for (const auto& k : anyKeys)
        any = TCityIndex::Union(any, index.Candidates(TCityIndex::Chars(k), first));
      result = limited ? TCityIndex::Intersect(result, any) : std::move(any);
      limited = true;
    }
    if (!limited)
      for (int32_t p = first; p < index.Size(); ++p) result.push_back(p);
    return result;
  }

  bool Matches(int32_t category, const std::string& contentUtf8) const {
    if (kind != mcBoth && category != kind) return false;
    const std::string text = AsciiLower(contentUtf8);
    for (const auto& k : allKeys)
      if (text.find(k) == std::string::npos) return false;
    if (anyKeys.empty()) return true;
    for (const auto& k : anyKeys)
      if (text.find(k) != std::string::npos) return true;
    return false;
  }
};

// The logged-in user as far as the telephone rules need it.
struct TViewer {
  int64_t id = 0;  // 0: nobody logged in
  int32_t scope = 0;
  int32_t homeCity = 0;
  int32_t dailyLimit = 0;
  int64_t usedToday = 0;
  int64_t day = 0;
};

// One offer as a query of OFFER_COLUMNS returns it.
struct TOfferRow : TExchangeOffer {
  int64_t publisherId = 0;
  bool viewedToday = false;  // the viewer opened its number today
};

TOfferRow ReadOfferRow(const TExchangeStmt& s) {
  TOfferRow r;
  r.id = s.Int(OfferCol::Id);
  r.key = s.Int(OfferCol::Key);
  r.pubTime = static_cast<uint32_t>(s.Int(OfferCol::PubTime));
  r.city = static_cast<int32_t>(s.Int(OfferCol::City));
  r.category = static_cast<int32_t>(s.Int(OfferCol::Category));
  r.cityFrom = static_cast<int32_t>(s.Int(OfferCol::CityFrom));
  r.cityTo = static_cast<int32_t>(s.Int(OfferCol::CityTo));
  r.state = static_cast<int32_t>(s.Int(OfferCol::State));
  r.cityPosition = static_cast<int32_t>(s.Int(OfferCol::CityPos));
  r.categoryPosition = static_cast<int32_t>(s.Int(OfferCol::CategoryPos));
  r.content = s.Bytes(OfferCol::Content);
  r.tel = s.Bytes(OfferCol::Tel);
  r.publisherId = s.Int(OfferCol::PublisherId);
  r.publisher = s.Bytes(OfferCol::PublisherName);
  r.viewedToday = s.Int(OfferCol::ViewedToday) != 0;
  return r;
}

// Whether the viewer's scope covers an offer's city: nationwide accounts see
// every number, local ones those of their home province (of their home city
// itself when the province is not known).
bool ScopeAllows(const TViewer& v, int32_t city) {
  if (v.scope == kNationwide) return true;
  if (city == v.homeCity) return true;
  const int32_t p = ExchangeProvinceOf(city);
  return p != 0 && p == ExchangeProvinceOf(v.homeCity);
}

// The telephone text a viewer gets for an offer, before any number is
// opened: the number of its own offers, else a placeholder.
std::string TelFor(const TViewer& v, const TOfferRow& r) {
  if (v.id == 0) return std::string(TelPlaceholder::kNotAllowed);
  if (r.publisherId == v.id) return r.tel;
  if (!ScopeAllows(v, r.city)) return std::string(TelPlaceholder::kNotAllowed);
  if (r.viewedToday) return std::string(TelPlaceholder::kFetch);
  if (v.usedToday >= v.dailyLimit) return std::string(TelPlaceholder::kUsedUp);
  return std::string(TelPlaceholder::kFetch);
}

std::string UserText(const TExchangeSession& s) {
  return GbkToUtf8(s.userName);
}

// Messages of a list by position, newest first: first..last (1-based, from
// the oldest end), for one viewer.
// The user block that the login and the publisher details share, from a row
// of kSqlUserColumns.
void ReadUserFields(const TExchangeStmt& u, TMPUserFields& f) {
  f.UserType = static_cast<int32_t>(u.Int(UserCol::UserType));
  f.UserScope = static_cast<int32_t>(u.Int(UserCol::UserScope));
  f.Region = static_cast<int32_t>(u.Int(UserCol::Region));
  f.Tel1 = u.Bytes(UserCol::Tel1);
  f.Tel2 = u.Bytes(UserCol::Tel2);
  f.Tel3 = u.Bytes(UserCol::Tel3);
  f.Tel4 = u.Bytes(UserCol::Tel4);
  f.RealName = u.Bytes(UserCol::RealName);
  f.NickName = u.Bytes(UserCol::NickName);
  f.Company = u.Bytes(UserCol::Company);
  f.Address = u.Bytes(UserCol::Address);
  f.Url = u.Bytes(UserCol::Url);
  f.Site = u.Bytes(UserCol::Site);
}

// A refusing answer: the result, and why on the log line.
template <class Resp>
std::unique_ptr<TMPResponse> Refuse(std::unique_ptr<Resp> resp, int32_t result, std::string& log,
                                    const std::string& why) {
  resp->Result = result;
  log += why;
  return resp;
}

// The messages of a list response, newest first. The handlers only gather
// them under the store's lock; Handle writes them into the response's list
// data (the compact form) after the lock is released.
using TPage = std::vector<TMsgItem>;
using TPageFill = std::function<void(TPage& page, int32_t first, int32_t last)>;

// The newest page of a list of Total messages whose view holds up to Known
// (0: nothing held): only the messages above Known, at most one page.
void NewestPage(TMPListResponse& resp, int32_t total, int32_t known, const TPageFill& fill, TPage& page,
                std::string& log) {
  resp.Total = total;
  fill(page, std::max(known + 1, total - kNewestPageSize + 1), total);
  log += " total " + std::to_string(total) + " sent " + std::to_string(page.size()) +
         (resp.Reset ? " reset" : "");
}

// An older page: Count messages from position Start towards the oldest. A
// Start outside the list means the board's view is stale: Reset.
void OlderPage(TMPListResponse& resp, int32_t total, int32_t start, int32_t count, const TPageFill& fill,
               TPage& page, std::string& log) {
  resp.Total = total;
  if (start < 1 || start > total) {
    resp.Reset = true;
    log += ": reset (total " + std::to_string(total) + ")";
    return;
  }
  fill(page, std::max(1, start - std::clamp(count, 0, kMaxOlderCount) + 1), start);
  log += " sent " + std::to_string(page.size());
}

// The list data of a page: a message list of compact items.
std::string CompactList(const TPage& page) {
  TMsgList list;
  for (const TMsgItem& item : page) list.AddData(item.SaveCompactToString());
  return list.SaveToString();
}

}  // namespace

// =================================================================== store

struct TExchangeStore::TImpl {
  explicit TImpl(const TExchangeStoreOptions& o);

  // Everything below runs under `mutex`.
  std::unique_ptr<TMPResponse> Login(TExchangeSession& s, const TMPLogin03Request& r, std::string& log);
  std::unique_ptr<TMPResponse> GetNew(TExchangeSession& s, const TMPGetNew02Request& r, std::string& log);
  std::unique_ptr<TMPResponse> GetOld(TExchangeSession& s, const TMPGetOld02Request& r, std::string& log);
  std::unique_ptr<TMPResponse> SearchSet(TExchangeSession& s, const TMPSearchSetParam02Request& r,
                                         std::string& log);
  std::unique_ptr<TMPResponse> SearchNew(TExchangeSession& s, const TMPSearchGetNew01Request& r,
                                         std::string& log);
  std::unique_ptr<TMPResponse> SearchOld(TExchangeSession& s, const TMPSearchGetOld01Request& r,
                                         std::string& log);
  std::unique_ptr<TMPResponse> UserInfo(TExchangeSession& s, const TMPGetUserInfo01Request& r,
                                        std::string& log);
  std::unique_ptr<TMPResponse> Tel(TExchangeSession& s, const TMPGetMsgItemTel01Request& r, std::string& log);
  std::unique_ptr<TMPResponse> Change(TExchangeSession& s, const TMPChgMIS01Request& r, std::string& log);
  std::unique_ptr<TMPResponse> Upload(TExchangeSession& s, const TMPUpload01Request& r, std::string& log);
  std::unique_ptr<TMPResponse> Report(TExchangeSession& s, const TMPUserReport02Request& r, std::string& log);
  std::unique_ptr<TMPResponse> NetworkTest(TExchangeSession& s, const TMPUpgrade01Request& r,
                                           std::string& log);
  // The handler of the request's class (one table of the catalogue's
  // requests that the exchange answers).
  std::unique_ptr<TMPResponse> Dispatch(TExchangeSession& s, const TMPRequest& r, std::string& log);
  // One request class the store answers: found by its command and version,
  // its class checked before the handler takes it as that class.
  using THandler = std::unique_ptr<TMPResponse> (*)(TImpl&, TExchangeSession&, const TMPRequest&,
                                                    std::string&);
  struct TRoute {
    uint8_t command;
    uint8_t version;
    const std::type_info* type;
    THandler handler;
  };
  template <class Req,
            std::unique_ptr<TMPResponse> (TImpl::*Method)(TExchangeSession&, const Req&, std::string&)>
  static TRoute Route();

  int64_t Now() const { return options.clockMs ? options.clockMs() : NowSystem(); }
  static int64_t NowSystem() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  int64_t InsertUser(const TExchangeUser& u, const std::string& salt);
  void SeedDemo();
  TViewer ViewerOf(const TExchangeSession& s);
  int32_t Total(int32_t city, int32_t kind);
  // Fill the pages of a board (kind 1: both categories) and of a search result.
  TPageFill BoardFill(const TViewer& v, int32_t city, int32_t kind);
  TPageFill SearchFill(const TViewer& v, const TSearchState& st);
  void AddOffer(TPage& page, const TViewer& v, const TOfferRow& r);
  void UpdateSearch(TSearchState& st);
  // The city's search index, first brought up to date with the database.
  TCityIndex& IndexOf(int32_t city);
  TSearchState* SearchOf(TExchangeSession& s) { return static_cast<TSearchState*>(s.search.get()); }

  TExchangeStoreOptions options;
  mutable std::mutex mutex;
  std::map<int32_t, TCityIndex> indexes;  // guarded by mutex
  TPage page;  // the messages of the list response under way; guarded by mutex
  TExchangeDb db;                         // guarded by mutex, like every statement below
  TExchangeStmt pageCity, pageCategory, offerById, totalCity, totalCategory, offerByKey, searchScan,
      insertOffer;
  TExchangeStmt userByName, userById, bumpLogin, telViewCount, telViewAdd, setState, setLastPublish,
      nextOfferId, insertReport, noteSession, sessionSeen, dropSessions;
};

TExchangeStore::TImpl::TImpl(const TExchangeStoreOptions& o)
    : options(o), db(o.databasePath.empty() ? ":memory:" : o.databasePath) {
  if (!options.seed.empty() && options.seed != "demo")
    throw Exception("exchange store: unknown seed \"" + options.seed + "\"");
  const bool inMemory = options.databasePath.empty() || options.databasePath == ":memory:";
  // The members of a farm may open one file at the same time; one of them
  // seeds it meanwhile, and the others wait for that.
  db.SetBusyTimeout(kOpenBusyTimeoutMs);
  if (!inMemory) {
    // Readers do not block the writer (the farm's members read while one of
    // them publishes), and a crash loses no committed offer.
    db.ExecWaiting("PRAGMA journal_mode=WAL");
    TExchangeStmt mode = db.Prepare("PRAGMA journal_mode");
    if (!mode.Step() || mode.Bytes(0) != "wal")
      throw Exception("exchange store " + options.databasePath + ": the file cannot use a WAL journal");
    db.Exec("PRAGMA synchronous=NORMAL");
  }
  // The schema, and the seed of a fresh file, as one write: a member that
  // opens the file later finds it seeded and leaves it as it is.
  TExchangeTransaction tx(db);
  {
    TExchangeStmt v = db.Prepare("PRAGMA user_version");
    v.Step();
    const int64_t version = v.Int(0);
    if (version != 0 && version != kSchemaVersion)
      throw Exception("exchange store " + options.databasePath + ": unknown schema version " +
                      std::to_string(version));
    db.Exec(kSchema);
    if (version != kSchemaVersion) db.Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  }

  pageCity = db.Prepare(kSqlPageCity);
  pageCategory = db.Prepare(kSqlPageCategory);
  offerById = db.Prepare(kSqlOfferById);
  totalCity = db.Prepare(kSqlTotalCity);
  totalCategory = db.Prepare(kSqlTotalCategory);
  offerByKey = db.Prepare(kSqlOfferByKey);
  searchScan = db.Prepare(kSqlSearchScan);
  insertOffer = db.Prepare(kSqlInsertOffer);
  userByName = db.Prepare(std::string("SELECT ") + kSqlUserColumns + " FROM users WHERE name = ?1");
  userById = db.Prepare(std::string("SELECT ") + kSqlUserColumns + " FROM users WHERE id = ?1");
  bumpLogin =
      db.Prepare("UPDATE users SET login_count = login_count + 1 WHERE id = ?1 RETURNING login_count");
  telViewCount = db.Prepare("SELECT COUNT(*) FROM tel_views WHERE user_id = ?1 AND day = ?2");
  telViewAdd = db.Prepare("INSERT OR IGNORE INTO tel_views(user_id, day, offer_id) VALUES(?1, ?2, ?3)");
  setState = db.Prepare("UPDATE offers SET state = ?2 WHERE id = ?1");
  setLastPublish = db.Prepare("UPDATE users SET last_publish_ms = ?2 WHERE id = ?1");
  nextOfferId = db.Prepare("SELECT COALESCE(MAX(id), 0) + 1 FROM offers");
  insertReport = db.Prepare(
      "INSERT INTO usage_reports(received_ms, peer, user_name, region, client_build, report) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  noteSession = db.Prepare(
      "INSERT INTO live_sessions(user_name, peer, seen_ms) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(user_name, peer) DO UPDATE SET seen_ms = MAX(seen_ms, excluded.seen_ms)");
  sessionSeen = db.Prepare("SELECT seen_ms FROM live_sessions WHERE user_name = ?1 AND peer = ?2");
  dropSessions = db.Prepare("DELETE FROM live_sessions WHERE seen_ms < ?1");

  if (!options.seed.empty()) {
    // Seed a fresh store only: reopening a seeded file keeps its data as it is.
    TExchangeStmt count = db.Prepare("SELECT (SELECT COUNT(*) FROM users) + (SELECT COUNT(*) FROM offers)");
    count.Step();
    if (count.Int(0) == 0) SeedDemo();
  }
  tx.Commit();
  db.SetBusyTimeout(kBusyTimeoutMs);
}

int64_t TExchangeStore::TImpl::InsertUser(const TExchangeUser& u, const std::string& salt) {
  TExchangeStmt s = db.Prepare(
      "INSERT INTO users(name, salt, password_hash, user_type, user_scope, region, tel1, tel2, tel3, tel4, "
      "publish_right, publish_interval, tel_daily_limit, login_refusal, created, expires, real_name, "
      "nick_name, "
      "company, address, url, site) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
      "?16, "
      "?17, ?18, ?19, ?20, ?21, ?22)");
  {
    TExchangeStmt exists = db.Prepare("SELECT 1 FROM users WHERE name = ?1");
    exists.BindBlob(1, u.name);
    if (exists.Step()) throw Exception("exchange store: the user name is taken: " + GbkToUtf8(u.name));
  }
  s.BindBlob(1, u.name).BindBlob(2, salt).BindBlob(3, Sha256(salt, u.password));
  s.Bind(4, u.userType).Bind(5, u.userScope).Bind(6, u.region);
  s.BindBlob(7, u.tel1).BindBlob(8, u.tel2).BindBlob(9, u.tel3).BindBlob(10, u.tel4);
  s.Bind(11, u.publishRight).Bind(12, u.publishInterval).Bind(13, u.telDailyLimit).Bind(14, u.loginRefusal);
  // Accounts start a year before the store's clock (the login's Date1).
  s.Bind(15, DateTimeOf(Now()) - 365.0).Bind(16, u.expires);
  s.BindBlob(17, u.realName).BindBlob(18, u.nickName).BindBlob(19, u.company).BindBlob(20, u.address);
  s.BindBlob(21, u.url).BindBlob(22, u.site);
  s.Run();
  return db.LastInsertId();
}

void TExchangeStore::TImpl::SeedDemo() {
  const int64_t now = Now();
  const std::vector<TExchangeUser> users = ExchangeDemoUsers();
  std::vector<int64_t> userIds;
  for (const auto& u : users) {
    // Salts follow from the seed value so that the data set is reproducible.
    const std::string salt =
        Sha256("wmqpt-exchange-salt:" + std::to_string(options.seedValue) + ":", u.name).substr(0, 16);
    userIds.push_back(InsertUser(u, salt));
  }
  std::unordered_map<int32_t, int32_t> cityPos;
  std::map<std::pair<int32_t, int32_t>, int32_t> categoryPos;
  int64_t id = 0;
  ExchangeDemoOffers(
      options.seedValue, now, kExchangeDemoOfferCount, users, [&](const TExchangeSeedOffer& o) {
        ++id;
        const uint32_t pubTime = TPackedTime::OfUnixMs(o.timeMs);
        TExchangeStmtUse s(insertOffer);
        s->Bind(1, id).Bind(2, KeyOf(pubTime, id)).Bind(3, static_cast<int64_t>(pubTime)).Bind(4, o.city);
        s->Bind(5, o.category).Bind(6, ++cityPos[o.city]).Bind(7, ++categoryPos[{o.city, o.category}]);
        s->Bind(8, o.cityFrom).Bind(9, o.cityTo).Bind(10, users[o.publisher].region).Bind(11, o.state);
        s->Bind(12, userIds[o.publisher])
            .BindBlob(13, o.content)
            .BindText(14, o.contentUtf8)
            .BindBlob(15, o.tel);
        s->Step();
      });
}

TViewer TExchangeStore::TImpl::ViewerOf(const TExchangeSession& s) {
  TViewer v;
  if (s.userId == 0) return v;
  TExchangeStmtUse u(userById);
  u->Bind(1, s.userId);
  if (!u->Step()) return v;
  v.id = s.userId;
  v.scope = static_cast<int32_t>(u->Int(UserCol::UserScope));
  v.homeCity = static_cast<int32_t>(u->Int(UserCol::Region));
  v.dailyLimit = static_cast<int32_t>(u->Int(UserCol::TelDailyLimit));
  v.day = DayOf(Now());
  TExchangeStmtUse c(telViewCount);
  c->Bind(1, v.id).Bind(2, v.day);
  c->Step();
  v.usedToday = c->Int(0);
  return v;
}

int32_t TExchangeStore::TImpl::Total(int32_t city, int32_t kind) {
  if (kind == mcBoth) {
    TExchangeStmtUse s(totalCity);
    s->Bind(1, city);
    s->Step();
    return static_cast<int32_t>(s->Int(0));
  }
  if (!IsOfferCategory(kind)) return 0;
  TExchangeStmtUse s(totalCategory);
  s->Bind(1, city).Bind(2, kind);
  s->Step();
  return static_cast<int32_t>(s->Int(0));
}

void TExchangeStore::TImpl::AddOffer(TPage& page, const TViewer& v, const TOfferRow& r) {
  TMsgItem& item = page.emplace_back();
  item.AuxA = static_cast<int32_t>(r.id);
  item.AuxB = AuxBOf(r.id);
  item.PubTime = r.pubTime;
  item.Serial = SerialOf(r.id);
  item.State = static_cast<uint8_t>(r.state);
  item.Category = r.category;
  item.Location = r.city;
  item.AuxC = r.cityFrom;
  item.AuxD = r.cityTo;
  item.SetContent(r.content);
  item.SetTel(TelFor(v, r));
  item.SetPublisher(r.publisher);
}

TPageFill TExchangeStore::TImpl::BoardFill(const TViewer& v, int32_t city, int32_t kind) {
  return [this, v, city, kind](TPage& page, int32_t first, int32_t last) {
    if (first > last) return;
    TExchangeStmtUse s(kind == mcBoth ? pageCity : pageCategory);
    s->Bind(1, v.id).Bind(2, v.day).Bind(3, city).Bind(4, first).Bind(5, last);
    if (kind != mcBoth) s->Bind(6, kind);
    while (s->Step()) AddOffer(page, v, ReadOfferRow(*s));
  };
}

TPageFill TExchangeStore::TImpl::SearchFill(const TViewer& v, const TSearchState& st) {
  return [this, v, &st](TPage& page, int32_t first, int32_t last) {
    for (int32_t pos = last; pos >= first; --pos) {
      TExchangeStmtUse q(offerById);
      q->Bind(1, v.id).Bind(2, v.day).Bind(3, st.ids[pos - 1]);
      if (q->Step()) AddOffer(page, v, ReadOfferRow(*q));
    }
  };
}

// ------------------------------------------------------------------ login

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::Login(TExchangeSession& s, const TMPLogin03Request& r,
                                                          std::string& log) {
  auto resp = std::make_unique<TMPLogin03Response>();
  const int64_t now = Now();
  resp->ServerTime = DateTimeOf(now);
  // A login attempt ends whatever session the connection had.
  s.userId = 0;
  s.userName.clear();
  s.search.reset();

  TExchangeStmtUse u(userByName);
  u->BindBlob(1, r.UserName);
  if (!u->Step()) {
    resp->Result = 1;
    log = "login " + GbkToUtf8(r.UserName) + ": no such user";
    return resp;
  }
  const std::string salt = u->Bytes(UserCol::Salt);
  const std::string stored = u->Bytes(UserCol::PasswordHash);
  const std::string given = Sha256(salt, r.Password);
  if (stored.size() != given.size() || CRYPTO_memcmp(stored.data(), given.data(), given.size()) != 0) {
    resp->Result = 2;
    log = "login " + GbkToUtf8(r.UserName) + ": wrong password";
    return resp;
  }
  const double expires = u->Real(UserCol::Expires);
  if (expires > 0 && expires < resp->ServerTime) {
    // The client tells an unknown and an expired account apart in one text.
    resp->Result = 1;
    log = "login " + GbkToUtf8(r.UserName) + ": expired";
    return resp;
  }
  if (const int64_t refusal = u->Int(UserCol::LoginRefusal); refusal != 0) {
    resp->Result = static_cast<int32_t>(refusal);
    log = "login " + GbkToUtf8(r.UserName) + ": refused " + std::to_string(refusal);
    return resp;
  }

  const int64_t id = u->Int(UserCol::Id);
  resp->Result = 0;
  resp->EchoA = static_cast<int32_t>(id);
  ReadUserFields(*u, *resp);
  resp->PublishRight = static_cast<int32_t>(u->Int(UserCol::PublishRight));
  resp->PublishInterval = static_cast<int32_t>(u->Int(UserCol::PublishInterval));
  resp->Date1 = u->Real(UserCol::Created);
  resp->Date2 = expires;
  s.userId = id;
  s.userName = u->Bytes(UserCol::Name);
  u->Reset();

  {
    TExchangeStmtUse b(bumpLogin);
    b->Bind(1, id);
    if (b->Step()) resp->EchoB = static_cast<int32_t>(b->Int(0));
  }
  // The farm's other addresses; the one the client reached is not repeated.
  for (const auto& a : options.farmAddresses) {
    uint32_t address = 0;
    if (a == s.localAddress || !ParseIPv4(a, address)) continue;
    if (resp->AreaServers.Count >= TAreaServers_32::kMaxCount) break;
    resp->AreaServers.Add(address);
  }
  log = "login " + UserText(s) + ": ok";
  return resp;
}

// ------------------------------------------------------------------ board

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::GetNew(TExchangeSession& s, const TMPGetNew02Request& r,
                                                           std::string& log) {
  auto resp = std::make_unique<TMPGetNew02Response>();
  log = "new " + std::to_string(r.Region) + "/" + std::to_string(r.Kind);
  if (s.userId == 0) {
    resp->Reset = true;
    log += ": not logged in";
    return resp;
  }
  const TViewer v = ViewerOf(s);
  const int32_t total = Total(r.Region, r.Kind);
  // The board's view holds when its newest message is still at the position
  // its known total says; then only what is newer goes out.
  int32_t known = 0;
  if (r.KnownTotal > 0) {
    bool holds = r.KnownTotal <= total;
    if (holds && r.NewestKey != 0) {
      TExchangeStmtUse k(offerByKey);
      k->Bind(1, int64_t{0}).Bind(2, int64_t{0}).Bind(3, r.NewestKey);
      if (k->Step()) {
        const TOfferRow newest = ReadOfferRow(*k);
        holds = newest.city == r.Region &&
                (r.Kind == mcBoth ? newest.cityPosition == r.KnownTotal
                                  : newest.category == r.Kind && newest.categoryPosition == r.KnownTotal);
      } else {
        holds = false;
      }
    }
    if (holds)
      known = r.KnownTotal;
    else
      resp->Reset = true;
  }
  NewestPage(*resp, total, known, BoardFill(v, r.Region, r.Kind), page, log);
  return resp;
}

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::GetOld(TExchangeSession& s, const TMPGetOld02Request& r,
                                                           std::string& log) {
  auto resp = std::make_unique<TMPGetOld02Response>();
  log = "old " + std::to_string(r.Region) + "/" + std::to_string(r.Kind) + " from " + std::to_string(r.Start);
  if (s.userId == 0) {
    resp->Reset = true;
    log += ": not logged in";
    return resp;
  }
  const TViewer v = ViewerOf(s);
  OlderPage(*resp, Total(r.Region, r.Kind), r.Start, r.Count, BoardFill(v, r.Region, r.Kind), page, log);
  return resp;
}

// ----------------------------------------------------------------- search

TCityIndex& TExchangeStore::TImpl::IndexOf(int32_t city) {
  TCityIndex& index = indexes[city];
  TExchangeStmtUse q(searchScan);
  q->Bind(1, city).Bind(2, index.scannedPos);
  while (q->Step()) {
    index.scannedPos = q->Int(ScanCol::CityPos);
    index.Add(q->Int(ScanCol::Id), static_cast<int32_t>(q->Int(ScanCol::Category)),
              AsciiLower(q->Bytes(ScanCol::ContentUtf8)));
  }
  return index;
}

void TExchangeStore::TImpl::UpdateSearch(TSearchState& st) {
  // Every city is read in one state of the file: other members publish
  // meanwhile, and an offer committed between the reads of two cities could
  // otherwise be found before an older one of a city already read.
  TExchangeTransaction snapshot(db, TExchangeTransaction::Read);
  std::vector<int64_t> found;
  for (const int32_t city : st.cities) {
    const TCityIndex& index = IndexOf(city);
    int32_t& examined = st.scanned[city];
    for (const int32_t place : st.Candidates(index, examined)) {
      const auto p = static_cast<size_t>(place);
      if (st.Matches(index.categories[p], index.texts[p])) found.push_back(index.ids[p]);
    }
    examined = index.Size();
  }
  snapshot.Commit();
  // Offers found now were all stored after the previous scan, so they are
  // newer than every offer already in the result.
  std::sort(found.begin(), found.end());
  st.ids.insert(st.ids.end(), found.begin(), found.end());
}

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::SearchSet(TExchangeSession& s,
                                                              const TMPSearchSetParam02Request& r,
                                                              std::string& log) {
  auto resp = std::make_unique<TMPSearchSetParam02Response>();
  s.search.reset();
  log = "search set";
  if (s.userId == 0) return Refuse(std::move(resp), kSearchNotLoggedIn, log, ": not logged in");
  auto st = std::make_shared<TSearchState>();
  st->kind = r.Kind;
  if (r.Regions.empty() || r.Regions.size() % 4 != 0 || !IsBoardCategory(r.Kind))
    return Refuse(std::move(resp), kSearchInvalid, log, ": invalid");
  for (size_t i = 0; i < r.Regions.size(); i += 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(r.Regions.data() + i);
    const int32_t city =
        static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
    if (std::find(st->cities.begin(), st->cities.end(), city) == st->cities.end()) st->cities.push_back(city);
  }
  st->anyKeys = KeywordsOf(r.OrKeys);
  st->allKeys = KeywordsOf(r.AndKeys);
  s.search = st;
  resp->Result = 0;
  log += ": " + std::to_string(st->cities.size()) + " cities, " + std::to_string(st->allKeys.size()) +
         " all-of, " + std::to_string(st->anyKeys.size()) + " any-of";
  return resp;
}

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::SearchNew(TExchangeSession& s,
                                                              const TMPSearchGetNew01Request& r,
                                                              std::string& log) {
  auto resp = std::make_unique<TMPSearchGetNew01Response>();
  log = "search new";
  TSearchState* st = SearchOf(s);
  if (s.userId == 0 || !st) {
    // No query on this connection (a new connection after a break): the
    // board's result no longer exists.
    resp->Reset = true;
    log += ": no search";
    return resp;
  }
  UpdateSearch(*st);
  const int32_t total = static_cast<int32_t>(st->ids.size());
  int32_t known = 0;
  if (r.KnownTotal > total)
    resp->Reset = true;
  else
    known = std::max(r.KnownTotal, 0);
  NewestPage(*resp, total, known, SearchFill(ViewerOf(s), *st), page, log);
  return resp;
}

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::SearchOld(TExchangeSession& s,
                                                              const TMPSearchGetOld01Request& r,
                                                              std::string& log) {
  auto resp = std::make_unique<TMPSearchGetOld01Response>();
  log = "search old from " + std::to_string(r.Start);
  TSearchState* st = SearchOf(s);
  if (s.userId == 0 || !st) {
    resp->Reset = true;
    log += ": no search";
    return resp;
  }
  OlderPage(*resp, static_cast<int32_t>(st->ids.size()), r.Start, r.Count, SearchFill(ViewerOf(s), *st), page,
            log);
  return resp;
}

// ------------------------------------------------------- message details

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::UserInfo(TExchangeSession& s,
                                                             const TMPGetUserInfo01Request& r,
                                                             std::string& log) {
  auto resp = std::make_unique<TMPGetUserInfo01Response>();
  log = "user info " + GbkToUtf8(r.UserName);
  if (s.userId == 0) {
    log += ": not logged in";
    return resp;
  }
  if (r.Check != MPCheckText(r.UserName, options.sharedTexts)) {
    log += ": bad check";
    return resp;
  }
  TExchangeStmtUse u(userByName);
  u->BindBlob(1, r.UserName);
  if (!u->Step()) {
    log += ": no such user";
    return resp;
  }
  resp->Status = true;
  ReadUserFields(*u, *resp);
  log += ": ok";
  return resp;
}

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::Tel(TExchangeSession& s,
                                                        const TMPGetMsgItemTel01Request& r,
                                                        std::string& log) {
  auto resp = std::make_unique<TMPGetMsgItemTel01Response>();
  resp->Key = r.Key;
  log = "tel";
  // The count of the day's numbers and the one added hold together, whichever
  // member of the farm the account's other connections use.
  TExchangeTransaction tx(db);
  const TViewer v = ViewerOf(s);
  TExchangeStmtUse k(offerByKey);
  k->Bind(1, v.id).Bind(2, v.day).Bind(3, r.Key);
  if (!k->Step()) {
    log += ": no such message";
    return resp;
  }
  const TOfferRow row = ReadOfferRow(*k);
  k->Reset();
  std::string tel = TelFor(v, row);
  if (tel == TelPlaceholder::kFetch) {
    // A number is opened: count it against the day's allowance once.
    TExchangeStmtUse add(telViewAdd);
    add->Bind(1, v.id).Bind(2, v.day).Bind(3, row.id);
    add->Step();
    tel = row.tel;
  }
  const bool number = tel != TelPlaceholder::kNotAllowed && tel != TelPlaceholder::kUsedUp;
  log += number ? ": number" : ": " + tel;
  if (number && !tel.empty()) TMsgEncoder::Encrypt(tel, MsgEnvelope::TelVersion(tel.size()));
  resp->Tel = tel;
  tx.Commit();
  std::string publisher = row.publisher;
  if (!publisher.empty()) TMsgEncoder::Encrypt(publisher, 1);
  resp->Publisher = publisher;
  return resp;
}

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::Change(TExchangeSession& s, const TMPChgMIS01Request& r,
                                                           std::string& log) {
  auto resp = std::make_unique<TMPChgMIS01Response>();
  log = "state " + std::to_string(r.NewState);
  if (s.userId == 0 || r.Publisher != s.userName)
    return Refuse(std::move(resp), kChangeNotAllowed, log, ": not the logged-in user");
  if (r.Check != MPCheckText(r.Publisher, options.sharedTexts))
    return Refuse(std::move(resp), kChangeBadCheck, log, ": bad check");
  TExchangeTransaction tx(db);
  TExchangeStmtUse k(offerByKey);
  k->Bind(1, int64_t{0}).Bind(2, int64_t{0}).Bind(3, r.Key);
  if (!k->Step()) return Refuse(std::move(resp), kChangeNoMessage, log, ": no such message");
  const TOfferRow row = ReadOfferRow(*k);
  k->Reset();
  const int64_t id = row.id;
  const int64_t state = row.state;
  const int64_t publisher = row.publisherId;
  if (publisher != s.userId) return Refuse(std::move(resp), kChangeNotAllowed, log, ": not the publisher");
  // Open -> closed -> deleted; a deleted message stays deleted.
  const bool valid = (r.NewState == msClosed || r.NewState == msDeleted) && state != msDeleted;
  if (!valid)
    return Refuse(std::move(resp), kChangeBadState, log, ": not allowed from " + std::to_string(state));
  {
    TExchangeStmtUse u(setState);
    u->Bind(1, id).Bind(2, static_cast<int64_t>(r.NewState));
    u->Step();
  }
  tx.Commit();
  resp->Result = kChangeDone;
  log += ": done";
  return resp;
}

// --------------------------------------------------------------- publish

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::Upload(TExchangeSession& s, const TMPUpload01Request& r,
                                                           std::string& log) {
  auto resp = std::make_unique<TMPUpload01Response>();
  log = "publish " + std::to_string(r.CityPut) + "/" + std::to_string(r.Category);
  if (s.userId == 0 || r.UserName != s.userName)
    return Refuse(std::move(resp), kPublishNotLoggedIn, log, ": not the logged-in user");
  const int64_t now = Now();
  TExchangeTransaction tx(db);
  TExchangeStmtUse u(userById);
  u->Bind(1, s.userId);
  if (!u->Step()) return Refuse(std::move(resp), kPublishNotLoggedIn, log, ": account gone");
  const int64_t right = u->Int(UserCol::PublishRight);
  const int64_t interval = u->Int(UserCol::PublishInterval);
  const int64_t last = u->Int(UserCol::LastPublishMs);
  u->Reset();
  if (right < 0) return Refuse(std::move(resp), kPublishNoRight, log, ": no publishing right");
  if (!IsOfferCategory(r.Category) || r.CityPut <= 0 || r.Content.empty())
    return Refuse(std::move(resp), kPublishInvalid, log, ": invalid offer");
  // The client waits longer than the interval; a clock set back never blocks.
  if (last != 0 && now >= last && now - last < interval)
    return Refuse(std::move(resp), kPublishTooSoon, log, ": inside the interval");

  int64_t id = 0;
  {
    TExchangeStmtUse n(nextOfferId);
    n->Step();
    id = n->Int(0);
  }
  const int32_t cityPos = Total(r.CityPut, mcBoth) + 1;
  const int32_t categoryPos = Total(r.CityPut, r.Category) + 1;
  const uint32_t pubTime = TPackedTime::OfUnixMs(now);
  {
    TExchangeStmtUse ins(insertOffer);
    ins->Bind(1, id).Bind(2, KeyOf(pubTime, id)).Bind(3, static_cast<int64_t>(pubTime)).Bind(4, r.CityPut);
    ins->Bind(5, r.Category).Bind(6, cityPos).Bind(7, categoryPos).Bind(8, r.CityFrom).Bind(9, r.CityTo);
    ins->Bind(10, r.UserRegion).Bind(11, static_cast<int64_t>(msOpen)).Bind(12, s.userId);
    ins->BindBlob(13, r.Content).BindText(14, GbkToUtf8(r.Content)).BindBlob(15, r.Tel);
    ins->Step();
  }
  {
    TExchangeStmtUse l(setLastPublish);
    l->Bind(1, s.userId).Bind(2, now);
    l->Step();
  }
  tx.Commit();
  resp->Result = cityPos;
  log += ": accepted at " + std::to_string(cityPos);
  return resp;
}

// ----------------------------------------------------------------- report

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::Report(TExchangeSession& s,
                                                           const TMPUserReport02Request& r,
                                                           std::string& log) {
  TExchangeStmtUse ins(insertReport);
  ins->Bind(1, Now()).BindText(2, s.peerAddress).BindBlob(3, r.UserName).Bind(4, r.Region);
  ins->Bind(5, r.ClientBuild).BindBlob(6, r.SaveToString());
  ins->Step();
  log = "report " + GbkToUtf8(r.UserName) + " build " + std::to_string(r.ClientBuild);
  return std::make_unique<TMPUserReport02Response>();
}

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::NetworkTest(TExchangeSession&, const TMPUpgrade01Request&,
                                                                std::string& log) {
  auto resp = std::make_unique<TMPUpgrade01Response>();
  resp->Text = "wmqpt-exchange";
  log = "network test";
  return resp;
}

// --------------------------------------------------------------- dispatch

template <class Req, std::unique_ptr<TMPResponse> (TExchangeStore::TImpl::*Method)(TExchangeSession&,
                                                                                   const Req&, std::string&)>
TExchangeStore::TImpl::TRoute TExchangeStore::TImpl::Route() {
  return {Req::kCommand, Req::kVersion, &typeid(Req),
          [](TImpl& m, TExchangeSession& s, const TMPRequest& r, std::string& log) {
            return (m.*Method)(s, static_cast<const Req&>(r), log);
          }};
}

std::unique_ptr<TMPResponse> TExchangeStore::TImpl::Dispatch(TExchangeSession& s, const TMPRequest& r,
                                                             std::string& log) {
  static const TRoute kRoutes[] = {
      Route<TMPLogin03Request, &TImpl::Login>(),
      Route<TMPGetNew02Request, &TImpl::GetNew>(),
      Route<TMPGetOld02Request, &TImpl::GetOld>(),
      Route<TMPSearchSetParam02Request, &TImpl::SearchSet>(),
      Route<TMPSearchGetNew01Request, &TImpl::SearchNew>(),
      Route<TMPSearchGetOld01Request, &TImpl::SearchOld>(),
      Route<TMPGetUserInfo01Request, &TImpl::UserInfo>(),
      Route<TMPGetMsgItemTel01Request, &TImpl::Tel>(),
      Route<TMPChgMIS01Request, &TImpl::Change>(),
      Route<TMPUpload01Request, &TImpl::Upload>(),
      Route<TMPUserReport02Request, &TImpl::Report>(),
      Route<TMPUpgrade01Request, &TImpl::NetworkTest>(),
  };
  for (const TRoute& route : kRoutes)
    if (route.command == r.Command() && route.version == r.Version() && *route.type == typeid(r))
      return route.handler(*this, s, r, log);
  throw Exception("exchange store: no handler for command " + std::to_string(r.Command()));
}

// ================================================================= public

TExchangeStore::TExchangeStore(const TExchangeStoreOptions& options)
    : impl_(std::make_unique<TImpl>(options)) {}

TExchangeStore::~TExchangeStore() = default;

std::unique_ptr<TMPResponse> TExchangeStore::Handle(TExchangeSession& session, const TMPRequest& request,
                                                    std::string& result) {
  std::unique_ptr<TMPResponse> response;
  TPage page;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->page.clear();
    response = impl_->Dispatch(session, request, result);
    page.swap(impl_->page);
  }
  // The page's messages are written out while the store serves the next request.
  if (!page.empty()) {
    auto* list = dynamic_cast<TMPListResponse*>(response.get());
    if (!list) throw Exception("exchange store: a page for a response without a list");
    list->ListData = CompactList(page);
  }
  return response;
}

int64_t TExchangeStore::AddUser(const TExchangeUser& user) {
  std::lock_guard lock(impl_->mutex);
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    throw Exception("exchange store: no random salt");
  return impl_->InsertUser(user, salt);
}

std::optional<TExchangeOffer> TExchangeStore::FindOffer(int64_t key) const {
  std::lock_guard lock(impl_->mutex);
  TExchangeStmtUse q(impl_->offerByKey);
  q->Bind(1, int64_t{0}).Bind(2, int64_t{0}).Bind(3, key);
  if (!q->Step()) return std::nullopt;
  return TExchangeOffer(ReadOfferRow(*q));
}

int64_t TExchangeStore::OfferCount() const {
  std::lock_guard lock(impl_->mutex);
  TExchangeStmt q = impl_->db.Prepare("SELECT COUNT(*) FROM offers");
  q.Step();
  return q.Int(0);
}

int64_t TExchangeStore::UserCount() const {
  std::lock_guard lock(impl_->mutex);
  TExchangeStmt q = impl_->db.Prepare("SELECT COUNT(*) FROM users");
  q.Step();
  return q.Int(0);
}

int32_t TExchangeStore::BoardTotal(int32_t city, int32_t kind) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->Total(city, kind);
}

void TExchangeStore::NoteSession(const std::string& user, const std::string& peer, int64_t seenMs) {
  std::lock_guard lock(impl_->mutex);
  TExchangeStmtUse n(impl_->noteSession);
  n->BindBlob(1, user).BindText(2, peer).Bind(3, seenMs);
  n->Step();
}

std::optional<int64_t> TExchangeStore::SessionSeen(const std::string& user, const std::string& peer) const {
  std::lock_guard lock(impl_->mutex);
  TExchangeStmtUse q(impl_->sessionSeen);
  q->BindBlob(1, user).BindText(2, peer);
  if (!q->Step()) return std::nullopt;
  return q->Int(0);
}

void TExchangeStore::DropSessionsBefore(int64_t ms) {
  std::lock_guard lock(impl_->mutex);
  TExchangeStmtUse d(impl_->dropSessions);
  d->Bind(1, ms);
  d->Step();
}

std::vector<TExchangeUsageReport> TExchangeStore::UsageReports() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<TExchangeUsageReport> out;
  TExchangeStmt q = impl_->db.Prepare(kSqlUsageReports);
  while (q.Step()) {
    TExchangeUsageReport r;
    r.id = q.Int(ReportCol::Id);
    r.receivedMs = q.Int(ReportCol::ReceivedMs);
    r.peerAddress = q.Bytes(ReportCol::Peer);
    r.report.LoadFromString(q.Bytes(ReportCol::Report));
    out.push_back(std::move(r));
  }
  return out;
}

std::string TExchangeStore::DataDigest() const {
  std::lock_guard lock(impl_->mutex);
  std::string all;
  for (const char* sql : {"SELECT * FROM users ORDER BY id", "SELECT * FROM offers ORDER BY id",
                          "SELECT * FROM tel_views ORDER BY user_id, day, offer_id"}) {
    TExchangeStmt q = impl_->db.Prepare(sql);
    // Every value with its type and length, so that no two tables of rows
    // run together into the same bytes.
    while (q.Step()) {
      for (int c = 0; c < q.ColumnCount(); ++c) {
        const std::string v = q.ColumnType(c) == SQLITE_FLOAT ? std::to_string(q.Real(c)) : q.Bytes(c);
        all += static_cast<char>('0' + q.ColumnType(c));
        all += std::to_string(v.size()) + ":" + v;
      }
      all += '\n';
    }
    all += '|';
  }
  return Hex(Sha256(all));
}

std::vector<std::string> TExchangeStore::BoardQueryPlans() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> plans;
  for (const char* sql : {kSqlPageCity, kSqlPageCategory, kSqlOfferById, kSqlTotalCity, kSqlTotalCategory,
                          kSqlOfferByKey, kSqlSearchScan}) {
    TExchangeStmt q = impl_->db.Prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
    std::string plan;
    while (q.Step()) plan += q.Bytes(3) + "; ";
    plans.push_back(sql + std::string(" => ") + plan);
  }
  return plans;
}
