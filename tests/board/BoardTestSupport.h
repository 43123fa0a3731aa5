// A board on an in-memory peer for the store's tests: a scripted channel
// that records every request packet and answers from a script, a session
// whose connection and logins the test controls, a host whose owner thread
// is the test's own (Pump runs the merges the refresh thread hands over),
// a clock the test moves, and builders of list pages.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/uBoard.h"
#include "board/uBoardView.h"
#include "protocol/uMsgList.h"
#include "protocol/uMsgPack.h"
#include "zrbase/ZRSysUtils.h"

namespace boardtest {

// The serialized list of messages at positions First down to First - Count
// + 1; each message's text names its position ("at 57"), its key is its
// position.
inline std::string ListData(int32_t first, int32_t count, const std::string& prefix = "at ") {
  if (count <= 0) return {};
  std::vector<TMsgItem> items(static_cast<size_t>(count));
  TMsgList list;
  for (int32_t k = 0; k < count; ++k) {
    TMsgItem& item = items[static_cast<size_t>(k)];
    const int32_t position = first - k;
    item.PubTime = static_cast<uint32_t>(position);  // the key is the position
    item.Category = mcFreight;
    item.Location = 40197;
    item.SetContent(prefix + std::to_string(position));
    item.SetTel("13800000000");
    item.SetPublisher("pub");
    list.Add(&item);
  }
  return list.SaveToString();
}

// The bytes of a list response.
inline std::string ListAnswer(bool reset, int32_t total, std::string listData) {
  TMPListResponse r;
  r.Reset = reset;
  r.Total = total;
  r.ListData = std::move(listData);
  return r.SaveToString();
}

inline std::string ResultAnswer(int32_t result) {
  TMPResultResponse r;
  r.Result = result;
  return r.SaveToString();
}

// A request as the server would read it, from its packet.
template <class T>
T Decode(const std::string& packet) {
  T request;
  request.LoadFromString(packet.substr(3));
  return request;
}

inline uint8_t CommandOf(const std::string& packet) {
  return static_cast<uint8_t>(packet.at(1));
}

// Answers from per-command scripts; a command whose script is empty gets
// Fallback (empty: a network error). An answer "!" is a network error.
// A stalled channel holds every exchange (after recording its packet,
// before taking its answer) until the stall ends or Cut cuts it short, at
// most StallLimit ms.
class ScriptedChannel : public TSessionChannel {
 public:
  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    std::string answer;
    std::function<void()> gate;
    {
      std::unique_lock lock(mutex_);
      packets_.push_back(MPPacket(request));
      if (stalled_) {
        ++inside_;
        cv_.notify_all();
        const uint64_t cuts = cuts_;
        const bool ended = cv_.wait_for(lock, std::chrono::milliseconds(stallLimit_),
                                        [&] { return !stalled_ || cuts_ != cuts; });
        --inside_;
        if (cuts_ != cuts) throw Exception("exchange cut");
        if (!ended) throw Exception("stalled exchange timed out");
      }
      auto& script = scripts_[request.Command()];
      if (!script.empty()) {
        answer = script.front();
        script.pop_front();
      } else if (fallback_.count(request.Command())) {
        answer = fallback_[request.Command()];
      } else {
        answer = "!";
      }
      gate = gate_;
    }
    cv_.notify_all();
    if (gate) gate();
    if (answer == "!") throw Exception("network down");
    response.LoadFromString(answer);
  }

