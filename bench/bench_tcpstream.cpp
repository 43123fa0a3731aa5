// A decoder reading a large reply field by field straight from the
// connection: a 1 MiB reply over loopback read in 4-byte fields through
// TZRTCPCacheStream, beside the yardstick of the same run, a plain recv()
// loop that fills one 1 MiB buffer (goal: within 3x). The cache stream serves
// a field from its buffer without a call and receives once per refill (at
// most 4096 bytes; a refill takes what has arrived without a wait and waits
// only when nothing has, so about 256 system calls for the reply, where the
// yardstick needs a handful: on a machine whose system calls are dear they
// dominate). The plain TZRTCPStream, which receives once per field, is shown
// for contrast.
//
// The peer is a thread of this program on 127.0.0.1 (port chosen by the
// system) that answers every request byte with the 1 MiB reply.
#include "bench/BenchRatio.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zrnet/ZRTCPStream.h"

namespace {

constexpr int32_t kReply = 1 << 20;
constexpr int32_t kField = 4;

// Answers each request byte on each connection with the reply; one thread per
// connection, ended when the client closes.
class ReplyServer {
 public:
  ReplyServer() : reply_(static_cast<size_t>(kReply)) {
    for (size_t i = 0; i < reply_.size(); ++i) reply_[i] = static_cast<char>(i * 7 + 1);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("bench peer");
      std::exit(1);
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listening socket was shut down
        sessions_.emplace_back([this, c] {
          char req;
          while (recv(c, &req, 1, 0) == 1) {
            if (send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply_.size())) break;
          }
          close(c);
        });
      }
    });
  }
  ~ReplyServer() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : sessions_) t.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  const std::vector<char>& Reply() const { return reply_; }

 private:
  std::vector<char> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the acceptor thread only until it is joined
};

ReplyServer& Server() {
  static ReplyServer server;
  return server;
}

std::unique_ptr<TZRTCPClientHandler> Connect() {
  auto h = std::make_unique<TZRTCPClientHandler>();
  h->CreateHandle();
  h->Connect("127.0.0.1", Server().Port());
  return h;
}

void BM_RecvLoop(benchmark::State& state) {
  auto h = Connect();
  std::vector<char> buf(static_cast<size_t>(kReply));
  for (auto _ : state) {
    h->SendString("g");
    int32_t got = 0;
    while (got < kReply) {
      ssize_t n = recv(h->Handle(), buf.data() + got, static_cast<size_t>(kReply - got), 0);
      if (n <= 0) {
        state.SkipWithError("peer closed");
        return;
      }
      got += static_cast<int32_t>(n);
    }
    benchmark::ClobberMemory();
  }
  if (buf != Server().Reply()) state.SkipWithError("reply differs");
  state.SetBytesProcessed(state.iterations() * kReply);
}
BENCHMARK(BM_RecvLoop)->UseRealTime();

template <typename Stream>
void ReadFields(benchmark::State& state) {
  auto h = Connect();
  std::vector<char> buf(static_cast<size_t>(kReply));
  for (auto _ : state) {
    Stream s(h.get());
    WriteString(s, "g");
    for (int32_t at = 0; at < kReply; at += kField) s.ReadBuffer(buf.data() + at, kField);
    benchmark::ClobberMemory();
  }
  if (buf != Server().Reply()) state.SkipWithError("reply differs");
  state.SetBytesProcessed(state.iterations() * kReply);
  state.SetItemsProcessed(state.iterations() * (kReply / kField));
}

void BM_CacheStreamFields(benchmark::State& state) { ReadFields<TZRTCPCacheStream>(state); }
BENCHMARK(BM_CacheStreamFields)->UseRealTime();

void BM_PlainStreamFields(benchmark::State& state) { ReadFields<TZRTCPStream>(state); }
BENCHMARK(BM_PlainStreamFields)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.title = "Time per 1 MiB reply against the recv loop (same run):";
  options.yardsticksOf = bench::Against("BM_RecvLoop");
  return bench::RunWithRatios(argc, argv, options);
}
