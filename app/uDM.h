// The session core of the application (no GUI): the data module TdmMain
// that owns the settings (app/uConfig.h), the message-server client
// (app/uTcpClient.h) and the session values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/uConfig.h"
#include "app/uDeploy.h"
#include "app/uSession.h"
#include "app/uTcpClient.h"

// -------------------------------------------------------------- data module

// Where the data module finds its files and values.
struct TdmMainOptions {
  std::string ExePath;     // empty: ExecutablePath()
  std::string HomeDir;     // empty: WMQPT_HOME, else beside the executable
  std::string ConfigPath;  // empty: ConfigFileName(ExePath, HomeDir)
  std::string KeyDir;      // empty: the user's configuration folder
  TDeploySettings Deploy;  // endpoints and ports of the client
};

// The session object: created before any window and destroyed after all of
// them. Construction runs DataModuleCreate, destruction DataModuleDestroy.
//
// Threads: created and destroyed on the main thread. The session (what a
// login gives) is one value replaced whole under the module's lock and read
// as a snapshot (app/uSession.h); the few board and publishing values that
// threads read on their own are atomics. Config has its own lock; TcpClient
// is shared as its header describes, and Channel is the way to send a
// request on it.
class TdmMain {
 public:
  // DataModuleCreate: BuildNumber from the executable's version record,
  // StartTick, ConfigPath, a new Config loaded from ConfigPath when the file
  // exists (UploadCount := 0 after loading), RunCount + 1, and TcpClient
  // configured (Host = service host, ProbeHost, AddonAddresses = AreaServer
  // + the built-in list, Port, probe port, connect time-out) and opened
  // without connecting. A
  // settings file that fails to load keeps the values read so far; the
  // failure is logged and the remaining steps still run.
  explicit TdmMain(TdmMainOptions options = {});
  // DataModuleDestroy (when not done yet).
  ~TdmMain();
  TdmMain(const TdmMain&) = delete;
  TdmMain& operator=(const TdmMain&) = delete;

  // Closes and frees the client, empties Username and Password when
  // SaveLogin is False, saves the settings to ConfigPath and frees Config.
  // Errors are logged, not retried and not raised; the objects are freed in
  // any case. Runs once; later calls do nothing.
  void DataModuleDestroy();

  // Present from construction until DataModuleDestroy.
  TConfig& Config() const { return *config_; }
  TTcpClient& TcpClient() const { return *tcpClient_; }
  const TDeploySettings& Deploy() const { return deploy_; }

  const std::string& ConfigPath() const { return configPath_; }
  const std::string& ExePath() const { return exePath_; }
  uint32_t StartTick() const { return startTick_; }
  uint16_t BuildNumber() const { return buildNumber_; }

  // The session's connection: one request at a time, logged in again on a
  // new connection (app/uSession.h).
  TSessionChannel& Channel() { return channel_; }

  // The session: a snapshot (never null; a new module holds an empty,
  // logged-out session). SetSession replaces it whole (a successful login);
  // SetLoggedOut keeps the values and clears LoggedIn (a refused login).
  std::shared_ptr<const TSession> Session() const;
  void SetSession(TSession value);
  void SetLoggedOut();
  bool LoggedIn() const { return Session()->LoggedIn; }

  // Board and publishing values, never saved, read by threads on their own.
  std::atomic<int32_t> ListCity{0};
  std::atomic<uint32_t> ListStartTick{0};
  std::atomic<uint32_t> LastPublishTick{0};

 private:
  void DataModuleCreate(TdmMainOptions& options);

  TDeploySettings deploy_;
  std::string exePath_;
  std::string configPath_;
  uint32_t startTick_ = 0;
  uint16_t buildNumber_ = 0;
  std::unique_ptr<TConfig> config_;
  std::unique_ptr<TTcpClient> tcpClient_;
  bool destroyed_ = false;

  TClientChannel channel_{*this};
  mutable std::mutex sessionMutex_;
  std::shared_ptr<const TSession> session_ = std::make_shared<const TSession>();  // guarded by sessionMutex_
};
