// Interim: the session channel that app/uSession.h is about to provide. Kept
// in this one header so that switching to the real one is an include change.
#pragma once

#include "app/uDM.h"
#include "app/uLogin.h"
#include "protocol/uMsgPack.h"

// One request on the session's connection: holds the exchange lock for the
// whole exchange, logs in again first on a new connection (raises
// ELoginRequired when no session exists), closes the connection on failure
// and passes errors on.
class TSessionChannel {
 public:
  virtual ~TSessionChannel() = default;
  virtual void Exchange(const TMPRequest& request, TMsgBase& response) = 0;
};

// The channel of the data module's client.
class TClientChannel : public TSessionChannel {
 public:
  explicit TClientChannel(TdmMain& dm) : dm_(dm) {}
  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    dm_.TcpClient().Exchange(request, response, SessionPreamble(dm_));
  }

 private:
  TdmMain& dm_;
};
