// A board on an in-memory peer for the store's tests: a scripted channel
// that records every request packet and answers from a script, a session
// whose connection and logins the test controls, a host whose owner thread
// is the test's own (Pump runs the merges the refresh thread hands over),
// a clock the test moves, and builders of list pages.
#pragma once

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

#include "board/uBoard.h"
#include "app/uSession.h"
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
class ScriptedChannel : public TSessionChannel {
 public:
  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    std::string answer;
    std::function<void()> gate;
    {
      std::lock_guard lock(mutex_);
      packets_.push_back(MPPacket(request));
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
};

class FakeSession : public TBoardSession {
 public:
  bool Connect() override {
    if (connectFails) throw Exception("no server");
    return newConnection.exchange(false) || alwaysNew;
  }
  bool Relogin() override {
    ++relogins;
    return loggedIn.load();
  }
  void Login() override {
    ++logins;
    loginTick = clock ? clock->load() : 0;
  }
  uint32_t LoginTick() const override { return loginTick.load(); }
  void Disconnect() override { ++disconnects; }
  std::string ServerAddress() const override { return "127.0.0.9"; }
  void SetListCity(int32_t city) override { listCity = city; }
  void SetListStartTick(uint32_t tick) override { listStartTick = tick; }

  std::atomic<bool> connectFails{false};
  std::atomic<bool> newConnection{false};  // the next Connect opens one
  std::atomic<bool> alwaysNew{false};      // every Connect opens one
  std::atomic<bool> loggedIn{true};
  std::atomic<int> relogins{0}, logins{0}, disconnects{0};
  std::atomic<uint32_t> loginTick{0};
  std::atomic<int32_t> listCity{-1};
  std::atomic<uint32_t> listStartTick{0};
  const std::atomic<uint32_t>* clock = nullptr;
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
  void SetBusy(bool busy) override { busy ? ++busyOn : ++busyOff; }
  bool LoginDialog() override {
    ++dialogs;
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
  bool dialogAnswer = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int posted_ = 0;
};

// A channel, session, host and clock with a board on them. The clock
// starts at 1,000,000 ms and moves only when the test moves it.
struct BoardRig {
  explicit BoardRig(TBoardOptions options = {}) {
    session.clock = &clock;
    session.loginTick = clock.load();
    options.Tick = [this] { return clock.load(); };
    options.IdleStep = 2;
    board = std::make_unique<TBoard>(channel, session, host, options);
  }
  ~BoardRig() { board.reset(); }

  // The newest page answers with an empty list of the same total by default.
  void Idle(int32_t total) { channel.Fallback(TMPGetNew02Request::kCommand, ListAnswer(false, total, "")); }
  void Advance(uint32_t ms) { clock += ms; }

  std::atomic<uint32_t> clock{1000000};
  ScriptedChannel channel;
  FakeSession session;
  TestHost host;
  std::unique_ptr<TBoard> board;
};

}  // namespace boardtest
