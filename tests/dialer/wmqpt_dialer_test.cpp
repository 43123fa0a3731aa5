// wmqpt-dialer as a program: the simulated back end, no back end, and the
// modem back end against a mocked ModemManager on a private session bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/DialerLink.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ChildProcess;

// Reads reports until Count states, a close, or 5 s.
std::vector<int32_t> Collect(TDialerLink& link, size_t count, bool* closed = nullptr, int waitMs = 5000) {
  // Reports can arrive split over several reads or several in one read, so states are appended in
  // arrival order and the vector can end up holding more than count.
  std::vector<int32_t> states;
  // The deadline is fixed once on the steady clock, so the 50 ms poll slices never add up past
  // waitMs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (states.size() < count && std::chrono::steady_clock::now() < deadline) {
    // With no descriptor, poll would only sleep out each slice until the deadline, so the loop
    // ends at once instead.
    if (link.Fd() < 0) break;
    // poll's result is ignored: ReadReports runs after every wakeup or 50 ms timeout, so the
    // deadline is rechecked at least every 50 ms.
    pollfd p{link.Fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    const TDialerLink::TReports r = link.ReadReports();
    states.insert(states.end(), r.States.begin(), r.States.end());
    // A close ends collection whatever the count; closed is only ever set to true, so the caller
    // must start it at false.
    if (r.Closed) {
      if (closed) *closed = true;
      break;
    }
  }
  return states;
}

// The dialer's first output line must be exactly "ready <socket> <backend>"; tests wait for it
// before opening the link, and it tells them which back end was chosen.
bool ReadyLine(ChildProcess& dialer, const std::string& socket, const std::string& backend) {
  std::string line;
  return dialer.ReadLine(line) && line == "ready " + socket + " " + backend;
}

