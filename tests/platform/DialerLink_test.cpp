// The dialer link: the frame format, the dial request's data, and the
// program's end against a scripted dialer on a socket in a temporary folder.
#include "platform/DialerLink.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// Frame a carries a dial request for "0755-1" and frame b an empty state frame with Param 255.
TEST(DialerFrame, EncodesAndSplitsAnyWay) {
  const TDialerFrame a{kDialerCopyData, kDialDataCode, DialRequestData("0755-1")};
  const TDialerFrame b{kDialerState, 255, {}};
  const std::string bytes = EncodeDialerFrame(a) + EncodeDialerFrame(b);
  // The third little-endian word, 0x0E, is the data length: six characters and a terminator, two
  // bytes each, make 14.
  EXPECT_EQ(bytes.substr(0, 12), std::string("\x4A\0\0\0\x51\0\0\0\x0E\0\0\0", 12));
  // Every split point of the two frames gives the same frames.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    // Cut runs from 0 to the whole length, and the reader keeps partial bytes between Appends. A
    // frame split in its header or its data therefore comes out only after the second Append, and
    // nothing may be lost or duplicated.
    TDialerFrameReader reader;
    std::vector<TDialerFrame> got;
    TDialerFrame f;
    reader.Append(std::string_view(bytes).substr(0, cut));
    while (reader.Next(f)) got.push_back(f);
    reader.Append(std::string_view(bytes).substr(cut));
    while (reader.Next(f)) got.push_back(f);
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
  }
}

// Data one byte over kMaxDialerData makes Next return false and the reader Broken. The valid frame
// appended after it is not returned either.
TEST(DialerFrame, OversizedDataBreaksTheStream) {
  TDialerFrameReader reader;
  TDialerFrame big{kDialerState, 1, std::string(kMaxDialerData + 1, 'x')};
  reader.Append(EncodeDialerFrame(big));
  reader.Append(EncodeDialerFrame({kDialerState, 2, {}}));
  TDialerFrame f;
  EXPECT_FALSE(reader.Next(f));
  EXPECT_TRUE(reader.Broken());
}

TEST(DialRequest, DataAndLimits) {
  // Each character becomes a two-byte unit, low byte first, and a zero unit ends the string: "12"
  // gives '1',0,'2',0,0,0.
  EXPECT_EQ(DialRequestData("12"), std::string("1\0"
                                               "2\0\0\0",
                                               6));
  // 31 digits plus the terminator fill 32 units, 64 bytes. A 32nd digit leaves no room for the
  // terminator, so the result is empty, the same as for an empty number.
  EXPECT_EQ(DialRequestData(std::string(31, '9')).size(), 64u);  // the whole 32-unit buffer
  EXPECT_EQ(DialRequestData(std::string(32, '9')), "");
  EXPECT_EQ(DialRequestData(""), "");
  // Units, not bytes: 31 Chinese characters still fit.
  std::string wide;
  for (int i = 0; i < 31; ++i) wide += "号";
  EXPECT_EQ(DialRequestData(wide).size(), 64u);

  std::string number;
  ASSERT_TRUE(DialRequestNumber(DialRequestData("17951075512345678"), number));
  EXPECT_EQ(number, "17951075512345678");
  // Each rejected input fails one of these shapes: no zero unit at the end, a zero unit before the
  // end, an odd byte count (3), or 68 bytes, more than the 64-byte buffer.
  const std::string bad[] = {std::string("1\0", 2),
                             std::string("1\0"
                                         "2\0",
                                         4),
                             std::string("1\0\0\0"
                                         "2\0\0\0",
                                         8),
                             std::string("1\0\0", 3), std::string(66, '\1') + std::string(2, '\0')};
  for (const std::string& data : bad) EXPECT_FALSE(DialRequestNumber(data, number)) << data.size();
}

// A dialer in a thread: accepts one connection and runs Script on it.
class ScriptedDialer {
 public:
  using Script = std::function<void(int fd, TDialerFrameReader& in)>;

  // The listening socket exists once the constructor returns, so a link made right after can
  // connect. The thread waits up to 5 s for a single connection; without one, the script never
  // runs.
  ScriptedDialer(const std::string& path, Script script) : listen_(ListenDialerSocket(path)) {
    thread_ = std::thread([this, script] {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      TDialerFrameReader in;
      script(fd, in);
      ::close(fd);
    });
  }
  // join waits for the script to finish, so values it wrote by reference can be read once the
  // dialer's scope closes.
  ~ScriptedDialer() {
    thread_.join();
    ::close(listen_);
  }

