// The exchange's network base and the message server's fault plans: the
// owning descriptor, a farm bound on loopback addresses, the address rules,
// the "name[=value]" switches, the once-a-second log count, and what a plan
// does to an answer's bytes.
#include "exchange/ExchangeNet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exchange/ExchangeFaults.h"

namespace {

using ExchangeNet::TFd;

// A descriptor that has been closed makes fcntl fail with -1, so this reports whether a TFd has
// closed it yet.
bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(ExchangeNetFd, ClosesWhatItOwnsExactlyOnce) {
  int raw = -1;
  {
    // TFd c(eventfd(0, EFD_CLOEXEC));
    TFd a(eventfd(0, EFD_CLOEXEC));
    raw = a.Get();
    ASSERT_TRUE(a.Valid());
    TFd b(std::move(a));  // the move leaves nothing to close behind
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  // Leaving the block destroyed both a and b, and only b still held the descriptor, so its number
  // is now closed.
  EXPECT_FALSE(IsOpen(raw));

  TFd c(eventfd(0, EFD_CLOEXEC));
  const int first = c.Get();
  // The temporary's eventfd is opened before the assignment closes the old one, so c never gets
  // the number first back and the check below is meaningful.
  c = TFd(eventfd(0, EFD_CLOEXEC));  // assigning closes the old one
  EXPECT_FALSE(IsOpen(first));
  const int released = c.Release();  // given up: left open
  EXPECT_FALSE(c.Valid());
  EXPECT_TRUE(IsOpen(released));
  // Release handed ownership back, so the test closes the descriptor itself.
  close(released);
}

TEST(ExchangeNetListen, AFarmOnAFreePortSharesItOnEveryAddress) {
  const std::vector<std::string> farm = {"127.0.0.176", "127.0.0.177", "127.0.0.178"};
  std::vector<TFd> listeners;
  uint16_t shared = 0;
  ExchangeNet::BindFarm(
      true,
      [&] {
        uint16_t port = 0;
        // ListenTcp takes port by reference: on the first address, 0 becomes the free port it
        // bound, and every later address in the loop binds that same number.
        for (const std::string& a : farm) listeners.push_back(ExchangeNet::ListenTcp(a, port));
        shared = port;
      },
      [&] { listeners.clear(); });
  ASSERT_EQ(listeners.size(), farm.size());
  ASSERT_NE(shared, 0);
  for (size_t i = 0; i < farm.size(); ++i) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // getsockname reads back the address and port each listener actually bound.
    ASSERT_EQ(getsockname(listeners[i].Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(ntohs(sa.sin_port), shared);
    EXPECT_EQ(ExchangeNet::PeerText(sa), farm[i]);
    EXPECT_NE(fcntl(listeners[i].Get(), F_GETFL) & O_NONBLOCK, 0);  // accepts never block
  }

  // The port is taken now: asked for by number, the bind gives up at once
  // and undoes what it bound; a plain socket on it reports why.
  int undone = 0;
  // With false and a port that is already held, BindFarm runs the undo step and then lets
  // EPortTaken escape.
  EXPECT_THROW(ExchangeNet::BindFarm(
                   false,
                   [&] {
                     uint16_t port = shared;
                     ExchangeNet::ListenTcp(farm[0], port);
                   },
                   [&] { ++undone; }),
               ExchangeNet::EPortTaken);
  EXPECT_EQ(undone, 1);
  uint16_t port = shared;
  try {
    // farm[1] already holds the shared port through listeners[1], so a bare stream socket on it
    // throws the same exception type.
    ExchangeNet::BindSocket(SOCK_STREAM, farm[1], port);
    FAIL() << "the port is taken";
  } catch (const ExchangeNet::EPortTaken& e) {
    // rfind at position 0 checks only the prefix; the reason text after ": " is left unchecked.
    EXPECT_EQ(e.Message().rfind("cannot bind TCP " + farm[1] + ":" + std::to_string(shared) + ": ", 0), 0u)
        << e.Message();
  }
}

TEST(ExchangeNetListen, AddressesMustBeLoopbackIPv4OnceEach) {
  const struct {
    std::vector<std::string> addresses;
    bool allowOthers;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"127.0.0.1", "127.255.0.9"}, false, ""},
      {{}, false, "no address to listen on"},
      {{"127.0.0.1", "localhost"}, false, "not an IPv4 address: localhost"},
      {{"10.0.0.1"}, false, "refusing to listen on 10.0.0.1, which is not a loopback address (hint)"},
      {{"10.0.0.1"}, true, ""},
      {{"127.0.0.2", "127.0.0.2"}, false, "address listed twice: 127.0.0.2"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      ExchangeNet::CheckListenAddresses(c.addresses, c.allowOthers, " (hint)");
    } catch (const Exception& e) {
      error = e.Message();
    }
    EXPECT_EQ(error, c.error);
  }
  // Any address in 127/8 counts as loopback; a three-part address like "127.0.0" is not an address
  // at all.
  EXPECT_TRUE(ExchangeNet::IsLoopback("127.1.2.3"));
  EXPECT_FALSE(ExchangeNet::IsLoopback("128.0.0.1"));
  EXPECT_FALSE(ExchangeNet::IsLoopback("127.0.0"));
}

TEST(ExchangeNetSwitches, NamesValuesAndTargets) {
  // Surrounding spaces and the CR LF are trimmed from Text, and Name is the part before '='.
  const ExchangeNet::TSwitch delay(" delay=500\r\n");
  EXPECT_EQ(delay.Text, "delay=500");
  EXPECT_EQ(delay.Name, "delay");
  EXPECT_EQ(delay.Number(), 500);
  // A bare name or "=1" is true and "=0" is false; any other value throws, as the table below
  // shows.
  EXPECT_TRUE(ExchangeNet::TSwitch("refuse").Flag());
  EXPECT_TRUE(ExchangeNet::TSwitch("refuse=1").Flag());
  EXPECT_FALSE(ExchangeNet::TSwitch("refuse=0").Flag());
  EXPECT_EQ(ExchangeNet::TSwitch("cut=-1").Number(), -1);
  const struct {
    std::string sw;
    bool flag;
    std::string error;
  } bad[] = {
      {"refuse=yes", true, "bad value for refuse: \"yes\" (0 or 1)"},
      {"delay=", false, "bad value for delay: \"\" (more)"},
      {"delay=5ms", false, "bad value for delay: \"5ms\" (more)"},
      {"delay=99999999999999999999", false, "bad value for delay: \"99999999999999999999\" (more)"},
  };
  for (const auto& c : bad) {
    const ExchangeNet::TSwitch sw(c.sw);
    try {
      // Each case picks which parser to call; neither result is used, only whether it throws.
      c.flag ? sw.Flag() : sw.Number("(more)");
      ADD_FAILURE() << c.sw << " was taken";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }

  // No colon means no target; only the whole text is trimmed, so the piece after the comma keeps
  // its leading space.
  const ExchangeNet::TSwitchList all(" delay=5, silent ");
  EXPECT_FALSE(all.HasTarget);
  EXPECT_EQ(all.Switches, (std::vector<std::string_view>{"delay=5", " silent"}));
  // The text before ':' becomes the trimmed target, and the empty piece between two commas is kept
  // as "".
  const ExchangeNet::TSwitchList one(" 127.0.0.2 :refuse,,none");
  EXPECT_TRUE(one.HasTarget);
  EXPECT_EQ(one.Target, "127.0.0.2");
  EXPECT_EQ(one.Switches, (std::vector<std::string_view>{"refuse", "", "none"}));
  const ExchangeNet::TSwitchList empty(":refuse");
  EXPECT_TRUE(empty.HasTarget);  // an empty target is named, and no address matches it
  EXPECT_EQ(empty.Target, "");
}

TEST(ExchangeNetCounters, ALineASecondCountsWhatItStandsFor) {
  ExchangeNet::TThrottledLog log;
  const struct {
    int64_t nowMs;
    bool line;
    uint64_t since;
  } events[] = {
      {5000, true, 1},                    // the first event has a line at once
      {5200, false, 0},                   // within the second: counted only
      {5999, false, 0}, {6000, true, 3},  // a second after the last line: this one and the two before
      {9000, true, 1},
  };
  for (const auto& e : events) {
    // Count says whether a line is due. For example, 6000 is 1000 ms after the line at 5000, so a
    // line is due, and Since reports 3 for 5200, 5999 and 6000.
    EXPECT_EQ(log.Count(e.nowMs), e.line) << e.nowMs;
    if (e.line) {
      EXPECT_EQ(log.Since(), e.since) << e.nowMs;
    }
  }
}

TEST(ExchangeFaultPlan, ShapesTheAnswersBytes) {
  const std::string answer(40, 'a');
  const struct {
    const char* name;
    TExchangeFaults faults;
    size_t size;
    bool garbled;
    std::string note;
    bool cut;
  } cases[] = {
      {"none", {}, 40, false, "", false},
      {"garbage keeps the length", {.Garbage = true}, 40, true, " (garbage)", false},
      {"close-after cuts a longer answer", {.CloseAfterBytes = 10}, 10, false, " (cut from 40)", true},
      {"close-after leaves a shorter one", {.CloseAfterBytes = 40}, 40, false, "", false},
      {"close-after=0 sends nothing", {.CloseAfterBytes = 0}, 0, false, " (cut from 40)", true},
      {"both", {.CloseAfterBytes = 5, .Garbage = true}, 5, true, " (garbage) (cut from 40)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = answer;
    TGarbageBytes garbage(1);
    // Shape changes bytes in place. When both faults apply, the note gives garbage before the cut;
    // a limit equal to the length leaves the answer whole, while a limit of 0 cuts it to nothing.
    const TFaultPlan::TShaped shaped = TFaultPlan(c.faults).Shape(bytes, garbage);
    EXPECT_EQ(bytes.size(), c.size);
    // The bytes count as garbled when they differ from the original's prefix of the new length.
    EXPECT_EQ(bytes != answer.substr(0, c.size), c.garbled);
    EXPECT_EQ(shaped.Note, c.note);
    EXPECT_EQ(shaped.Cut, c.cut);
  }

  // Each connection has its own sequence, and one connection's answers differ.
  std::string a(64, '\0'), b(64, '\0'), a2(64, '\0');
  // A sequence carries on across Fill calls, so a2 differs from a, while a fresh generator with
  // the same seed repeats a exactly.
  TGarbageBytes first(1), second(2);
  first.Fill(a);
  second.Fill(b);
  first.Fill(a2);
  EXPECT_NE(a, b);
  EXPECT_NE(a, a2);
  std::string again(64, '\0');
  TGarbageBytes(1).Fill(again);
  EXPECT_EQ(again, a);
}

TEST(ExchangeFaultPlan, SwitchesSetAndClearTheFaults) {
  TExchangeFaults f;
  for (const char* sw : {"delay=250", " close-after=7 ", "refuse", "silent=1", "drop-probes", "garbage=1"})
    ApplyFaultSwitch(sw, f);
  // The surrounding spaces of " close-after=7 " are ignored, and flags given as "=1" print as
  // their bare names.
  EXPECT_EQ(f.ToText(), "delay=250 close-after=7 refuse silent drop-probes garbage");
  // refuse=0 clears the flag, and close-after=-1 removes the limit, so neither is printed any
  // more.
  ApplyFaultSwitch("refuse=0", f);
  ApplyFaultSwitch("close-after=-1", f);
  EXPECT_EQ(f.ToText(), "delay=250 silent drop-probes garbage");
  // "none" returns every fault to its default, and the default prints as "none".
  ApplyFaultSwitch("none", f);
  EXPECT_EQ(f, TExchangeFaults());
  EXPECT_EQ(f.ToText(), "none");
  const struct {
    const char* sw;
    const char* error;
  } bad[] = {
      {"delay=-1", "delay out of range (0 to 3600000 ms)"},
      {"delay=3600001", "delay out of range (0 to 3600000 ms)"},
      {"close-after=-2", "close-after out of range (-1 or more)"},
      {"silent=2", "bad value for silent: \"2\" (0 or 1)"},
      {"none=1", "unknown fault switch \"none=1\""},
      {"", "unknown fault switch \"\""},
      {"slow", "unknown fault switch \"slow\""},
  };
  for (const auto& c : bad) {
    try {
      ApplyFaultSwitch(c.sw, f);
      ADD_FAILURE() << c.sw << " was taken";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

}  // namespace
