#include "zrnet/ZRTCPMSClient.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>

#include "zrbase/ZRTick.h"
#include "zrnet/ZRTCPStream.h"

namespace {

// The entries of a comma-separated address list, blanks around each entry
// and empty entries dropped, each address once, in their order.
std::vector<std::string> SplitAddresses(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && static_cast<unsigned char>(entry.front()) <= ' ') entry.remove_prefix(1);
    while (!entry.empty() && static_cast<unsigned char>(entry.back()) <= ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.emplace_back(entry);
  }
  return out;
}

void AppendNew(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& a : more) {
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
}

}  // namespace

EZRExchangeCut::EZRExchangeCut() : EAbort(Utf8ToGbk("网络操作已中断")) {}

// ---------------------------------------------------------------------------
// TZRCustomTCPMSClient

void TZRCustomTCPMSClient::SetHost(const std::string& value) {
  CheckInactive();
  host_ = value;
}

void TZRCustomTCPMSClient::SetProbeHost(const std::string& value) {
  CheckInactive();
  probeHost_ = value;
}

void TZRCustomTCPMSClient::SetAddonAddresses(const std::string& value) {
  CheckInactive();
  addonAddresses_ = value;
}

void TZRCustomTCPMSClient::SetPort(uint16_t value) {
  CheckInactive();
  port_ = value;
}

std::string TZRCustomTCPMSClient::ResolveHost(const std::string& name) { return ::ResolveHost(name, true); }

std::string TZRCustomTCPMSClient::ChooseServer(const std::vector<std::string>& candidates) {
  return candidates.empty() ? std::string() : candidates.front();
}

uint32_t TZRCustomTCPMSClient::TickCount() const { return GetTickCount(); }

void TZRCustomTCPMSClient::CutExchange() {
  std::lock_guard lock(cutMutex_);
  cuts_.fetch_add(1);
  if (cutTarget_) cutTarget_->Shutdown();
}

void TZRCustomTCPMSClient::ArmCut(TZRSocketHandler& socket) {
  std::lock_guard lock(cutMutex_);
  cutTarget_ = &socket;
}

void TZRCustomTCPMSClient::DisarmCut() {
  std::lock_guard lock(cutMutex_);
  cutTarget_ = nullptr;
}

// ---------------------------------------------------------------------------
// TZRTCPMSClientHandler

TZRTCPMSClientHandler::TZRTCPMSClientHandler(TZRCustomTCPMSClient& client)
    : client_(client), lastResolve_(client.TickCount() - client.DNSCT()) {}

TZRTCPMSClientHandler::~TZRTCPMSClientHandler() {
  if (!HandleAllocated()) return;
  try {
    Disconnect();
  } catch (...) {
    // A notification failed while the handler goes away; the socket is
    // closed by the base class in any case.
  }
}

void TZRTCPMSClientHandler::Connect(bool& newConnection) {
  newConnection = false;
  const uint32_t cuts = client_.CutCount();
  // The servers this call has tried: each at most once, so that a farm that
  // is down ends the call instead of keeping it busy.
  std::vector<std::string> tried;
  while (!HandleAllocated()) {
    if (client_.CutCount() != cuts) throw EZRExchangeCut();
    client_.SetStatus(kMSStatusAttempt);
    client_.BeforeAttempt();
    client_.SetStatus(kMSStatusSelecting);
    SelectServer(client_.spareUsed_, tried);
    if (current_.empty()) throw Exception(Utf8ToGbk("网络错误，无可用服务器"));
    tried.push_back(current_);
    client_.SetStatus(kMSStatusConnecting);
    CreateHandle();
    client_.ArmCut(*this);
    try {
      if (client_.CutCount() != cuts) throw EZRExchangeCut();
      if (!client_.BoundAddr().empty() || client_.BoundPort() != 0) Bind(client_.BoundAddr(), client_.BoundPort());
      const uint32_t limit = std::clamp<uint32_t>(client_.ConnectTimeout(), 1, INT32_MAX);
      Connect(current_, client_.Port(), static_cast<int32_t>(limit));
      // A cut may end the wait for the connect without failing it.
      if (client_.CutCount() != cuts) throw EZRExchangeCut();
      client_.DisarmCut();
      SetNoDelay();
      client_.SetStatus(kMSStatusConnected);
      client_.Connected(*this);
      newConnection = true;
    } catch (...) {
      client_.DisarmCut();
      CloseHandle();
      // A connect cut short says nothing about the server.
      if (client_.CutCount() != cuts) throw EZRExchangeCut();
      if (OnConnectError) {
        try {
          OnConnectError(*this);
        } catch (...) {
          // A notification only.
        }
      }
      if (client_.spareUsed_) throw;
      // The latest failure counts: the server goes to the end of the order.
      std::erase_if(failed_, [&](const TFailedServer& f) { return f.Addr == current_; });
      failed_.push_back({current_, client_.TickCount()});
    }
  }
  if (newConnection) std::erase_if(failed_, [&](const TFailedServer& f) { return f.Addr == current_; });
  client_.SetStatus(kMSStatusReady);
}

