// A session channel for tests without a network: it records every request
// as the packet a server would read (">" + command + version + body) and
// answers with scripted responses in order. An answer is the response's
// bytes (whole or cut), or an error to raise before the response reads; an
// exchange beyond the script fails the test and raises.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/uSession.h"
#include "protocol/uMsgPack.h"
#include "zrbase/ZRSysUtils.h"

namespace testsupport {

class RecordingChannel : public TSessionChannel {
 public:
  // Answers with Response's wire form.
  void Answer(const TMsgBase& response) { script_.push_back({response.SaveToString(), {}}); }
  // Answers with these bytes as they are (a cut answer raises EReadError
  // while the response reads it, as a connection closed under it does).
  void AnswerBytes(std::string bytes) { script_.push_back({std::move(bytes), {}}); }
  // Raises what Raise raises instead of answering.
  void Fail(std::function<void()> raise) { script_.push_back({{}, std::move(raise)}); }

  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    packets_.push_back(MPPacket(request));
    if (script_.empty()) {
      ADD_FAILURE() << "unexpected request 0x" << std::hex << int(request.Command());
      throw Exception("no scripted answer");
    }
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.raise) step.raise();
    response.LoadFromString(step.bytes);
  }

  const std::vector<std::string>& Packets() const { return packets_; }
  // The command byte of every request, in order.
  std::vector<int> Commands() const {
    std::vector<int> c;
    for (const auto& p : packets_) c.push_back(static_cast<unsigned char>(p.at(1)));
    return c;
  }
  // Reads request I back into a request object of its class.
  template <class R>
  R Request(size_t i) const {
    R r;
    r.LoadFromString(std::string_view(packets_.at(i)).substr(3));
    return r;
  }
  bool Done() const { return script_.empty(); }

 private:
  struct Step {
    std::string bytes;
    std::function<void()> raise;
  };
  std::deque<Step> script_;
  std::vector<std::string> packets_;
};

}  // namespace testsupport