// The simulated back end reports each listed state in turn, the delay apart, so 1,2,3,4 at 20 ms
// takes about 80 ms, well inside Collect's 5 s.
TEST(WmqptDialer, SimulatedCallReportsTheSequenceAndLogsRequests) {
  testsupport::TempDir dir;
  const std::string socket = dir.File("KPH");
  ChildProcess dialer(WMQPT_DIALER, {"--simulate", "1,2,3,4", "--delay", "20", "--socket", socket});
  ASSERT_TRUE(ReadyLine(dialer, socket, "simulate"));
  TDialerLink link(socket);
  // Delivered only says the request reached the dialer; the call's progress comes back as states.
  ASSERT_EQ(link.Dial("17951075512345678"), TDialResult::Delivered);
  EXPECT_EQ(Collect(link, 4), (std::vector<int32_t>{1, 2, 3, 4}));
  // WaitForLine looks in the dialer's own output, which logs each dial request and each state it
  // reports.
  EXPECT_TRUE(dialer.WaitForLine("dial 17951075512345678"));
  EXPECT_TRUE(dialer.WaitForLine("state 4"));

  // A second call on the same connection starts the sequence again.
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  EXPECT_EQ(Collect(link, 4), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST(WmqptDialer, CancelStopsTheReports) {
  testsupport::TempDir dir;
  const std::string socket = dir.File("KPH");
  // At 150 ms per state the first arrives near 150 ms and the cancel follows it, while states 2 to
  // 4 would be due at 300, 450 and 600 ms.
  ChildProcess dialer(WMQPT_DIALER, {"--simulate", "1,2,3,4", "--delay", "150", "--socket", socket});
  ASSERT_TRUE(ReadyLine(dialer, socket, "simulate"));
  TDialerLink link(socket);
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  EXPECT_EQ(Collect(link, 1), std::vector<int32_t>{1});
  EXPECT_TRUE(link.Cancel());
  EXPECT_TRUE(dialer.WaitForLine("cancel"));
  // The rest of the sequence (due within 600 ms) never comes.
  EXPECT_EQ(Collect(link, 1, nullptr, 1000), std::vector<int32_t>{});
}

TEST(WmqptDialer, WithoutABackEndEveryDialIsNotConnected) {
  testsupport::TempDir dir;
  const std::string socket = dir.File("KPH");
  // The bus address names a path in the temporary folder where no bus runs, so the dialer finds no
  // modem service and falls back to "none".
  ChildProcess dialer(WMQPT_DIALER, {"--bus", "session", "--socket", socket},
                      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus")}});
  ASSERT_TRUE(ReadyLine(dialer, socket, "none"));
  TDialerLink link(socket);
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  // Without a back end each dial is answered with a single state 0.
  EXPECT_EQ(Collect(link, 1), std::vector<int32_t>{0});
}

TEST(WmqptDialer, StoppingTheDialerMidCallClosesTheLink) {
  testsupport::TempDir dir;
  const std::string socket = dir.File("KPH");
  auto dialer = std::make_unique<ChildProcess>(
      WMQPT_DIALER, std::vector<std::string>{"--simulate", "1,2,3,4", "--delay", "200", "--socket", socket});
  ASSERT_TRUE(ReadyLine(*dialer, socket, "simulate"));
  TDialerLink link(socket);
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  // A 0 exit shows the dialer shut down cleanly even with a call in progress.
  EXPECT_EQ(dialer->Stop(), 0);
  bool closed = false;
  // Asking for 99 states, more than the sequence has, means only a close or the 5 s deadline ends
  // the wait.
  Collect(link, 99, &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(std::filesystem::exists(socket));  // the socket went with the dialer
  // With the socket file gone the link cannot reach any dialer, so Dial reports NoDialer rather
  // than failing silently.
  EXPECT_EQ(link.Dial("13912345678"), TDialResult::NoDialer);
}

TEST(WmqptDialer, RefusesBadOptions) {
  // Each case breaks one option: a state of 256, an empty list, an empty list item, a non-numeric
  // delay, an unknown bus and an unknown option.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--simulate", "1,256"},
                                               {"--simulate", ""},
                                               {"--simulate", "1,,2"},
                                               {"--delay", "x"},
                                               {"--bus", "other"},
                                               {"--frobnicate"}}) {
    // The 10 s limit keeps a dialer that started serving despite a bad option from hanging the
    // test.
    const auto r = testsupport::RunProgram(WMQPT_DIALER, args, {}, 10000);
    // 64 is the usage-error exit code; args.back() names the failing case in the message.
    EXPECT_EQ(r.exitCode, 64) << args.back();
  }
}

// ------------------------------------------------------- modem back end

// A private session bus with the mocked modem service on it.
class MockedModem {
 public:
  // If the bus prints no address the constructor returns early, leaving ready_ false, so tests
  // fail on Ready() rather than talk to a bus that isn't there.
  explicit MockedModem(const testsupport::TempDir& dir, const std::string& states) {
    // --print-address=1 makes the daemon write its address to standard output, read below as the
    // first line.
    bus_ = std::make_unique<ChildProcess>(
        "dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
    if (!bus_->ReadLine(address_) || address_.empty()) return;
    log_ = dir.File("mock.log");
    // The mock loads the voice-call template with a log of every method called; the JSON parameter
    // gives the call states it steps through and a 30 ms delay between them.
    mock_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "dbusmock", "--session", "--template",
                                 std::string(WMQPT_SOURCE) + "/tests/dialer/mm_voice.py", "-l", log_, "-p",
                                 "{\"states\": \"" + states + "\", \"delay\": 30}"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address_}});
    // The service is there once it answers.
    for (int i = 0; i < 100 && !ready_; ++i) {
      const auto r =
          testsupport::RunProgram("/usr/bin/dbus-send",
                                  {"--session", "--print-reply", "--dest=org.freedesktop.ModemManager1",
                                   "/org/freedesktop/ModemManager1", "org.freedesktop.DBus.Peer.Ping"},
                                  {{"DBUS_SESSION_BUS_ADDRESS", address_}}, 5000);
      ready_ = r.exitCode == 0;
      if (!ready_) usleep(100000);
    }
  }
  bool Ready() const { return ready_; }
  const std::string& Address() const { return address_; }
  std::string Log() const { return testsupport::ReadFileBytes(log_); }

 private:
  // bus_ is declared before mock_, so it is destroyed after it and the mock never outlives its
  // bus.
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> mock_;
  std::string address_;
  std::string log_;
  bool ready_ = false;
};

