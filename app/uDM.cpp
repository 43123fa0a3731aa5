#include "app/uDM.h"

#include <filesystem>

#include "app/uLogin.h"
#include "platform/AppPaths.h"
#include "zrbase/ZRFVI.h"
#include "zrbase/ZRTick.h"
#include "zrbase/uLog.h"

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
  const bool stored = std::filesystem::exists(configPath_, ec);
  if (stored) {
    try {
      config_->LoadFromFile(configPath_);
    } catch (const std::exception& e) {
      // The values read so far stay; the program still starts.
      AppLog.WriteEntry("The settings file " + configPath_ +
                        " could not be read completely: " + std::string(e.what()));
    }
  }
  config_->Update([stored](TSettings& s) {
    if (stored) s.UploadCount = 0;
    ++s.RunCount;
  });

  tcpClient_ = std::make_unique<TTcpClient>();
  tcpClient_->SetHost(deploy_.ServiceHost);
  tcpClient_->SetProbeHost(deploy_.ProbeHost);
  // Every AreaServer entry ends with a comma, so the two make one list.
  tcpClient_->SetAddonAddresses(config_->Value().AreaServer + deploy_.ServerList);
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
    config_->Update([](TSettings& s) {
      if (s.SaveLogin) return;
      s.Username.clear();
      s.Password.clear();
    });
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