void TZRTCPMSClientHandler::Disconnect() {
  CloseHandle();
  client_.Disconnected(*this);
  client_.SetStatus(kMSStatusDisconnected);
}

void TZRTCPMSClientHandler::SelectServer(bool& spareUsed, const std::vector<std::string>& tried) {
  spareUsed = false;
  const uint32_t now = client_.TickCount();
  if (TickDiff(now, lastResolve_) >= client_.DNSCT()) {
    RebuildCandidates();
    lastResolve_ = now;
  }
  // Differences on the wrapping counter, so a failure is forgotten on time
  // across the wrap.
  std::erase_if(failed_, [&](const TFailedServer& f) { return TickDiff(now, f.Tick) >= client_.CEARUI(); });
  auto untried = [&](const std::string& addr) {
    return std::find(tried.begin(), tried.end(), addr) == tried.end();
  };
  auto failedBefore = [&](const std::string& addr) {
    return std::any_of(failed_.begin(), failed_.end(), [&](const TFailedServer& f) { return f.Addr == addr; });
  };

  // The servers without a recent failure, in their order.
  std::vector<std::string> eligible;
  for (const auto& addr : candidates_) {
    if (untried(addr) && !failedBefore(addr)) eligible.push_back(addr);
  }
  if (!eligible.empty()) {
    current_ = Pick(eligible);
    return;
  }
  // Then the one that failed longest ago.
  const TFailedServer* oldest = nullptr;
  for (const auto& f : failed_) {
    const bool candidate = std::find(candidates_.begin(), candidates_.end(), f.Addr) != candidates_.end();
    if (!candidate || !untried(f.Addr)) continue;
    if (!oldest || TickDiff(now, f.Tick) > TickDiff(now, oldest->Tick)) oldest = &f;
  }
  if (oldest) {
    current_ = oldest->Addr;
    return;
  }
  // Every candidate has been tried: the spare host.
  std::vector<std::string> spare;
  AddHostAddresses(client_.SpareHost(), spare);
  std::erase_if(spare, [&](const std::string& addr) { return !untried(addr); });
  spareUsed = true;
  current_ = spare.empty() ? std::string() : Pick(spare);
}

std::string TZRTCPMSClientHandler::Pick(const std::vector<std::string>& eligible) {
  return eligible.size() > 1 ? client_.ChooseServer(eligible) : eligible.front();
}

void TZRTCPMSClientHandler::RebuildCandidates() {
  candidates_.clear();
  AddHostAddresses(client_.Host(), candidates_);
  AppendNew(candidates_, SplitAddresses(client_.AddonAddresses()));
}

void TZRTCPMSClientHandler::AddHostAddresses(const std::string& host, std::vector<std::string>& list) {
  if (host.empty()) return;
  if (IsIPv4Text(host)) {
    AppendNew(list, {host});
    return;
  }
  const std::string& probe = client_.ProbeHost();
  std::string probeAddrs = probe.empty() ? std::string() : client_.ResolveHost(probe);
  std::string hostAddrs = client_.ResolveHost(host);
  // A resolver that answers a name without addresses like the real name
  // answers every name (a hijacking resolver): its answer is worthless.
  if (probeAddrs != hostAddrs) AppendNew(list, SplitAddresses(hostAddrs));
}

// ---------------------------------------------------------------------------
// TZRCustomTCPMSSyncClient

