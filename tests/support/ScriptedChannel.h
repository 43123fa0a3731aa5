// An in-memory session channel for tests: every request is recorded, and
// each exchange is answered with the next scripted response (the bytes a
// server would send) or fails with the next scripted error, as the real
// channel's failures arrive. Unscripted requests fail with EReadError, as
// a server that closes the connection would.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/uSession.h"
#include "protocol/uMsgPack.h"
#include "zrbase/ZRClasses.h"
#include "zrbase/ZRSysUtils.h"

namespace testsupport {

class ScriptedChannel : public TSessionChannel {
 public:
  // One request as the peer read it.
  struct Seen {
    uint8_t Command = 0;
    uint8_t Version = 0;
    std::string Body;  // the request's serialised form, without the header
    // Reads the body into a request object of the catalogue.
    template <class R>
    R As() const {
      R r;
      r.LoadFromString(Body);
      return r;
    }
  };

  // The next exchange is answered with Response's serialised form.
  void Answer(const TMsgBase& response) { Push(response.SaveToString()); }
  // ... with these bytes as they are (cut, damaged or hostile responses).
  void AnswerBytes(std::string bytes) { Push(std::move(bytes)); }
  // ... fails by running Raise (which throws).
  void Fail(std::function<void()> raise) {
    std::lock_guard lock(mutex_);
    script_.push_back({{}, std::move(raise)});
  }
  // ... fails as a dropped connection does.
  void FailRead() {
    Fail([] { throw EReadError(); });
  }

  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({request.Command(), request.Version(), request.SaveToString()});
      if (script_.empty()) {
        step.Raise = [] { throw EReadError(); };
      } else {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (step.Raise) step.Raise();
    response.LoadFromString(step.Bytes);
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t Pending() const {
    std::lock_guard lock(mutex_);
    return script_.size();
  }

 private:
  struct Step {
    std::string Bytes;
    std::function<void()> Raise;
  };
  void Push(std::string bytes) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::move(bytes), {}});
  }

  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<Seen> seen_;
};

}  // namespace testsupport
