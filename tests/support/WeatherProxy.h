// A loopback TCP proxy that plays the network of a handheld between a client
// and a server: it passes bytes through, refuses connections, lets connection
// attempts go unanswered, accepts and never answers, stalls live connections,
// cuts answers after a number of bytes, closes every connection (a server that
// closes idle ones), and changes its mode at once or on a schedule.
//
// Written over plain POSIX sockets (not the classes under test); one thread
// serves every connection and the schedule. The destructor stops it and
// closes everything. Listens on a loopback address only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class WeatherProxy {
 public:
  enum class Mode {
    Pass,       // bytes flow both ways
    Refuse,     // nothing listens: a connect is refused at once
    Drop,       // connection attempts are never answered: a connect hangs
    Blackhole,  // connections are accepted, what they send is read, nothing comes back
    Stall,      // connections (live and new) stop forwarding; Pass resumes them
    Cut,        // answers flow until CutAfter bytes came from the server since the
                // mode was set on the connection, then both sides are closed
  };

  // Forwards to TargetAddr:TargetPort; listens on Addr:(a fresh port, or Port).
  WeatherProxy(std::string targetAddr, uint16_t targetPort, std::string addr = "127.0.0.1",
               uint16_t port = 0);
  ~WeatherProxy();
  WeatherProxy(const WeatherProxy&) = delete;
  WeatherProxy& operator=(const WeatherProxy&) = delete;

  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

  // Takes effect before this returns (the proxy thread has applied it).
  void SetMode(Mode mode, size_t cutAfter = 0);
  Mode GetMode() const;
  // Each step's mode is set when its delay (ms from now) has passed; a new
  // schedule replaces the old one.
  struct TStep {
    int DelayMs = 0;
    Mode To = Mode::Pass;
    size_t CutAfter = 0;
  };
  void Schedule(std::vector<TStep> steps);
  // Closes every live connection on both sides (before this returns).
  void CloseAll();

  // Connections accepted so far, and those open now.
  int Accepted() const { return accepted_.load(); }
  int Live() const { return live_.load(); }
  // Bytes passed to the server and to the client so far.
  uint64_t BytesToServer() const { return toServer_.load(); }
  uint64_t BytesToClient() const { return toClient_.load(); }
  // Of the blackholed connections that ended so far, as the proxy's side
  // counted them (TCP_INFO as it closed): segments both ways and the bytes
  // the client sent. The proxy's own closing FIN and its ACK are not in.
  uint64_t BlackholedSegments() const { return holeSegments_.load(); }
  uint64_t BlackholedBytes() const { return holeBytes_.load(); }

 private:
  struct TPair;
  struct TCommand;
  void Loop();
  // Runs Command on the proxy thread and waits for it.
  void Run(const std::function<void()>& command);
  void Apply(Mode mode, size_t cutAfter);
  void OpenListener(Mode mode);
  void AcceptOne();
  void Forward(TPair& pair, bool fromClient);
  void ClosePair(size_t index);
  void NoteBlackholed(int fd);

  std::string targetAddr_;
  uint16_t targetPort_;
  std::string addr_;
  uint16_t port_ = 0;

  int listenFd_ = -1;
  int fillerFd_ = -1;  // fills the accept queue in Drop mode
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::atomic<int> accepted_{0};
  std::atomic<int> live_{0};
  std::atomic<uint64_t> toServer_{0};
  std::atomic<uint64_t> toClient_{0};
  std::atomic<uint64_t> holeSegments_{0};
  std::atomic<uint64_t> holeBytes_{0};

  mutable std::mutex mutex_;
  Mode mode_ = Mode::Pass;  // guarded by mutex_ (written by the proxy thread)
  size_t cutAfter_ = 0;
  std::vector<std::function<void()>> commands_;  // guarded by mutex_
  uint64_t commandsQueued_ = 0;                  // guarded by mutex_
  uint64_t commandsDone_ = 0;                    // guarded by mutex_
  std::condition_variable done_;

  // Proxy thread only.
  std::vector<TPair> pairs_;
  std::vector<std::pair<int64_t, TStep>> schedule_;  // due time (ms, steady clock), step
};

}  // namespace testsupport
