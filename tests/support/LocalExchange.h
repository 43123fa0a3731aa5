// The local exchange started in-process for client tests: an in-memory store
// with a few accounts, a server on loopback addresses with fresh ports, and
// helpers to publish offers and to point a data module at the farm. The
// server stops and joins its threads when the object goes.
//
// Header-only so that only the tests that start an exchange link it
// (exchange_server, exchange_store).
#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/uDM.h"
#include "exchange/ExchangeServer.h"
#include "exchange/ExchangeStore.h"
#include "protocol/uMsgPack.h"
#include "zrbase/ZRSysUtils.h"

namespace testsupport {

// The accounts every LocalExchange has (GBK names and passwords).
struct LocalExchangeUsers {
  static constexpr const char* kViewer = "viewer";
  static constexpr const char* kViewerPassword = "pw-viewer";
  static constexpr int32_t kViewerRegion = 45105;  // an old code: the home city is 40333
  static constexpr const char* kPublisher = "publisher";
  static constexpr const char* kPublisherPassword = "pw-publisher";
  static constexpr const char* kRefused = "refused7";  // every login answers 7
  static constexpr const char* kRefusedPassword = "pw-refused";
  // A member who may see two telephone numbers a day.
  static constexpr const char* kLimited = "limit2";
  static constexpr const char* kLimitedPassword = "pw-limit2";
};

// How soon the exchange closes connections: one that has sent nothing, and
// one that sits idle between requests (the server's defaults: 5 s and 30 s).
// Tests of a client that meets closed connections shorten them.
struct LocalExchangeLimits {
  int32_t FirstRequestTimeoutMs = TExchangeServerOptions{}.FirstRequestTimeoutMs;
  int32_t IdleTimeoutMs = TExchangeServerOptions{}.IdleTimeoutMs;
};

class LocalExchange {
 public:
  // 2026-12-16 12:00:00 UTC: every time the exchange hands out follows it.
  static constexpr int64_t kClockMs = 1797422400000;

  // Addresses: the farm (the first is the one clients are pointed at);
  // AreaTable: what the login's area-server table lists (the farm's other
  // addresses when empty).
  explicit LocalExchange(std::vector<std::string> addresses = {"127.0.0.1"},
                         std::vector<std::string> areaTable = {}, LocalExchangeLimits limits = {}) {
    TExchangeStoreOptions storeOptions;
    storeOptions.farmAddresses = areaTable.empty() ? addresses : areaTable;
    storeOptions.clockMs = [] { return kClockMs; };
    store_ = std::make_unique<TExchangeStore>(storeOptions);
    AddUsers();
    TExchangeServerOptions serverOptions;
    serverOptions.Addresses = std::move(addresses);
    serverOptions.Port = 0;
    serverOptions.ProbePort = 0;
    serverOptions.ReportPort = 0;
    serverOptions.FirstRequestTimeoutMs = limits.FirstRequestTimeoutMs;
    serverOptions.IdleTimeoutMs = limits.IdleTimeoutMs;
    serverOptions.Log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<TExchangeServer>(*store_, serverOptions);
    server_->Start();
  }
  ~LocalExchange() { server_->Stop(); }
  LocalExchange(const LocalExchange&) = delete;
  LocalExchange& operator=(const LocalExchange&) = delete;

  TExchangeStore& Store() { return *store_; }
  TExchangeServer& Server() { return *server_; }
  const std::string& Addr() const { return server_->Addresses().front(); }
  uint16_t Port() const { return server_->Port(); }
  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }
  // Wait until the exchange has accepted N connections, or holds N open
  // ones (it notices a connect or a close a moment after the client); false
  // after TimeoutMs.
  bool WaitAccepted(uint64_t n, int timeoutMs) const {
    return WaitForStats([n](const TExchangeServer::TStats& s) { return s.Accepted == n; }, timeoutMs);
  }
  bool WaitOpenConnections(int32_t n, int timeoutMs) const {
    return WaitForStats([n](const TExchangeServer::TStats& s) { return s.Open == n; }, timeoutMs);
  }

  // The server's day number (local date of kClockMs), as a login reports it.
  static int32_t ServerDay() {
    const time_t secs = static_cast<time_t>(kClockMs / 1000);
    struct tm local {};
    localtime_r(&secs, &local);
    return static_cast<int32_t>((kClockMs / 1000 + local.tm_gmtoff) / 86400) + 25569;
  }

