// The link to the companion dialer: the program hands it a number to dial
// and it reports the progress of the call back.
//
// The dialer is found by its class name "KPH": it listens on a Unix stream
// socket of that name in the user's runtime folder ($XDG_RUNTIME_DIR/KPH).
// Both ends accept only a peer of their own user (SO_PEERCRED).
//
// Messages are frames of three little-endian 32-bit words - the message, a
// parameter and the byte count of the data that follows - then the data:
//   dial    kDialerCopyData, parameter kDialDataCode, data the number in
//           UTF-16LE with a terminating zero unit: (length + 1) * 2 bytes,
//           at most kMaxDialNumber characters;
//   cancel  kDialerCancel, no data;
//   state   kDialerState from the dialer, parameter the state code;
//   reply   the request's message with kDialerReplyFlag set, from the
//           dialer, once it has taken a dial or cancel request.
// A frame whose data is longer than kMaxDialerData breaks the connection.
//
// This unit is plain C++; platform/DialerLinkQt.h delivers the reports on
// the GUI thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kDialerClassName = "KPH";
inline constexpr uint32_t kDialerCopyData = 0x004A;
inline constexpr uint32_t kDialerState = 0x0D1A;
inline constexpr uint32_t kDialerCancel = 0x0D1B;
inline constexpr uint32_t kDialerReplyFlag = 0x80000000u;
inline constexpr uint32_t kDialDataCode = 81;
// The dial buffer holds 32 UTF-16 units with the terminating zero.
inline constexpr size_t kMaxDialNumber = 31;
inline constexpr uint32_t kMaxDialerData = 256;
// How long a dial or cancel request waits for the dialer's reply.
inline constexpr int kDialerTimeoutMs = 5000;

// $XDG_RUNTIME_DIR/KPH; empty when the runtime folder is not set (or not an
// absolute path).
std::string DialerSocketPath();

struct TDialerFrame {
  uint32_t Message = 0;
  uint32_t Param = 0;
  std::string Data;
  bool operator==(const TDialerFrame&) const = default;
};

std::string EncodeDialerFrame(const TDialerFrame& frame);
// The dial request's data for a number (UTF-8 in, UTF-16LE with its zero
// out); empty when the number is empty or longer than kMaxDialNumber
// UTF-16 units.
std::string DialRequestData(std::string_view numberUtf8);
// The number of a dial request's data (UTF-8); false when the data is not
// a zero-terminated UTF-16 text of 1 to kMaxDialNumber units.
bool DialRequestNumber(std::string_view data, std::string& numberUtf8);

// Splits the bytes of a connection into frames.
class TDialerFrameReader {
 public:
  void Append(std::string_view bytes);
  // The next whole frame; false when none is complete yet or the stream
  // is broken.
  bool Next(TDialerFrame& frame);
  // A frame announced more than kMaxDialerData bytes: nothing more is read.
  bool Broken() const { return broken_; }

 private:
  std::string buffer_;
  size_t pos_ = 0;
  bool broken_ = false;
};

// Accepts only a peer of the calling process's user.
bool DialerPeerIsSameUser(int fd);

// Creates the dialer's listening socket at Path (an old socket file left
// there is replaced; a path that exists as anything else is refused).
// Raises Exception with the reason.
int ListenDialerSocket(const std::string& path);

// How a dial request ended.
enum class TDialResult {
  Delivered,  // the dialer took the number
  NoDialer,   // no dialer listens (or one of another user)
  NoAnswer,   // the dialer did not reply in time, or closed the connection
  TooLong,    // the number is empty or longer than kMaxDialNumber: not sent
};

// The program's end of the link: one connection, opened by the first dial
// and kept for the state reports of the call.
//
// Threads: one thread (the GUI thread of the call window). Dial and Cancel
// block for at most TimeoutMs each.
class TDialerLink {
 public:
  explicit TDialerLink(std::string path = DialerSocketPath(), int timeoutMs = kDialerTimeoutMs);
  ~TDialerLink();
  TDialerLink(const TDialerLink&) = delete;
  TDialerLink& operator=(const TDialerLink&) = delete;

  // Connects when not connected, sends the number and waits for the reply.
  // State reports that arrive meanwhile are kept for ReadReports. A dialer
  // that does not reply in time loses the connection.
  TDialResult Dial(std::string_view numberUtf8);
  // Sends cancel and waits for the reply; false when not connected or no
  // reply came in time (the connection is then closed).
  bool Cancel();

  // The connection's descriptor for a readiness watch; -1 when none.
  int Fd() const { return fd_; }

  struct TReports {
    std::vector<int32_t> States;
    // The dialer closed the connection (or broke the framing): the link
    // has closed its end.
    bool Closed = false;
  };
  // The reports kept by Dial and what can be read without waiting.
  TReports ReadReports();

  const std::string& Path() const { return path_; }

 private:
  bool Connect();
  void Close();
  // Reads until the reply to Message arrives or the time is up.
  bool AwaitReply(uint32_t message);
  // Reads what is there (waiting up to TimeoutMs when positive); false when
  // the connection ended.
  bool Pump(int timeoutMs);
  bool SendAll(const std::string& bytes);

  std::string path_;
  int timeoutMs_;
  int fd_ = -1;
  TDialerFrameReader reader_;
  std::deque<TDialerFrame> pending_;
  bool closedPending_ = false;
};
