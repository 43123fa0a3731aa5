#include "app/uTcpClient.h"

#include <algorithm>

#include "protocol/uMsgConst.h"
#include "zrbase/ZRTick.h"
#include "zrnet/ZRUDP.h"

namespace {

// Whether Data from FromAddr answers the probe for a server on Port.
bool AcceptableProbeAnswer(const std::string& data, const std::string& fromAddr,
                           const std::vector<std::string>& candidates, uint16_t port) {
  if (data.size() != MsgConst::ProbeReplySize) return false;
  if (std::find(candidates.begin(), candidates.end(), fromAddr) == candidates.end()) return false;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (byte(MsgConst::ProbeReplyFlag) == 0) return false;
  uint16_t answered =
      static_cast<uint16_t>(byte(MsgConst::ProbeReplyPort) | (byte(MsgConst::ProbeReplyPort + 1) << 8));
  return answered == port;
}

}  // namespace

TTcpClient::TTcpClient() {
  SetPort(kDefaultPort);
}

// Close here, while this class's overrides are still in place.
TTcpClient::~TTcpClient() {
  Close();
}

std::string TTcpClient::ChooseServer(const std::vector<std::string>& candidates) {
  if (candidates.empty()) return {};
  const std::string& first = candidates.front();
  TZRUDP udp;
  udp.Open();
  for (const auto& addr : candidates) {
    try {
      udp.SendTo(MsgConst::ProbeRequest.data(), static_cast<int32_t>(MsgConst::ProbeRequest.size()), addr,
                 probePort_);
    } catch (const Exception&) {
      // A server we cannot reach does not answer; the others still may.
    }
  }
  const uint32_t window = probeWindow_;
  // The window is real waiting time, so it runs on the real tick counter.
  const uint32_t start = GetTickCount();
  uint32_t remaining = window;
  while (remaining > 0) {
    udp.SetRecvTimeOut(remaining);
    try {
      std::string data, from;
      uint16_t fromPort = 0;
      udp.RecvFrom(data, from, fromPort);
      if (AcceptableProbeAnswer(data, from, candidates, Port())) return from;
    } catch (const EZRSocketSelectTimeout&) {
      return first;
    } catch (const Exception&) {
      // A failed receive (an error report of an earlier datagram) is no answer.
    }
    uint32_t elapsed = TickDiff(GetTickCount(), start);
    remaining = elapsed < window ? window - elapsed : 0;
  }
  return first;
}

void TTcpClient::EnsureConnected(bool& newConnection) {
  auto lock = LockExchange();
  try {
    TZRCustomTCPMSSyncClient::EnsureConnected(newConnection);
  } catch (const EZRExchangeCut&) {
    throw;  // silent: whoever cut it knows why
  } catch (const Exception& e) {
    throw Exception(e.Message());
  }
  if (!newConnection || !sessionHook_) return;
  try {
    sessionHook_();
  } catch (...) {
    // A connection whose login failed carries no session: the next request
    // opens a new one and tries again.
    if (Handler()) {
      try {
        Handler()->Disconnect();
      } catch (...) {
      }
    }
    throw;
  }
}

void TTcpClient::Exchange(const TMPRequest& request, TMsgBase& response,
                          const TMSNewConnectionHook& onNewConnection) {
  const std::string packet = MPPacket(request);
  ExchangeFrame(
      packet, [&](TStream& stream) { response.LoadFromStream(stream); }, onNewConnection,
      request.SafeToRepeat() ? TMSResend::IfClosedUnanswered : TMSResend::Never);
}
