#include "app/uSession.h"

#include "app/uDM.h"
#include "app/uLogin.h"

void TClientChannel::Exchange(const TMPRequest& request, TMsgBase& response) {
  // A new connection has already been logged in by the client's session
  // hook when a session exists; without one the request cannot be answered
  // for anybody, so it is not sent.
  dm_.TcpClient().Exchange(request, response, [this] {
    if (!dm_.LoggedIn()) throw ELoginRequired();
  });
}
