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
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/uMsgPack.h"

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
  std::string databasePath = ":memory:";  // a file path, or ":memory:"
  std::string seed;                       // "" (empty store) or "demo"
  uint32_t seedValue = 1;                 // the demo data set is deterministic for a seed value
  TMPSharedTexts sharedTexts;             // the Check text's prefix and suffix
  std::vector<std::string> farmAddresses; // IPv4 texts of the farm: the login's area-server table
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
  std::unique_ptr<TMPResponse> Handle(TExchangeSession& session, const TMPRequest& request, std::string& result);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