// These fixed system paths decide whether the modem tests run or are skipped.
bool HaveDbusMock() {
  return std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock") &&
         std::filesystem::exists("/usr/bin/dbus-daemon") && std::filesystem::exists("/usr/bin/dbus-send");
}

TEST(WmqptDialerModem, PlacesTheCallAndMapsItsStates) {
  if (!HaveDbusMock()) GTEST_SKIP() << "python3-dbusmock and dbus-daemon are needed (scripts/deps)";
  testsupport::TempDir dir;
  // The mock's states 1,2,4,7 come out of the dialer as 1,2,3,4.
  MockedModem modem(dir, "1,2,4,7");
  ASSERT_TRUE(modem.Ready());
  const std::string socket = dir.File("KPH");
  // The default back end when the modem service is present.
  ChildProcess dialer(WMQPT_DIALER, {"--bus", "session", "--socket", socket},
                      {{"DBUS_SESSION_BUS_ADDRESS", modem.Address()}});
  ASSERT_TRUE(ReadyLine(dialer, socket, "modem"));
  TDialerLink link(socket);
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  EXPECT_EQ(Collect(link, 4), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(dialer.WaitForLine("state 4"));
  const std::string log = modem.Log();
  // The mock's log shows the call was created with the number and then started.
  EXPECT_NE(log.find("CreateCall"), std::string::npos) << log;
  EXPECT_NE(log.find("13912345678"), std::string::npos) << log;
  EXPECT_NE(log.find("Start"), std::string::npos) << log;
}

TEST(WmqptDialerModem, UnansweredCallAndBadNumber) {
  if (!HaveDbusMock()) GTEST_SKIP() << "python3-dbusmock and dbus-daemon are needed (scripts/deps)";
  testsupport::TempDir dir;
  // A call that goes from 2 straight to 7 is reported as 1, 2, then 0.
  MockedModem modem(dir, "1,2,7");  // rings out, never answered
  ASSERT_TRUE(modem.Ready());
  const std::string socket = dir.File("KPH");
  // --modem asks for the modem back end explicitly rather than by detection.
  ChildProcess dialer(WMQPT_DIALER, {"--modem", "--bus", "session", "--socket", socket},
                      {{"DBUS_SESSION_BUS_ADDRESS", modem.Address()}});
  ASSERT_TRUE(ReadyLine(dialer, socket, "modem"));
  TDialerLink link(socket);
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  EXPECT_EQ(Collect(link, 3), (std::vector<int32_t>{1, 2, 0}));
  // A number with a dash gets one report, 255, and no ringing states.
  ASSERT_EQ(link.Dial("0755-1234"), TDialResult::Delivered);
  EXPECT_EQ(Collect(link, 1), std::vector<int32_t>{255});
}

TEST(WmqptDialerModem, CancelHangsUp) {
  if (!HaveDbusMock()) GTEST_SKIP() << "python3-dbusmock and dbus-daemon are needed (scripts/deps)";
  testsupport::TempDir dir;
  // With no final state in the list the mocked call keeps ringing, so only the cancel ends it.
  MockedModem modem(dir, "1,2");  // rings until hung up
  ASSERT_TRUE(modem.Ready());
  const std::string socket = dir.File("KPH");
  ChildProcess dialer(WMQPT_DIALER, {"--modem", "--bus", "session", "--socket", socket},
                      {{"DBUS_SESSION_BUS_ADDRESS", modem.Address()}});
  ASSERT_TRUE(ReadyLine(dialer, socket, "modem"));
  TDialerLink link(socket);
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  EXPECT_EQ(Collect(link, 2), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(link.Cancel());
  EXPECT_TRUE(dialer.WaitForLine("cancel"));
  std::string log;
  // The hang-up reaches the mock after the cancel is acknowledged, so the log is polled up to 50
  // times, 100 ms apart.
  for (int i = 0; i < 50 && log.find("Hangup") == std::string::npos; ++i) {
    usleep(100000);
    log = modem.Log();
  }
  EXPECT_NE(log.find("Hangup"), std::string::npos) << log;
}

}  // namespace
