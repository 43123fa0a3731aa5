// FIXME: a stand-in until the session channel lands on main; replaced by
// the real header there (same names).
#pragma once

#include "app/uDM.h"
#include "app/uLogin.h"
#include "protocol/uMsgPack.h"

class TSessionChannel {
 public:
  virtual ~TSessionChannel() = default;
  virtual void Exchange(const TMPRequest& request, TMsgBase& response) = 0;
};

class TClientChannel : public TSessionChannel {
 public:
  explicit TClientChannel(TdmMain& dm) : dm_(dm) {}
  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    dm_.TcpClient().Exchange(request, response, SessionPreamble(dm_));
  }

 private:
  TdmMain& dm_;
};
