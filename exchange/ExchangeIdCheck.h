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
// The forms carry no password, so a check is taken only for an account that
// is logged in on the message server from the same peer address (the
// LiveSession option, which the exchange's server answers), and is charged
// to that account; any other gets the error reply "请先登录" and nothing is
// charged or looked up.
//
// The photograph of a number is given only to the account that had that
// number matched (and charged) within the last kPhotoGrantSeconds, asking
// with its name beside the number while its session is live from the asking
// address; anyone else gets 404, so a number alone does not open a portrait,
// nor does another account's check behind the same address.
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
  // Whether the account User (GBK) has a live message-server session from
  // the peer address Peer (TExchangeServer::LiveSession). Empty: none has,
  // and every check is refused.
  std::function<bool(const std::string& user, const std::string& peer)> LiveSession;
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
  THttpReply Driver(const std::map<std::string, std::string>& form, const std::string& peer);
  THttpReply Car(const std::map<std::string, std::string>& form, const std::string& peer);
  bool Live(const std::string& user, const std::string& peer) const;
  void Charge(const std::string& user);
  void Log(const std::string& line) const;

  TIdCheckSiteOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> charges_;  // guarded by mutex_
  // (account, number) -> when the number matched for that account; guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> grants_;
};

// The form fields of an url-encoded body ("a=1&b=%B0%A1"), decoded ("+" is
// a blank); a name given twice keeps its first value. Never fails.
std::map<std::string, std::string> DecodeForm(std::string_view body);