TZRCustomTCPMSSyncClient::~TZRCustomTCPMSSyncClient() { Close(); }

void TZRCustomTCPMSSyncClient::Open() {
  auto lock = LockExchange();
  Close();
  handler_ = std::make_unique<TZRTCPMSClientHandler>(*this);
}

void TZRCustomTCPMSSyncClient::Close() {
  auto lock = LockExchange();
  handler_.reset();
}

void TZRCustomTCPMSSyncClient::SetStatus(int32_t value) {
  TZRCustomTCPMSClient::SetStatus(value);
  if (!OnStatusChanged) return;
  try {
    OnStatusChanged(*this);
  } catch (...) {
    // A notification only.
  }
}

void TZRCustomTCPMSSyncClient::EnsureConnected(bool& newConnection) {
  auto lock = LockExchange();
  newConnection = false;
  CheckActive();
  handler_->Connect(newConnection);
}

namespace {

// Receive errors that mean the peer is gone rather than slow.
bool ConnectionGone(int32_t errorCode) {
  return errorCode == ECONNRESET || errorCode == ECONNABORTED || errorCode == EPIPE || errorCode == ENOTCONN ||
         errorCode == ESHUTDOWN;
}

}  // namespace

void TZRCustomTCPMSSyncClient::DisconnectQuietly() {
  if (!handler_) return;
  try {
    handler_->Disconnect();
  } catch (...) {
    // The exchange's own error is the one to report.
  }
}

void TZRCustomTCPMSSyncClient::ExchangeFrame(std::string_view frame, const TMSResponseReader& readResponse,
                                             const TMSNewConnectionHook& onNewConnection, TMSResend resend) {
  auto lock = LockExchange();
  const uint32_t cuts = CutCount();
  bool mayResend = resend == TMSResend::IfClosedUnanswered;
  for (;;) {
    bool newConnection = false;
    try {
      EnsureConnected(newConnection);
      if (newConnection && onNewConnection) {
        onNewConnection();
        CheckActive();  // the hook may have closed the client
      }
    } catch (...) {
      const bool cut = CutCount() != cuts;
      DisconnectQuietly();
      if (cut) throw EZRExchangeCut();
      throw;
    }

    ArmCut(*handler_);
    if (CutCount() != cuts) {
      DisarmCut();
      DisconnectQuietly();
      throw EZRExchangeCut();
    }
    enum { kOther, kNoAnswer, kClosed } failure = kOther;
    std::exception_ptr error;
    TZRTCPCacheStream stream(handler_.get());
    stream.SetTimeout(responseTimeout_.load());
    bool sent = false;
    try {
      handler_->SendString(frame);
      sent = true;
    } catch (const EZRSocketEntity&) {
      failure = kClosed;  // nothing of the answer can have come
    }
    if (sent) {
      try {
        readResponse(stream);
        DisarmCut();
        return;
      } catch (const EZRSocketEntity& e) {
        if (ConnectionGone(e.ErrorCode())) {
          failure = kClosed;
        } else {
          error = std::current_exception();
        }
      } catch (...) {
        // A reader that ran short: the stream tells why.
        if (stream.ReadEnd() == TZRTCPCacheStream::reTimedOut) {
          failure = kNoAnswer;
        } else if (stream.ReadEnd() == TZRTCPCacheStream::reClosed) {
          failure = kClosed;
        } else {
          error = std::current_exception();
        }
      }
    }
    DisarmCut();
    const bool cut = CutCount() != cuts;
    DisconnectQuietly();
    // Whatever the reader made of a socket shut down under it, the exchange
    // was cut; it is not sent again.
    if (cut) throw EZRExchangeCut();
    // A held connection that turned out closed before any answer came (most
    // likely the server closed it while it sat idle): a request that is
    // safe to repeat goes out once more on a new connection.
    if (failure == kClosed && stream.Received() == 0 && mayResend && !newConnection) {
      mayResend = false;
      continue;
    }
    if (failure == kNoAnswer) throw Exception(Utf8ToGbk(kMSNoAnswerText));
    if (failure == kClosed) throw Exception(Utf8ToGbk(kMSClosedText));
    std::rethrow_exception(error);
  }
}
