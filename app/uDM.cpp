#include "app/uDM.h"

#include <algorithm>
#include <filesystem>

#include "app/uLogin.h"
#include "platform/AppPaths.h"
#include "protocol/uMsgConst.h"
#include "zrbase/ZRFVI.h"
#include "zrbase/ZRTick.h"
#include "zrbase/uLog.h"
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

// ------------------------------------------------------------------ TConfig

TConfig::TConfig(std::shared_ptr<const TDataProtection> protection) : protection_(std::move(protection)) {}

namespace {

template <class T>
T ReadLocked(std::mutex& m, const T& field) {
  std::lock_guard lock(m);
  return field;
}

template <class T>
void WriteLocked(std::mutex& m, T& field, const T& value) {
  std::lock_guard lock(m);
  field = value;
}

}  // namespace

int32_t TConfig::UpgradeCheck() const {
  return ReadLocked(mutex_, upgradeCheck_);
}
void TConfig::SetUpgradeCheck(int32_t value) {
  WriteLocked(mutex_, upgradeCheck_, value);
}
std::string TConfig::Username() const {
  return ReadLocked(mutex_, username_);
}
void TConfig::SetUsername(const std::string& value) {
  WriteLocked(mutex_, username_, value);
}
std::string TConfig::Password() const {
  return ReadLocked(mutex_, password_);
}
void TConfig::SetPassword(const std::string& value) {
  WriteLocked(mutex_, password_, value);
}
bool TConfig::SaveLogin() const {
  return ReadLocked(mutex_, saveLogin_);
}
void TConfig::SetSaveLogin(bool value) {
  WriteLocked(mutex_, saveLogin_, value);
}
bool TConfig::UseIpPhone() const {
  return ReadLocked(mutex_, useIpPhone_);
}
void TConfig::SetUseIpPhone(bool value) {
  WriteLocked(mutex_, useIpPhone_, value);
}
std::string TConfig::IpPhonePre() const {
  return ReadLocked(mutex_, ipPhonePre_);
}
void TConfig::SetIpPhonePre(const std::string& value) {
  WriteLocked(mutex_, ipPhonePre_, value);
}
bool TConfig::IdChkChinaNet() const {
  return ReadLocked(mutex_, idChkChinaNet_);
}
void TConfig::SetIdChkChinaNet(bool value) {
  WriteLocked(mutex_, idChkChinaNet_, value);
}
int32_t TConfig::FirstRun() const {
  return ReadLocked(mutex_, firstRun_);
}
void TConfig::SetFirstRun(int32_t value) {
  WriteLocked(mutex_, firstRun_, value);
}
int32_t TConfig::LastRun() const {
  return ReadLocked(mutex_, lastRun_);
}
int32_t TConfig::RunCount() const {
  return ReadLocked(mutex_, runCount_);
}
void TConfig::SetRunCount(int32_t value) {
  WriteLocked(mutex_, runCount_, value);
}
int32_t TConfig::LastUploadDate() const {
  return ReadLocked(mutex_, lastUploadDate_);
}
int32_t TConfig::UploadCount() const {
  return ReadLocked(mutex_, uploadCount_);
}
void TConfig::SetUploadCount(int32_t value) {
  WriteLocked(mutex_, uploadCount_, value);
}
int32_t TConfig::ViewHit() const {
  return ReadLocked(mutex_, viewHit_);
}
void TConfig::SetViewHit(int32_t value) {
  WriteLocked(mutex_, viewHit_, value);
}
std::string TConfig::CityViewHitCount() const {
  return ReadLocked(mutex_, cityViewHitCount_);
}
void TConfig::SetCityViewHitCount(const std::string& value) {
  WriteLocked(mutex_, cityViewHitCount_, value);
}
std::string TConfig::AreaServer() const {
  return ReadLocked(mutex_, areaServer_);
}
void TConfig::SetAreaServer(const std::string& value) {
  WriteLocked(mutex_, areaServer_, value);
}
std::string TConfig::ReserveIP() const {
  return ReadLocked(mutex_, reserveIP_);
}
void TConfig::SetReserveIP(const std::string& value) {
  WriteLocked(mutex_, reserveIP_, value);
}
bool TConfig::UseReserveIP() const {
  return ReadLocked(mutex_, useReserveIP_);
}
void TConfig::SetUseReserveIP(bool value) {
  WriteLocked(mutex_, useReserveIP_, value);
}