  // Reads until a whole frame is there (or 5 s pass).
  static bool ReadFrame(int fd, TDialerFrameReader& in, TDialerFrame& frame) {
    for (;;) {
      // Next is tried before any recv, so a frame already buffered by an earlier read comes back
      // without waiting on the socket.
      if (in.Next(frame)) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the peer closed and a negative value an error; either way no frame will come.
      if (n <= 0) return false;
      in.Append(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  static void Send(int fd, const TDialerFrame& frame) {
    const std::string bytes = EncodeDialerFrame(frame);
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, and the
    // assert reports that.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int listen_;
  std::thread thread_;
};

// Reads reports until Count states or a close arrived (or 5 s passed).
TDialerLink::TReports Collect(TDialerLink& link, size_t count) {
  // Each ReadReports call may return only some of the states, so they are gathered across calls
  // until count states, Closed or the 5 s deadline.
  TDialerLink::TReports all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (all.States.size() < count && !all.Closed && std::chrono::steady_clock::now() < deadline) {
    // Poll only while the link holds a socket; after Fd turns −1 the loop keeps calling
    // ReadReports until Closed or the deadline.
    if (link.Fd() >= 0) {
      pollfd p{link.Fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    const TDialerLink::TReports r = link.ReadReports();
    all.States.insert(all.States.end(), r.States.begin(), r.States.end());
    all.Closed = all.Closed || r.Closed;
  }
  return all;
}

// No socket at the path, and an empty path, both give NoDialer without waiting; Cancel with no
// connection returns false.
TEST(DialerLink, NoDialerListening) {
  testsupport::TempDir dir;
  TDialerLink nobody(dir.File("KPH"), 200);
  EXPECT_EQ(nobody.Dial("13912345678"), TDialResult::NoDialer);
  TDialerLink noPath("", 200);
  EXPECT_EQ(noPath.Dial("13912345678"), TDialResult::NoDialer);
  EXPECT_FALSE(nobody.Cancel());
}

TEST(DialerLink, DeliversTheNumberAndCollectsReports) {
  testsupport::TempDir dir;
  std::string received;
  uint32_t code = 0;
  bool cancelled = false;
  {
    ScriptedDialer dialer(dir.File("KPH"), [&](int fd, TDialerFrameReader& in) {
      TDialerFrame f;
      if (!ScriptedDialer::ReadFrame(fd, in, f)) return;
      code = f.Param;
      DialRequestNumber(f.Data, received);
      // A report before the reply is kept for the reports, not lost.
      ScriptedDialer::Send(fd, {kDialerState, 1, {}});
      // The request's message with kDialerReplyFlag added acknowledges the dial, and Dial returns
      // Delivered after it. State 1, sent earlier, must still appear in the reports.
      ScriptedDialer::Send(fd, {kDialerCopyData | kDialerReplyFlag, 1, {}});
      ScriptedDialer::Send(fd, {kDialerState, 2, {}});
      ScriptedDialer::Send(fd, {kDialerState, 3, {}});
      // The script then waits for the client's cancel frame and acknowledges it; link.Cancel() is
      // expected to return true after that acknowledgement.
      if (ScriptedDialer::ReadFrame(fd, in, f) && f.Message == kDialerCancel) {
        cancelled = true;
        ScriptedDialer::Send(fd, {kDialerCancel | kDialerReplyFlag, 1, {}});
      }
    });
    TDialerLink link(dir.File("KPH"), 2000);
    ASSERT_EQ(link.Dial("17951075512345678"), TDialResult::Delivered);
    const TDialerLink::TReports reports = Collect(link, 3);
    EXPECT_EQ(reports.States, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_FALSE(reports.Closed);
    EXPECT_TRUE(link.Cancel());
  }
  // These are read after the dialer's scope has closed, when its thread has joined.
  EXPECT_EQ(received, "17951075512345678");
  EXPECT_EQ(code, kDialDataCode);
  EXPECT_TRUE(cancelled);
}

// Dial refuses the 32-digit number without it reaching the dialer. The scripted dialer accepts a
// single connection, and the frame it reads must come from the second link.
TEST(DialerLink, TooLongIsNeverSent) {
  testsupport::TempDir dir;
  bool gotAnything = true;
  {
    ScriptedDialer dialer(dir.File("KPH"), [&](int fd, TDialerFrameReader& in) {
      TDialerFrame f;
      gotAnything = ScriptedDialer::ReadFrame(fd, in, f);
    });
    TDialerLink link(dir.File("KPH"), 500);
    EXPECT_EQ(link.Dial(std::string(32, '1')), TDialResult::TooLong);
    // The connection the scripted dialer waits for: one dial that fits,
    // sent from a second link, ends its wait.
    TDialerLink other(dir.File("KPH"), 200);
    other.Dial("12345");
  }
  EXPECT_TRUE(gotAnything);  // the frame of the second link, the long one never came
}

TEST(DialerLink, SilentDialerIsNoAnswer) {
  testsupport::TempDir dir;
  // The script reads the request but never replies. Its recv then blocks until the link's socket
  // closes, which lets the thread end and be joined.
  ScriptedDialer dialer(dir.File("KPH"), [&](int fd, TDialerFrameReader& in) {
    TDialerFrame f;
    ScriptedDialer::ReadFrame(fd, in, f);
    // Hold the connection without a reply until the client gives up.
    char b;
    ::recv(fd, &b, 1, 0);
  });
  TDialerLink link(dir.File("KPH"), 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.Dial("13912345678"), TDialResult::NoAnswer);
  // NoAnswer must come well under 3 s, and Fd −1 shows the link dropped the connection after
  // giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(link.Fd(), -1);  // a late reply cannot be taken for the next request's
}

TEST(DialerLink, DialerClosingMidCallIsReported) {
  testsupport::TempDir dir;
  // After the reply and one state the script returns, and the thread closes its end of the
  // connection.
  ScriptedDialer dialer(dir.File("KPH"), [&](int fd, TDialerFrameReader& in) {
    TDialerFrame f;
    if (!ScriptedDialer::ReadFrame(fd, in, f)) return;
    ScriptedDialer::Send(fd, {kDialerCopyData | kDialerReplyFlag, 1, {}});
    ScriptedDialer::Send(fd, {kDialerState, 1, {}});
  });
  TDialerLink link(dir.File("KPH"), 2000);
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  // Asking for 99 states means only Closed or the deadline ends Collect. The result must hold the
  // single state sent, Closed, and Fd −1.
  const TDialerLink::TReports reports = Collect(link, 99);
  EXPECT_EQ(reports.States, std::vector<int32_t>{1});
  EXPECT_TRUE(reports.Closed);
  EXPECT_EQ(link.Fd(), -1);
}

TEST(DialerLink, GarbageFromTheDialerClosesTheLink) {
  testsupport::TempDir dir;
  // After the reply the dialer sends 64 0xFF bytes and then blocks in recv, holding the connection
  // open. The Closed that Collect reports therefore comes from the link's reading of the bytes,
  // not from the peer closing.
  ScriptedDialer dialer(dir.File("KPH"), [&](int fd, TDialerFrameReader& in) {
    TDialerFrame f;
    if (!ScriptedDialer::ReadFrame(fd, in, f)) return;
    ScriptedDialer::Send(fd, {kDialerCopyData | kDialerReplyFlag, 1, {}});
    const std::string garbage(64, '\xFF');
    ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    char b;
    ::recv(fd, &b, 1, 0);
  });
  TDialerLink link(dir.File("KPH"), 2000);
  ASSERT_EQ(link.Dial("13912345678"), TDialResult::Delivered);
  EXPECT_TRUE(Collect(link, 99).Closed);
}

// The socket path is XDG_RUNTIME_DIR plus "/KPH" when that value is absolute, and empty when it is
// relative. The variable is put back afterwards because the environment is shared by every test in
// the process.
TEST(DialerSocket, PathFromTheRuntimeFolder) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(DialerSocketPath(), "/run/user/1000/KPH");
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(DialerSocketPath(), "");
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A regular file at the path makes ListenDialerSocket throw Exception, and the file keeps its
// content.
TEST(DialerSocket, ListenRefusesAPathThatIsNoSocket) {
  testsupport::TempDir dir;
  testsupport::WriteFileBytes(dir.File("KPH"), "keep me");
  EXPECT_THROW(ListenDialerSocket(dir.File("KPH")), Exception);
  EXPECT_EQ(testsupport::ReadFileBytes(dir.File("KPH")), "keep me");
}

}  // namespace
