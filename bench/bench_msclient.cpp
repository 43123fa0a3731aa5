// From a cold message-server client to a connected socket: a fresh TTcpClient
// with 17 candidate servers, of which 16 refuse connections and stay silent
// on the probe port and one answers the probe and accepts, against the
// yardstick of the same run, a plain TCP connect to the answering server.
//
// The cold path rebuilds the candidate list, sends the probe to all 17 and
// waits for the answer; the accepted answer must end the probe at once (the
// probe window is 5000 ms, so a probe that waits it out is more than a
// thousand times the yardstick).
//
// The peers are threads of this program on 127.0.0.101 to 127.0.0.117, all
// on one TCP port (the first free one found); the answering server is the
// last candidate.
#include "bench/BenchRatio.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/uDM.h"
#include "protocol/uMsgConst.h"
#include "zrnet/ZRTCPClient.h"

namespace {

constexpr int kCandidates = 17;

std::string Addr(int i) { return "127.0.0." + std::to_string(101 + i); }

// A socket of Type bound to Addr:Port (0: a fresh port); -1 when taken.
int BindAt(int type, const std::string& addr, uint16_t& port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// The farm: 16 bound sockets that never listen (connections are refused) and
// one server that accepts and closes every connection and answers the probe.
// Its accept queue is long, so that a client faster than the acceptor never
// finds it full (a dropped SYN costs a second).
class Farm {
 public:
  Farm() {
    for (int attempt = 0; attempt < 20 && !Start(); ++attempt) Release();
    if (tcp_.size() != kCandidates) {
      std::fprintf(stderr, "bench peers: no common free port\n");
      std::exit(1);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    prober_ = std::thread([this] { ProbeLoop(); });
  }
  ~Farm() {
    stop_ = true;
    shutdown(tcp_.back(), SHUT_RDWR);
    acceptor_.join();
    prober_.join();
    Release();
  }

  uint16_t Port() const { return port_; }
  uint16_t ProbePort() const { return probePort_; }
  const std::string& Served() const { return served_; }
  std::string AddrList() const {
    std::string list;
    for (int i = 0; i < kCandidates; ++i) {
      if (i) list += ',';
      list += Addr(i);
    }
    return list;
  }

 private:
  bool Start() {
    port_ = 0;
    for (int i = 0; i < kCandidates; ++i) {
      int fd = BindAt(SOCK_STREAM, Addr(i), port_);
      if (fd < 0) return false;
      tcp_.push_back(fd);
    }
    served_ = Addr(kCandidates - 1);
    probePort_ = 0;
    udp_ = BindAt(SOCK_DGRAM, served_, probePort_);
    return udp_ >= 0 && listen(tcp_.back(), SOMAXCONN) == 0;
  }
  void Release() {
    for (int fd : tcp_) close(fd);
    tcp_.clear();
    if (udp_ >= 0) close(udp_);
    udp_ = -1;
  }
  void AcceptLoop() {
    for (;;) {
      int c = accept4(tcp_.back(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // shut down
      close(c);
    }
  }
  void ProbeLoop() {
    std::string answer(MsgConst::ProbeReplySize, '\0');
    answer[MsgConst::ProbeReplyFlag] = 1;
    answer[MsgConst::ProbeReplyPort] = static_cast<char>(port_ & 0xFF);
    answer[MsgConst::ProbeReplyPort + 1] = static_cast<char>(port_ >> 8);
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n == 3 && std::equal(buf, buf + 3, MsgConst::ProbeRequest.begin())) {
        sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  std::vector<int> tcp_;  // the answering server's listener last
  int udp_ = -1;
  uint16_t port_ = 0;
  uint16_t probePort_ = 0;
  std::string served_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::thread prober_;
};

Farm& TheFarm() {
  static Farm farm;
  return farm;
}

void BM_PlainConnect(benchmark::State& state) {
  Farm& farm = TheFarm();
  for (auto _ : state) {
    TZRTCPClient c;
    c.Connect(farm.Served(), farm.Port());
    benchmark::DoNotOptimize(c.Handler());
  }
}
BENCHMARK(BM_PlainConnect)->UseRealTime();

void BM_ColdEnsureConnected(benchmark::State& state) {
  Farm& farm = TheFarm();
  for (auto _ : state) {
    TTcpClient c;
    c.SetAddonAddresses(farm.AddrList());
    c.SetPort(farm.Port());
    c.SetProbePort(farm.ProbePort());
    c.Open();
    bool isNew = false;
    c.EnsureConnected(isNew);
    if (c.Handler()->Current() != farm.Served()) {
      state.SkipWithError("connected to another server");
      return;
    }
  }
}
BENCHMARK(BM_ColdEnsureConnected)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.title = "Time per connection against a plain connect (same run):";
  options.yardsticksOf = bench::Against("BM_PlainConnect");
  return bench::RunWithRatios(argc, argv, options);
}