void TConfig::SetLastRun(int32_t value) {
  std::lock_guard lock(mutex_);
  if (value == lastRun_) return;
  if (firstRun_ == 0) firstRun_ = value;
  lastRun_ = value;
  cityViewHitCount_.clear();
  viewHit_ = 0;
}

void TConfig::SetLastUploadDate(int32_t value) {
  std::lock_guard lock(mutex_);
  if (value == lastUploadDate_) return;
  lastUploadDate_ = value;
  uploadCount_ = 0;
}

TConfig::TCredentials TConfig::Credentials() const {
  std::lock_guard lock(mutex_);
  return {username_, password_};
}

const TDataProtection& TConfig::Protection() const {
  std::lock_guard lock(mutex_);
  if (!protection_) protection_ = std::make_shared<const TDataProtection>();
  return *protection_;
}

std::string TConfig::StoredPassword() const {
  std::string plain = Password();
  if (plain.empty()) return {};
  try {
    return Protection().Protect(plain);
  } catch (const Exception& e) {
    // Better no saved password than a readable one: the user types it again.
    AppLog.WriteEntry("The password is not saved: it could not be sealed (" + e.Message() + ")");
    return {};
  }
}

void TConfig::SetStoredPassword(const std::string& value) {
  std::string plain;
  try {
    plain = Protection().Unprotect(value);
  } catch (const Exception& e) {
    AppLog.WriteEntry("The saved password is ignored: it could not be opened (" + e.Message() + ")");
  }
  SetPassword(plain);
}

void TConfig::DefineProperties(TZRPropertyList& list) {
  TZRPreservableObject::DefineProperties(list);
  // The order is the file's order and matters: SetLastRun resets ViewHit and
  // CityViewHitCount, SetLastUploadDate resets UploadCount, so both come
  // before what they reset.
  list.Add("UpgradeCheck", &TConfig::UpgradeCheck, &TConfig::SetUpgradeCheck);
  list.Add("Username", &TConfig::Username, &TConfig::SetUsername);
  list.Add("Password", &TConfig::StoredPassword, &TConfig::SetStoredPassword);
  list.Add("SaveLogin", &TConfig::SaveLogin, &TConfig::SetSaveLogin);
  list.Add("UseIpPhone", &TConfig::UseIpPhone, &TConfig::SetUseIpPhone);
  list.Add("IpPhonePre", &TConfig::IpPhonePre, &TConfig::SetIpPhonePre);
  list.Add("IdChkChinaNet", &TConfig::IdChkChinaNet, &TConfig::SetIdChkChinaNet);
  list.Add("FirstRun", &TConfig::FirstRun, &TConfig::SetFirstRun);
  list.Add("LastRun", &TConfig::LastRun, &TConfig::SetLastRun);
  list.Add("RunCount", &TConfig::RunCount, &TConfig::SetRunCount);
  list.Add("LastUploadDate", &TConfig::LastUploadDate, &TConfig::SetLastUploadDate);
  list.Add("UploadCount", &TConfig::UploadCount, &TConfig::SetUploadCount);
  list.Add("ViewHit", &TConfig::ViewHit, &TConfig::SetViewHit);
  list.Add("CityViewHitCount", &TConfig::CityViewHitCount, &TConfig::SetCityViewHitCount);
  list.Add("AreaServer", &TConfig::AreaServer, &TConfig::SetAreaServer);
  list.Add("ReserveIP", &TConfig::ReserveIP, &TConfig::SetReserveIP);
  list.Add("UseReserveIP", &TConfig::UseReserveIP, &TConfig::SetUseReserveIP);
}

