// The session core of the application (no GUI): the settings object
// TConfig, the data module TdmMain that owns the settings, the message-server
// client and the session values, and the application's message-server client
// TTcpClient: the library client with the UDP probe that picks among several
// eligible servers, the entry point that callers use to obtain a connection,
// and the typed exchange that every sender on the session's connection uses
// (request object in, response object out).
//
// One TTcpClient is shared by the main thread, the login thread, the refresh
// thread and the usage-report thread. Each exchange runs under the client's
// exchange lock (zrnet/ZRTCPMSClient.h); a sequence that must stay one unit
// (EnsureConnected, then Handler()->Current()) holds LockExchange() around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/uDeploy.h"
#include "app/uSession.h"
#include "platform/DataProtection.h"
#include "protocol/uMsgBase.h"
#include "protocol/uMsgConst.h"
#include "protocol/uMsgPack.h"
#include "zrbase/ZRData.h"
#include "zrnet/ZRTCPMSClient.h"

class TTcpClient : public TZRCustomTCPMSSyncClient {
 public:
  // The TCP port of the message servers.
  static constexpr uint16_t kDefaultPort = MsgConst::MessagePort;
  // The UDP port the servers answer the probe on, and how long the probe
  // waits for an answer in all.
  static constexpr uint16_t kDefaultProbePort = MsgConst::ProbePort;
  static constexpr uint32_t kDefaultProbeWindow = 5000;

  TTcpClient();
  ~TTcpClient() override;

  uint16_t ProbePort() const { return probePort_; }
  void SetProbePort(uint16_t value) { probePort_ = value; }
  uint32_t ProbeWindow() const { return probeWindow_; }
  void SetProbeWindow(uint32_t value) { probeWindow_ = value; }

  // The UDP probe: sends the probe datagram to every candidate, then takes
  // the sender of the first acceptable answer (47 bytes, from a candidate,
  // byte 40 not 0, bytes 41-42 = Port little-endian). No acceptable answer
  // within ProbeWindow: the first candidate. Failures to send or receive do
  // not end the probe early.
  std::string ChooseServer(const std::vector<std::string>& candidates) override;

  // Makes sure a connection exists (the library's EnsureConnected). Its
  // errors arrive as a plain Exception carrying the message (GBK, as every
  // message here; MessageUtf8() gives the text to show), so callers need
  // not know the socket layer's classes. When the connection is new, the
  // session hook runs next, still under the exchange lock, whoever asked
  // for the connection; its failure disconnects and passes on unchanged.
  void EnsureConnected(bool& newConnection) override;

  // What every new connection runs before its first request (the data
  // module's silent re-login). Set once before the client is shared.
  void SetSessionHook(std::function<void()> hook) { sessionHook_ = std::move(hook); }

  // One exchange: the request's packet (MPPacket) out, the response read
  // with its LoadFromStream, all under the exchange lock. OnNewConnection
  // runs first when the connection is new (the log-in again of a signed-in
  // session); it may call Exchange itself. A request that is safe to repeat
  // (TMPRequest::SafeToRepeat) goes out once more on a new connection when
  // the held one turns out closed before any answer came. Any failure
  // disconnects and passes on (see ExchangeFrame).
  void Exchange(const TMPRequest& request, TMsgBase& response,
                const TMSNewConnectionHook& onNewConnection = {});

 private:
  uint16_t probePort_ = kDefaultProbePort;
  uint32_t probeWindow_ = kDefaultProbeWindow;
  std::function<void()> sessionHook_;
};

// ------------------------------------------------------------------ settings

// The settings of the program, saved in the settings file ("wmqpt.cfg") at
// the end of every run and loaded at the start. Seventeen published
// properties, saved in this declaration order; day numbers count whole days
// from 1899-12-30. A new object has every value zero, false or empty except
// SaveLogin and IdChkChinaNet (True); LoadFromFile first clears everything
// (so a file of size 0 leaves SaveLogin and IdChkChinaNet False too), then
// runs the setters in file order.
//
// Two setters reset other properties, which is why the declaration order
// matters (a property reset by a setter comes after it, so loading restores
// every stored value):
//   SetLastRun(V), V new: FirstRun := V when it is 0; ViewHit := 0;
//                         CityViewHitCount := empty.
//   SetLastUploadDate(V), V new: UploadCount := 0.
//
// Password is kept in memory as typed (GBK) and saved sealed (platform data
// protection); a file whose Password record holds plain text is read as that
// text; a sealed value that does not open reads as empty and is logged. The
// password is never logged.
//
// Thread-safe: every accessor takes the object's lock; text getters return
// copies. Save and load run on one thread at a time.
class TConfig : public TZRPreservableObject {
 public:
  // Protection seals and opens Password; null: a TDataProtection on the
  // user's configuration folder, made when a password is first sealed or
  // opened.
  explicit TConfig(std::shared_ptr<const TDataProtection> protection = nullptr);

  int32_t UpgradeCheck() const;
  void SetUpgradeCheck(int32_t value);
  std::string Username() const;
  void SetUsername(const std::string& value);
  std::string Password() const;
  void SetPassword(const std::string& value);
  bool SaveLogin() const;
  void SetSaveLogin(bool value);
  bool UseIpPhone() const;
  void SetUseIpPhone(bool value);
  std::string IpPhonePre() const;
  void SetIpPhonePre(const std::string& value);
  bool IdChkChinaNet() const;
  void SetIdChkChinaNet(bool value);
  int32_t FirstRun() const;
  void SetFirstRun(int32_t value);
  int32_t LastRun() const;
  void SetLastRun(int32_t value);
  int32_t RunCount() const;
  void SetRunCount(int32_t value);
  int32_t LastUploadDate() const;
  void SetLastUploadDate(int32_t value);
  int32_t UploadCount() const;
  void SetUploadCount(int32_t value);
  int32_t ViewHit() const;
  void SetViewHit(int32_t value);
  std::string CityViewHitCount() const;
  void SetCityViewHitCount(const std::string& value);
  std::string AreaServer() const;
  void SetAreaServer(const std::string& value);
  std::string ReserveIP() const;
  void SetReserveIP(const std::string& value);
  bool UseReserveIP() const;
  void SetUseReserveIP(bool value);

  // User name and password read together (one lock), for a re-login.
  struct TCredentials {
    std::string Username;
    std::string Password;
  };
  TCredentials Credentials() const;

 protected:
  void DefineProperties(TZRPropertyList& list) override;

 private:
  // The Password property as the file holds it (sealed).
  std::string StoredPassword() const;
  void SetStoredPassword(const std::string& value);
  const TDataProtection& Protection() const;

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const TDataProtection> protection_;  // guarded by mutex_
  int32_t upgradeCheck_ = 0;
  std::string username_;
  std::string password_;
  bool saveLogin_ = true;
  bool useIpPhone_ = false;
  std::string ipPhonePre_;
  bool idChkChinaNet_ = true;
  int32_t firstRun_ = 0;
  int32_t lastRun_ = 0;
  int32_t runCount_ = 0;
  int32_t lastUploadDate_ = 0;
  int32_t uploadCount_ = 0;
  int32_t viewHit_ = 0;
  std::string cityViewHitCount_;
  std::string areaServer_;
  std::string reserveIP_;
  bool useReserveIP_ = false;
};

// The settings file's name: "wmqpt.cfg" in ProgramHomeDir(ExePath, HomeDir)
// (beside the executable unless a home folder is given).
std::string ConfigFileName(const std::string& exePath, const std::string& homeDir = {});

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
