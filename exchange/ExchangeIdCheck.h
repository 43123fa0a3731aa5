// The local exchange's identity look-up site: the four paths of the service
// (identity number, photograph, driving licence, vehicle licence) over a
// small table of demo people and vehicles, with the request digest checked
// against the shared tag and a charge counter per user.
//
// Install puts its routes on the exchange's HTTP server (exchange/
// ExchangeHttp.h); Handle answers one request and serves the tests. Replies to the form posts are GBK texts
// of lines (see protocol/uIdCheckWire.h); a wrong digest or a missing field gets an error reply ("ERR" and a
// reason), never an outcome, and is not charged.
//
// The photograph of a number is given only to a peer address that had that
// number matched (and charged) within the last kPhotoGrantSeconds; anyone
// else gets 404, so a number alone does not open a portrait.
//
// Thread-safe: connections of the HTTP server may call Handle at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/ExchangeHttp.h"
#include "protocol/uMsgConst.h"
#include "protocol/uIdCheckWire.h"

// One demo person: a number valid by its check character, the name (GBK)
// and the portrait on record (empty: none, the match says "0").
struct TIdCheckPerson {
  std::string Id;
  std::string Name;
  std::string_view Photo;
};

// One demo vehicle: the plate with its province prefix (GBK), the last four
// characters of the engine and frame numbers.
struct TIdCheckVehicle {
  std::string Plate;
  std::string Engine;
  std::string Frame;
};

struct TIdCheckSiteOptions {
  std::string Tag{MsgConst::IdCheckTag};
  // Each line the site logs (UTF-8).
  std::function<void(std::string_view)> Log;
};

class TIdCheckSite {
 public:
  static constexpr int kPhotoGrantSeconds = 600;

  explicit TIdCheckSite(TIdCheckSiteOptions options = {});

  // The routes of the four paths on Server.
  void Install(TExchangeHttp& server);
  // One request (its Path, Query, Body and Peer are read). Unknown paths
  // give 404.
  THttpReply Handle(const THttpRequest& request);

  // Look-ups charged to User (GBK) so far, and to everybody.
  int64_t Charges(const std::string& user) const;
  int64_t TotalCharges() const;

  static const std::vector<TIdCheckPerson>& People();
  static const std::vector<TIdCheckVehicle>& Vehicles();

 private:
  THttpReply Identity(const std::map<std::string, std::string>& form, const std::string& peer);
  THttpReply Photo(std::string_view query, const std::string& peer);
  THttpReply Driver(const std::map<std::string, std::string>& form);
  THttpReply Car(const std::map<std::string, std::string>& form);
  void Charge(const std::string& user);
  void Log(const std::string& line) const;

  TIdCheckSiteOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> charges_;  // guarded by mutex_
  // (peer, number) -> when the number matched for that peer; guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> grants_;
};

// The form fields of an url-encoded body ("a=1&b=%B0%A1"), decoded ("+" is
// a blank); a name given twice keeps its first value. Never fails.
std::map<std::string, std::string> DecodeForm(std::string_view body);