std::string ConfigFileName(const std::string& exePath, const std::string& homeDir) {
  return (std::filesystem::path(ProgramHomeDir(exePath, homeDir)) / "wmqpt.cfg").string();
}

// --------------------------------------------------------------- TdmMain

TdmMain::TdmMain(TdmMainOptions options) {
  DataModuleCreate(options);
}

TdmMain::~TdmMain() {
  DataModuleDestroy();
}

void TdmMain::DataModuleCreate(TdmMainOptions& options) {
  deploy_ = std::move(options.Deploy);
  exePath_ = options.ExePath.empty() ? ExecutablePath() : options.ExePath;
  buildNumber_ = TZRFileVerInfo(exePath_).Build;
  startTick_ = GetTickCount();
  configPath_ = options.ConfigPath.empty() ? ConfigFileName(exePath_, options.HomeDir) : options.ConfigPath;

  config_ = std::make_unique<TConfig>(std::make_shared<const TDataProtection>(options.KeyDir));
  // Saves cut short by a kill leave their new files behind, each a copy of
  // the settings; one younger than a minute may be another run's save.
  if (const int stale = RemoveStaleSaveFiles(configPath_); stale > 0)
    AppLog.WriteEntry("Removed " + std::to_string(stale) + " unfinished copies of the settings file " +
                      configPath_);
  std::error_code ec;
  if (std::filesystem::exists(configPath_, ec)) {
    try {
      config_->LoadFromFile(configPath_);
    } catch (const std::exception& e) {
      // The values read so far stay; the program still starts.
      AppLog.WriteEntry("The settings file " + configPath_ +
                        " could not be read completely: " + std::string(e.what()));
    }
    config_->SetUploadCount(0);
  }
  config_->SetRunCount(config_->RunCount() + 1);

  tcpClient_ = std::make_unique<TTcpClient>();
  tcpClient_->SetHost(deploy_.ServiceHost);
  tcpClient_->SetProbeHost(deploy_.ProbeHost);
  // Every AreaServer entry ends with a comma, so the two make one list.
  tcpClient_->SetAddonAddresses(config_->AreaServer() + deploy_.ServerList);
  tcpClient_->SetPort(deploy_.MessagePort);
  tcpClient_->SetProbePort(deploy_.ProbePort);
  tcpClient_->SetConnectTimeout(deploy_.ConnectTimeoutMs);
  // Every new connection logs in again before its first request, whoever
  // opened it; without a session there is nothing to log in with.
  tcpClient_->SetSessionHook([this] {
    if (LoggedIn() && !TLoginScope::Active()) Relogin(*this);
  });
  tcpClient_->Open();
}

void TdmMain::DataModuleDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  if (tcpClient_) {
    try {
      tcpClient_->Close();
    } catch (const std::exception& e) {
      AppLog.WriteEntry("Closing the message-server client failed: " + std::string(e.what()));
    }
    tcpClient_.reset();
  }
  if (config_) {
    if (!config_->SaveLogin()) {
      config_->SetUsername({});
      config_->SetPassword({});
    }
    try {
      config_->SaveToFile(configPath_);
    } catch (const std::exception& e) {
      AppLog.WriteEntry("The settings file " + configPath_ + " could not be saved: " + std::string(e.what()));
    }
    config_.reset();
  }
}

std::shared_ptr<const TSession> TdmMain::Session() const {
  std::lock_guard lock(sessionMutex_);
  return session_;
}

void TdmMain::SetSession(TSession value) {
  auto next = std::make_shared<const TSession>(std::move(value));
  std::lock_guard lock(sessionMutex_);
  session_ = std::move(next);
}

void TdmMain::SetLoggedOut() {
  std::lock_guard lock(sessionMutex_);
  if (!session_->LoggedIn) return;
  auto next = std::make_shared<TSession>(*session_);
  next->LoggedIn = false;
  session_ = std::move(next);
}
