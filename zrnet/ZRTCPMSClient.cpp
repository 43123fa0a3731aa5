#include "zrnet/ZRTCPMSClient.h"

#include <algorithm>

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
  while (!HandleAllocated()) {
    if (client_.CutCount() != cuts) throw EZRExchangeCut();
    client_.SetStatus(kMSStatusAttempt);
    client_.BeforeAttempt();
    client_.SetStatus(kMSStatusSelecting);
    SelectServer(client_.spareUsed_);
    if (current_.empty()) throw Exception(Utf8ToGbk("网络错误，无可用服务器"));
    client_.SetStatus(kMSStatusConnecting);
    CreateHandle();
    client_.ArmCut(*this);
    try {
      if (client_.CutCount() != cuts) throw EZRExchangeCut();
      if (!client_.BoundAddr().empty() || client_.BoundPort() != 0) Bind(client_.BoundAddr(), client_.BoundPort());
      Connect(current_, client_.Port());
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
      failed_.push_back({current_, client_.TickCount()});
    }
  }
  client_.SetStatus(kMSStatusReady);
}

void TZRTCPMSClientHandler::Disconnect() {
  CloseHandle();
  client_.Disconnected(*this);
  client_.SetStatus(kMSStatusDisconnected);
}

void TZRTCPMSClientHandler::SelectServer(bool& spareUsed) {
  spareUsed = false;
  uint32_t now = client_.TickCount();
  if (TickDiff(now, lastResolve_) >= client_.DNSCT()) {
    RebuildCandidates();
    lastResolve_ = now;
  }
  // Differences on the wrapping counter, so an exclusion ends on time across
  // the wrap. An expired server comes back with the next rebuild.
  for (size_t i = failed_.size(); i-- > 0;) {
    if (TickDiff(now, failed_[i].Tick) >= client_.CEARUI()) {
      failed_.erase(failed_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      std::erase(candidates_, failed_[i].Addr);
    }
  }
  if (candidates_.empty()) {
    LoadSpare();
    spareUsed = true;
  }
  if (candidates_.size() > 1) {
    current_ = client_.ChooseServer(candidates_);
  } else if (candidates_.size() == 1) {
    current_ = candidates_.front();
  } else {
    current_.clear();
  }
}

void TZRTCPMSClientHandler::RebuildCandidates() {
  candidates_.clear();
  AddHostAddresses(client_.Host());
  std::vector<std::string> addon = SplitAddresses(client_.AddonAddresses());
  if (candidates_.empty()) {
    candidates_ = std::move(addon);
  } else {
    AppendNew(candidates_, addon);
  }
}

void TZRTCPMSClientHandler::LoadSpare() { AddHostAddresses(client_.SpareHost()); }

void TZRTCPMSClientHandler::AddHostAddresses(const std::string& host) {
  if (host.empty()) return;
  if (IsIPv4Text(host)) {
    AppendNew(candidates_, {host});
    return;
  }
  const std::string& probe = client_.ProbeHost();
  std::string probeAddrs = probe.empty() ? std::string() : client_.ResolveHost(probe);
  std::string hostAddrs = client_.ResolveHost(host);
  // A resolver that answers a name without addresses like the real name
  // answers every name (a hijacking resolver): its answer is worthless.
  if (probeAddrs != hostAddrs) AppendNew(candidates_, SplitAddresses(hostAddrs));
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

void TZRCustomTCPMSSyncClient::ExchangeFrame(std::string_view frame, const TMSResponseReader& readResponse,
                                             const TMSNewConnectionHook& onNewConnection) {
  auto lock = LockExchange();
  const uint32_t cuts = CutCount();
  try {
    bool newConnection = false;
    EnsureConnected(newConnection);
    if (newConnection && onNewConnection) {
      onNewConnection();
      CheckActive();  // the hook may have closed the client
    }
    ArmCut(*handler_);
    if (CutCount() != cuts) throw EZRExchangeCut();
    handler_->SendString(frame);
    TZRTCPCacheStream stream(handler_.get());
    stream.SetTimeout(responseTimeout_.load());
    readResponse(stream);
    DisarmCut();
  } catch (...) {
    DisarmCut();
    const bool cut = CutCount() != cuts;
    if (handler_) {
      try {
        handler_->Disconnect();
      } catch (...) {
        // The exchange's own error is the one to report.
      }
    }
    // Whatever the reader made of a socket shut down under it, the
    // exchange was cut.
    if (cut) throw EZRExchangeCut();
    throw;
  }
}
