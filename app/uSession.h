// The session seam: what a login gives (TSession), held by the data module as
// one value that each login replaces whole, and the one way board,
// publishing and services code sends a request on the session's connection
// (TSessionChannel).
//
// Readers take a snapshot (TdmMain::Session()): a shared pointer to an
// immutable value, so a thread that reads while another logs in sees
// wholly the old or wholly the new session, never a mix.
//
// Every new connection is logged in before its first request, whoever opens
// it: the data module installs the silent re-login on its client
// (TTcpClient::SetSessionHook), so a caller that only asks for a connection
// (the upgrade's version check, the usage report) leaves no connection
// without a session behind for the next board poll.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgPack.h"

class TdmMain;

// The values a successful login fills. Texts are GBK.
struct TSession {
  bool LoggedIn = false;
  uint32_t LoginTick = 0;  // tick count when the login was judged
  int32_t EchoA = 0;
  int32_t EchoB = 0;
  int32_t Region = 0;
  int32_t HomeCity = 0;  // the canonical city code of Region
  int32_t PublishRight = 0;
  int32_t PublishInterval = 0;
  std::string Tel1;
  std::string Tel2;
  std::string Mobile;  // the response's Tel3
  std::string Company;
  std::string User;      // the user name sent
  std::string Password;  // the password sent (never logged)
  std::string Terminal;  // the terminal text sent

  bool operator==(const TSession&) const = default;
};

// One request on the session's connection and its response.
//
// Exchange holds the exchange lock for the whole exchange (so no other
// thread's request interleaves), makes sure a connection exists and, when it
// had to open one, logs in again first with the session's credentials; with
// no session it raises ELoginRequired (app/uLogin.h) and sends nothing. A
// request that is safe to repeat is sent once more on a new connection when
// the held one turns out closed before any answer came. Any failure closes
// the connection (the next exchange chooses a server anew) and passes on:
// the library's errors (a plain Exception in the client's words for an
// answer that does not come or a connection the server closed), ELogin when
// the silent re-login is refused.
//
// The response's LoadFromStream is called only once the request has gone
// out whole, so an exchange that fails before calling it has sent nothing;
// one that fails after may have been carried out by the server (its answer
// was lost). Publishing tells its user the two apart (publish/uPublish.h).
//
// Threads: any thread may call Exchange; calls are serialised.
class TSessionChannel {
 public:
  virtual ~TSessionChannel() = default;
  virtual void Exchange(const TMPRequest& request, TMsgBase& response) = 0;
};

// The channel over the data module's message-server client.
class TClientChannel final : public TSessionChannel {
 public:
  // Dm must outlive the channel.
  explicit TClientChannel(TdmMain& dm) : dm_(dm) {}
  void Exchange(const TMPRequest& request, TMsgBase& response) override;

 private:
  TdmMain& dm_;
};
