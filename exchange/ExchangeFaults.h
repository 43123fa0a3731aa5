// The message server's faults on purpose, for tests: the switches of one
// address (TExchangeFaults, set by "name[=value]" switches) and the plan that
// applies them to one answer (TFaultPlan): the wait before it, whether it
// goes out at all, and what becomes of its bytes.
//
// Plain values; the server keeps each address's switches under its lock and
// makes a plan from a copy for every answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What an address does wrong on purpose (all off by default).
struct TExchangeFaults {
  int32_t DelayMs = 0;  // every response and probe answer waits this long first
  // A response longer than this is cut to it and the connection closed (-1: off).
  int64_t CloseAfterBytes = -1;
  bool Refuse = false;      // the address's TCP ports refuse connections (nothing listens)
  bool Silent = false;      // requests are read and never answered
  bool DropProbes = false;  // probe datagrams go unanswered
  bool Garbage = false;     // every response is replaced by as many pseudo-random bytes

  bool operator==(const TExchangeFaults&) const = default;
  // "delay=500 close-after=10 refuse ..." (the switches that are on), or "none".
  std::string ToText() const;
};

// Applies one switch "name[=value]" to Faults: delay=MS, close-after=N
// (-1 off), refuse[=0|1], silent[=0|1], drop-probes[=0|1], garbage[=0|1], or
// none (everything off). Raises Exception for an unknown name or a bad value.
void ApplyFaultSwitch(std::string_view sw, TExchangeFaults& faults);

// The pseudo-random bytes of the garbage fault: one sequence per connection
// (xorshift), so that a connection's answers differ from one another.
class TGarbageBytes {
 public:
  // Serial: the connection's number (from 1), which picks its sequence.
  explicit TGarbageBytes(uint64_t serial = 0);
  // Replaces every byte of Bytes with the sequence's next ones.
  void Fill(std::string& bytes);

 private:
  uint64_t state_;
};

// What the faults of an address do to one answer of the message server.
class TFaultPlan {
 public:
  explicit TFaultPlan(const TExchangeFaults& faults) : faults_(faults) {}

  // How long the answer (or a probe's) waits before it goes out; 0: no wait.
  int32_t DelayMs() const { return faults_.DelayMs; }
  // The request was read and answered by the store, but nothing goes back.
  bool Withheld() const { return faults_.Silent; }
  bool DropsProbes() const { return faults_.DropProbes; }

  // The answer as it goes out: replaced by garbage, cut short, or as it is.
  struct TShaped {
    std::string Note;  // for the log line: " (garbage)", " (cut from N)", or empty
    bool Cut = false;  // the answer was cut: the connection closes once it is sent
  };
  TShaped Shape(std::string& bytes, TGarbageBytes& garbage) const;

 private:
  TExchangeFaults faults_;
};