  // Deployment settings that point a client at this exchange only.
  TDeploySettings Deploy() const {
    TDeploySettings d;
    d.ServiceHost = Addr();
    d.ServerList.clear();
    d.MessagePort = server_->Port();
    d.ProbePort = server_->ProbePort();
    d.ReportPort = server_->ReportPort();
    return d;
  }

  // A data module whose settings and key live in Dir and whose client points
  // at Deploy (by default this exchange).
  static std::unique_ptr<TdmMain> NewDataModule(const std::string& dir, TDeploySettings deploy) {
    TdmMainOptions options;
    options.ConfigPath = dir + "/wmqpt.cfg";
    options.KeyDir = dir;
    options.Deploy = std::move(deploy);
    return std::make_unique<TdmMain>(std::move(options));
  }
  std::unique_ptr<TdmMain> NewDataModule(const std::string& dir) const {
    return NewDataModule(dir, Deploy());
  }

  // Publishes Count offers on City's board in Category, as the publisher
  // account; offer i (from 0) says "offer <i>". Returns the positions the
  // store accepted them at.
  std::vector<int32_t> Publish(int32_t city, int32_t category, int count, int firstNumber = 0) {
    TExchangeSession session;
    session.peerAddress = "127.0.0.1";
    session.localAddress = Addr();
    std::string log;
    TMPLogin03Request login;
    login.UserName = LocalExchangeUsers::kPublisher;
    login.Password = LocalExchangeUsers::kPublisherPassword;
    auto answer = store_->Handle(session, login, log);
    if (dynamic_cast<TMPLogin03Response&>(*answer).Result != 0) throw Exception("publisher login refused");
    std::vector<int32_t> positions;
    for (int i = 0; i < count; ++i) {
      TMPUpload01Request up;
      up.Category = category;
      up.CityFrom = city;
      up.CityPut = city;
      up.CityTo = city;
      up.Content = "offer " + std::to_string(firstNumber + i);
      up.Tel = "13800000000";
      up.UserRegion = city;
      up.UserName = LocalExchangeUsers::kPublisher;
      auto r = store_->Handle(session, up, log);
      const int32_t result = dynamic_cast<TMPUpload01Response&>(*r).Result;
      if (result <= 0) throw Exception("publishing refused: " + log);
      positions.push_back(result);
    }
    return positions;
  }

 private:
  template <class Pred>
  bool WaitForStats(Pred pred, int timeoutMs) const {
    for (int waited = 0; !pred(server_->Stats()); waited += 5) {
      if (waited >= timeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void AddUsers() {
    TExchangeUser viewer;
    viewer.name = LocalExchangeUsers::kViewer;
    viewer.password = LocalExchangeUsers::kViewerPassword;
    viewer.userType = 2;
    viewer.userScope = 11;
    viewer.region = LocalExchangeUsers::kViewerRegion;
    viewer.tel1 = "0755-1";
    viewer.tel2 = "0755-2";
    viewer.tel3 = "13900000001";
    viewer.company = Utf8ToGbk("测试物流");
    viewer.publishRight = 3;
    viewer.publishInterval = 60000;
    viewer.telDailyLimit = 100;
    store_->AddUser(viewer);

    TExchangeUser publisher;
    publisher.name = LocalExchangeUsers::kPublisher;
    publisher.password = LocalExchangeUsers::kPublisherPassword;
    publisher.region = 40000;
    publisher.publishRight = 1;
    publisher.publishInterval = 0;
    store_->AddUser(publisher);

    TExchangeUser limited;
    limited.name = LocalExchangeUsers::kLimited;
    limited.password = LocalExchangeUsers::kLimitedPassword;
    limited.userType = 2;
    limited.userScope = 11;
    limited.region = 40192;
    limited.telDailyLimit = 2;
    store_->AddUser(limited);

    TExchangeUser refused;
    refused.name = LocalExchangeUsers::kRefused;
    refused.password = LocalExchangeUsers::kRefusedPassword;
    refused.loginRefusal = 7;
    store_->AddUser(refused);
  }

  std::unique_ptr<TExchangeStore> store_;
  std::unique_ptr<TExchangeServer> server_;
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace testsupport