  void Script(uint8_t command, std::string answer) {
    std::lock_guard lock(mutex_);
    scripts_[command].push_back(std::move(answer));
  }
  void Fallback(uint8_t command, std::string answer) {
    std::lock_guard lock(mutex_);
    fallback_[command] = std::move(answer);
  }
  void NoFallback(uint8_t command) {
    std::lock_guard lock(mutex_);
    fallback_.erase(command);
  }
  // Runs inside every exchange before it answers (a slow server).
  void Gate(std::function<void()> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
  }
  // Holds every exchange from now on (true) or lets them go on.
  void Stall(bool stalled, int limitMs = 5000) {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
    stallLimit_ = limitMs;
    cv_.notify_all();
  }
  // Cuts the stalled exchanges short; nothing when none is held.
  void Cut() {
    std::lock_guard lock(mutex_);
    if (inside_ > 0) ++cuts_;
    cv_.notify_all();
  }
  // Exchanges held by the stall right now.
  int Stalled() const {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  std::vector<std::string> Packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::vector<std::string> PacketsOf(uint8_t command) const {
    std::vector<std::string> out;
    for (const auto& p : Packets())
      if (CommandOf(p) == command) out.push_back(p);
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint8_t, std::deque<std::string>> scripts_;
  std::map<uint8_t, std::string> fallback_;
  std::function<void()> gate_;
  std::vector<std::string> packets_;
  bool stalled_ = false;
  int stallLimit_ = 5000;
  int inside_ = 0;
  uint64_t cuts_ = 0;
};

// A session whose connect the test controls: it fails (with
// ConnectError, GBK), or hangs (a server that drops connection attempts)
// until EndHang, a cut (CutExchange) or HangLimit ms.
class FakeSession : public TBoardSession {
 public:
  bool Connect() override {
    {
      std::unique_lock lock(mutex_);
      if (connectHangs_) {
        ++connecting_;
        cv_.notify_all();
        const uint64_t cuts = cuts_;
        const bool ended = cv_.wait_for(lock, std::chrono::milliseconds(hangLimitMs_),
                                        [&] { return !connectHangs_ || cuts_ != cuts; });
        --connecting_;
        if (cuts_ != cuts) throw Exception("connect cut");
        if (!ended) throw Exception(connectError);
      }
    }
    if (connectFails) throw Exception(connectError);
    return newConnection.exchange(false) || alwaysNew;
  }
  bool Relogin() override {
    ++relogins;
    if (reloginRefused) throw ELogin("refused", 2);
    return loggedIn.load();
  }
  void Login() override {
    ++logins;
    loginTick = clock ? clock->load() : 0;
  }
  uint32_t LoginTick() const override { return loginTick.load(); }
  void Disconnect() override { ++disconnects; }
  void CutExchange() override {
    ++cuts;
    {
      std::lock_guard lock(mutex_);
      if (connecting_ > 0) ++cuts_;
    }
    cv_.notify_all();
    if (onCut) onCut();
  }
  // Connects hang from now on (true), or go on.
  void Hang(bool hangs, int limitMs = 5000) {
    std::lock_guard lock(mutex_);
    connectHangs_ = hangs;
    hangLimitMs_ = limitMs;
    cv_.notify_all();
  }
  // Connects hanging right now.
  int Connecting() const {
    std::lock_guard lock(mutex_);
    return connecting_;
  }
  std::string ServerAddress() const override { return "127.0.0.9"; }
  void SetListCity(int32_t city) override { listCity = city; }
  void SetListStartTick(uint32_t tick) override { listStartTick = tick; }

  std::atomic<bool> connectFails{false};
  std::string connectError = "no server";   // GBK; set before the board connects
  std::atomic<bool> reloginRefused{false};  // Relogin raises ELogin
  std::atomic<int> cuts{0};
  std::function<void()> onCut;             // CutExchange cuts this too (the channel's stall)
  std::atomic<bool> newConnection{false};  // the next Connect opens one
  std::atomic<bool> alwaysNew{false};      // every Connect opens one
  std::atomic<bool> loggedIn{true};
  std::atomic<int> relogins{0}, logins{0}, disconnects{0};
  std::atomic<uint32_t> loginTick{0};
  std::atomic<int32_t> listCity{-1};
  std::atomic<uint32_t> listStartTick{0};
  const std::atomic<uint32_t>* clock = nullptr;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool connectHangs_ = false;
  int hangLimitMs_ = 5000;
  int connecting_ = 0;
  uint64_t cuts_ = 0;
};

// The test thread is the owner: posted calls wait until Pump runs them.
class TestHost : public TBoardHost {
 public:
  void PostPending() override {
    std::lock_guard lock(mutex_);
    ++posted_;
    cv_.notify_all();
  }
  void BoardChanged() override { ++changes; }
  void PromptChanged(bool now) override {
    if (now) ++promptsNow;
  }
  void StoreCleared() override { ++clears; }
  void RefreshFailed() override { ++failures; }
  void OfflineChanged(bool on) override { offline.push_back(on); }
  void SetBusy(bool busy) override { busy ? ++busyOn : ++busyOff; }
  void ProcessEvents() override {
    const auto now = std::chrono::steady_clock::now();
    if (turns > 0) longestGap = std::max(longestGap, now - lastTurn);
    lastTurn = now;
    ++turns;
    if (onProcessEvents) onProcessEvents();
  }
  bool LoginDialog() override {
    ++dialogs;
    dialogThread = std::this_thread::get_id();
    return dialogAnswer;
  }

  // Runs the board's handed-over merges until Done holds or Ms passed.
  bool Pump(TBoard& board, const std::function<bool()>& done, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      board.RunPending();
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

  int changes = 0, promptsNow = 0, clears = 0, failures = 0, busyOn = 0, busyOff = 0, dialogs = 0;
  std::vector<bool> offline;  // OfflineChanged, in order
  bool dialogAnswer = false;
  std::thread::id dialogThread;
  // The turns of ProcessEvents (a pause that waits) and the longest time
  // between two of them.
  int turns = 0;
  std::chrono::steady_clock::time_point lastTurn;
  std::chrono::steady_clock::duration longestGap{};
  std::function<void()> onProcessEvents;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int posted_ = 0;
};

// A channel, session, host and clock with a board and its view on them. The clock
// starts at 1,000,000 ms and moves only when the test moves it.
struct BoardRig {
  explicit BoardRig(TBoardOptions options = {}) {
    session.clock = &clock;
    session.loginTick = clock.load();
    options.Tick = [this] { return clock.load(); };
    options.IdleStep = 2;
    session.onCut = [this] { channel.Cut(); };
    board = std::make_unique<TBoard>(channel, session, host, options);
    view = std::make_unique<TBoardView>(*board, host);
  }
  ~BoardRig() {
    view.reset();
    board.reset();
  }

  // The newest page answers with an empty list of the same total by default.
  void Idle(int32_t total) { channel.Fallback(TMPGetNew02Request::kCommand, ListAnswer(false, total, "")); }
  void Advance(uint32_t ms) { clock += ms; }

  std::atomic<uint32_t> clock{1000000};
  ScriptedChannel channel;
  FakeSession session;
  TestHost host;
  std::unique_ptr<TBoard> board;
  std::unique_ptr<TBoardView> view;  // the cursor and the status line over the board
};

}  // namespace boardtest
