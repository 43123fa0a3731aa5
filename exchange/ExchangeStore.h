// The local exchange's store: the service's data (users, offers, usage
// reports) in SQLite and every server-side rule the client expects of the
// message servers. The network side (ExchangeServer) reads a request frame,
// makes the request object with MPNewRequest, and hands it here together
// with the connection's session; the store answers with the response object
// that the server writes back.
//
// Thread-safety: one store serves every connection thread; Handle may be
// called from any thread at once (the store serialises access to its
// database itself). A TExchangeSession belongs to one connection and is only
// touched by that connection's thread.
//
// Processes: the members of a farm may be processes of their own over one
// database file (WAL journal). Every answer is read from the file, so what
// one member writes every other answers at once; publishing, state changes
// and opened numbers are write transactions, so positions stay unique and
// gap-free and the day's allowance holds whichever member serves; the
// first member to open a fresh file seeds it, the others wait and find it
// seeded. The keyword index in memory reads what is new from the file at
// each search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/uMsgPack.h"
#include "protocol/uMsgPackEx.h"

// What the exchange keeps per connection: who logged in on it, and the
// search parameters it set.
struct TExchangeSession {
  std::string peerAddress;   // the client's address, for the log
  std::string localAddress;  // the farm address the client reached
  int64_t userId = 0;        // 0 until a successful login on this connection
  std::string userName;      // GBK
  // Search parameters set on this connection (empty until set); the store
  // owns their meaning.
  std::shared_ptr<void> search;
};

struct TExchangeStoreOptions {
  std::string databasePath = ":memory:";   // a file path, or ":memory:"
  std::string seed;                        // "" (empty store) or "demo"
  uint32_t seedValue = 1;                  // the demo data set is deterministic for a seed value
  TMPSharedTexts sharedTexts;              // the Check text's prefix and suffix
  std::vector<std::string> farmAddresses;  // IPv4 texts of the farm: the login's area-server table
  // The wall clock in milliseconds since 1970-01-01 UTC; empty: the system
  // clock. Publication times, the login's server time, publishing intervals,
  // the day of the telephone counters and the demo data's times follow it.
  std::function<int64_t()> clockMs;
};

// One account of the exchange. The seed and tests add accounts with AddUser;
// the password is kept only as a salted SHA-256 digest.
struct TExchangeUser {
  std::string name;       // GBK
  std::string password;   // GBK; read by AddUser, never stored in clear
  int32_t userType = 1;   // 2: regular ("正式"); else trial ("试用")
  int32_t userScope = 1;  // 11: nationwide ("全国"); else local: numbers of its home province only
  int32_t region = 0;     // home city code
  std::string tel1, tel2, tel3, tel4;  // tel3: mobile; tel4: network number
  int32_t publishRight = -1;           // negative: may not publish
  int32_t publishInterval = 0;         // milliseconds between two accepted offers
  int32_t telDailyLimit = 0;           // telephone numbers the account may open per day
  int32_t loginRefusal = 0;            // not 0: every login answers this result
  double expires = 0;  // date-time (days since 1899-12-30) after which the login answers 1; 0: never
  std::string realName, nickName, company, address, url;
  std::string site;  // membership text: plain, or "<url><vip>...</vip></url>"
};

// One offer as stored, for tests and tools.
struct TExchangeOffer {
  int64_t id = 0;
  int64_t key = 0;       // the message key (TMsgItem::GetKey)
  uint32_t pubTime = 0;  // MS-DOS packed local time
  int32_t city = 0;      // the board it is published on (the item's Location)
  int32_t category = 0;  // mcVehicle / mcFreight
  int32_t cityFrom = 0;
  int32_t cityTo = 0;
  int32_t state = 0;             // 0 open, 1 closed, 47 deleted
  int32_t cityPosition = 0;      // position in the city's list of both categories (1 = oldest)
  int32_t categoryPosition = 0;  // position in the city's list of its category
  std::string content;           // GBK
  std::string tel;               // GBK
  std::string publisher;         // GBK user name
};

// A usage report as stored.
struct TExchangeUsageReport {
  int64_t id = 0;
  int64_t receivedMs = 0;   // the store's clock when it arrived
  std::string peerAddress;  // from the session
  TMPUserReport02Request report;
};

class TExchangeStore {
 public:
  explicit TExchangeStore(const TExchangeStoreOptions& options);
  ~TExchangeStore();
  TExchangeStore(const TExchangeStore&) = delete;
  TExchangeStore& operator=(const TExchangeStore&) = delete;

  // Answers one request of the catalogue (including the usage report and the
  // upgrade request). Returns the response to write back; raises Exception
  // for a request it cannot answer (the server then closes the connection).
  // `result` receives a short text for the exchange log line (never a password).
  std::unique_ptr<TMPResponse> Handle(TExchangeSession& session, const TMPRequest& request,
                                      std::string& result);

  // Inspection and set-up, for tests and tools. Thread-safe like Handle.
  // Adds an account; raises Exception when the name is taken. Returns its id.
  int64_t AddUser(const TExchangeUser& user);
  std::optional<TExchangeOffer> FindOffer(int64_t key) const;
  int64_t OfferCount() const;
  int64_t UserCount() const;
  // The number of messages of a board (kind 1: both categories).
  int32_t BoardTotal(int32_t city, int32_t kind) const;
  // The live sessions of the message servers (see TLiveSessions), kept here
  // so that every member of a farm over one database file sees the sessions
  // the others serve: when (User, Peer) was last seen, in milliseconds of a
  // clock every member shares (the machine's steady clock).
  void NoteSession(const std::string& user, const std::string& peer, int64_t seenMs);
  std::optional<int64_t> SessionSeen(const std::string& user, const std::string& peer) const;
  // Forgets the sessions last seen before Ms.
  void DropSessionsBefore(int64_t ms);
  // Every stored usage report, oldest first.
  std::vector<TExchangeUsageReport> UsageReports() const;
  // A SHA-256 digest (hex) over every account, offer and telephone view in id
  // order: equal digests mean equal data.
  std::string DataDigest() const;
  // The query plans (EXPLAIN QUERY PLAN details) of the board's page, total
  // and key queries, to check that they run on indexes.
  std::vector<std::string> BoardQueryPlans() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
