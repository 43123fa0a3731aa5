// Load generator for the local exchange: many concurrent clients on
// loopback, each logged in on its own connection, polling the newest page of
// a board every few seconds and paging older pages in between, while a few
// publishers add offers. Reports the exchanges per second the server
// sustained and the latency percentiles, beside a yardstick measured in the
// same run (a plain loopback echo of a request-sized message: back to back
// after the load, and once every 10 ms during it, which shows what the
// machine's scheduling does to a trivial round trip woken as the clients
// are), and checks
// afterwards that every accepted offer is on its board exactly once and no
// refused one is.
//
// The exchange runs in this process over the demo data (in memory) on
// 127.0.0.200 and 127.0.0.201, free ports; clients are spread over both.
//
// With --silent N the load runs twice, first alone, then while N
// connections that never send a byte are held open (each one the server
// closes is opened again within 100 ms, as an attacker would), and the
// report sets the two side by side: exchanges per second and p99.
//
// With --login-flood N it measures logins instead: --logins M new clients
// (200), one every --login-spread-ms / M, each probing, connecting and
// logging in on a connection of its own as the program does (the probe
// window is the program's), first alone, then while N silent connections
// are held from the clients' own address (127.0.0.1, as behind one carrier
// gateway). Goal: every client served, the median login within 2x of the
// run alone. The process's open-file limit is raised to its hard limit.
//
//   bench_exchange [--seconds N] [--clients N] [--poll-ms N] [--page-ms N]
//                  [--publishers N] [--publish-ms N] [--silent N]
//                  [--max-connections N] [--first-request-ms N]
//                  [--login-flood N] [--logins M] [--login-spread-ms N]
//                  [--max-per-peer N]
//
// Exit status 1 when an offer was lost or duplicated, or exchanges failed;
// with --login-flood, when a client was not served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/uDM.h"
#include "exchange/ExchangeSeed.h"
#include "exchange/ExchangeServer.h"
#include "exchange/ExchangeStore.h"
#include "protocol/uMsgList.h"
#include "protocol/uMsgPack.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
  int seconds = 20;
  int clients = 200;
  int pollMs = 5000;
  int pageMs = 100;
  int publishers = 4;
  int publishMs = 100;
  int silent = 0;
  int maxConnections = 0;  // 0: the server's default
  int firstRequestMs = 0;  // 0: the server's default
  int maxPerPeer = 0;      // 0: no cap (the server's default)
  int loginFlood = 0;      // silent connections beside the logins (0: the paced load instead)
  int logins = 200;
  int loginSpreadMs = 2000;
};

const std::vector<std::string> kFarm = {"127.0.0.200", "127.0.0.201"};
constexpr int32_t kPublishCity = 40192;  // the publishers' board (also polled)

int64_t Micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Latencies in microseconds, gathered per thread and merged at the end.
struct TLatencies {
  std::vector<int64_t> us;
  void Add(Clock::time_point start) { us.push_back(Micros(Clock::now() - start)); }
};

double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return static_cast<double>(v[i]) / 1000.0;
}

std::unique_ptr<TTcpClient> NewClient(const std::string& addr, const TExchangeServer& server) {
  auto c = std::make_unique<TTcpClient>();
  c->SetAddonAddresses(addr);
  c->SetPort(server.Port());
  c->SetProbePort(server.ProbePort());
  c->Open();
  return c;
}

bool Login(TTcpClient& c, const std::string& user, const std::string& password) {
  TMPLogin03Request r;
  r.UserName = user;
  r.Password = password;
  r.Terminal = "bench";
  TMPLogin03Response resp;
  c.Exchange(r, resp);
  return resp.Result == 0;
}

// The keys of a list response's items, newest first.
std::vector<int64_t> Keys(const TMPListResponse& r) {
  std::vector<int64_t> keys;
  if (r.ListData.empty()) return keys;
  TMsgList list;
  list.LoadFromString(r.ListData);
  for (int i = 0; i < list.Count(); ++i) keys.push_back(list.Items(i)->GetKey());
  return keys;
}

// One board reader: polls the newest page every PollMs and pages older
// pages in between, PageMs apart (from the oldest end it starts again below
// the newest page), until the deadline.
void Reader(int index, const TExchangeServer& server, int32_t city, const TOptions& o,
            Clock::time_point deadline, TLatencies& lat, std::atomic<int64_t>& errors) {
  auto c = NewClient(kFarm[index % kFarm.size()], server);
  try {
    if (!Login(*c, "viewer", "view123")) {
      ++errors;
      return;
    }
  } catch (const std::exception&) {
    ++errors;
    return;
  }
  int32_t known = 0;
  int64_t newestKey = 0;
  int32_t nextOlder = 0;  // position of the next older page's newest message
  // Spread the clients' polls over the poll interval.
  Clock::time_point nextPoll =
      Clock::now() + std::chrono::milliseconds(o.pollMs * index / std::max(1, o.clients));
  bool first = true;
  while (Clock::now() < deadline) {
    try {
      if (first || Clock::now() >= nextPoll) {
        first = false;
        nextPoll += std::chrono::milliseconds(o.pollMs);
        TMPGetNew02Request r;
        r.Kind = 1;
        r.Region = city;
        r.KnownTotal = known;
        r.NewestKey = newestKey;
        TMPGetNew02Response resp;
        const auto start = Clock::now();
        c->Exchange(r, resp);
        lat.Add(start);
        const std::vector<int64_t> keys = Keys(resp);
        if (resp.Reset || known == 0) nextOlder = resp.Total - static_cast<int32_t>(keys.size());
        if (!keys.empty()) newestKey = keys.front();
        known = resp.Total;
      } else if (nextOlder >= 1) {
        TMPGetOld02Request r;
        r.Kind = 1;
        r.Region = city;
        r.Start = nextOlder;
        r.Count = 10;
        TMPGetOld02Response resp;
        const auto start = Clock::now();
        c->Exchange(r, resp);
        lat.Add(start);
        nextOlder -= 10;
        // At the oldest end: page down again from below the newest page.
        if (nextOlder < 1) nextOlder = known - 20;
      }
    } catch (const std::exception&) {
      ++errors;
      known = 0;
      newestKey = 0;
      try {
        Login(*c, "viewer", "view123");
      } catch (const std::exception&) {
      }
    }
    const auto wake =
        std::min(Clock::now() + std::chrono::milliseconds(o.pageMs), std::min(nextPoll, deadline));
    std::this_thread::sleep_until(nextOlder >= 1 ? wake : std::min(nextPoll, deadline));
  }
}

struct TPublished {
  std::vector<std::string> accepted;  // contents
  std::vector<std::string> refused;
  int unknown = 0;  // the exchange failed: the offer may or may not be stored
  int loginsFailed = 0;
};

void Publisher(int index, const TExchangeServer& server, const TOptions& o, Clock::time_point deadline,
               TLatencies& lat, TPublished& out) {
  auto c = NewClient(kFarm[index % kFarm.size()], server);
  const std::string name = "bench-pub-" + std::to_string(index);
  try {
    if (!Login(*c, name, "bench")) throw Exception("login refused");
  } catch (const std::exception&) {
    ++out.loginsFailed;
    return;
  }
  // Numbered on from an earlier run's offers: every content is new.
  const int first = static_cast<int>(out.accepted.size() + out.refused.size()) + out.unknown;
  for (int i = first; Clock::now() < deadline; ++i) {
    TMPUpload01Request r;
    r.Category = i % 2 ? mcFreight : mcVehicle;
    r.CityFrom = r.CityPut = r.UserRegion = kPublishCity;
    r.CityTo = 40443;
    r.Content = "bench offer " + std::to_string(index) + "-" + std::to_string(i) + " (WM)";
    r.Tel = "13800000000";
    r.UserName = name;
    TMPUpload01Response resp;
    try {
      const auto start = Clock::now();
      c->Exchange(r, resp);
      lat.Add(start);
      (resp.Result > 0 ? out.accepted : out.refused).push_back(r.Content);
    } catch (const std::exception&) {
      ++out.unknown;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.publishMs));
  }
}

// Every content on a board, read through the protocol in older pages.
std::vector<std::string> BoardContents(const TExchangeServer& server, int32_t city) {
  auto c = NewClient(kFarm[0], server);
  Login(*c, "viewer", "view123");
  TMPGetNew02Request n;
  n.Kind = 1;
  n.Region = city;
  TMPGetNew02Response top;
  c->Exchange(n, top);
  std::vector<std::string> all;
  for (int32_t start = top.Total; start >= 1; start -= 50) {
    TMPGetOld02Request r;
    r.Kind = 1;
    r.Region = city;
    r.Start = start;
    r.Count = 50;
    TMPGetOld02Response resp;
    c->Exchange(r, resp);
    if (resp.ListData.empty()) continue;
    TMsgList list;
    list.LoadFromString(resp.ListData);
    for (int i = 0; i < list.Count(); ++i) all.push_back(list.Items(i)->GetContent());
  }
  return all;
}

// The yardstick: round trips of a request-sized message to a plain echo
// thread on loopback, one connection: Count round trips back to back, or,
// with a gap, one every GapMs until Until (beside the load, sleeping between
// round trips as the clients do).
std::vector<int64_t> EchoRoundTrips(int count, int gapMs = 0, Clock::time_point until = {}) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, kFarm[0].c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), len);
  listen(lfd, 1);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread echo([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[256];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char msg[24] = {'>', 0x21, 0x02};
  std::vector<int64_t> us;
  for (int i = 0; gapMs > 0 ? Clock::now() < until : i < count; ++i) {
    if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    const auto start = Clock::now();
    send(fd, msg, sizeof msg, MSG_NOSIGNAL);
    size_t got = 0;
    char buf[64];
    while (got < sizeof msg) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    us.push_back(Micros(Clock::now() - start));
  }
  close(fd);
  echo.join();
  close(lfd);
  return us;
}

// Holds Count connections that never send anything, spread over the farm
// (from the loopback address From when given); every 100 ms the ones the
// server closed are opened again.
class TSilentHolder {
 public:
  TSilentHolder(const TExchangeServer& server, int count, std::string from = {})
      : server_(server), from_(std::move(from)), fds_(static_cast<size_t>(count), -1) {
    for (size_t i = 0; i < fds_.size(); ++i) fds_[i] = Open(i);
    thread_ = std::thread([this] { Hold(); });
  }
  ~TSilentHolder() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int64_t Reopened() const { return reopened_; }
  int Held() const { return held_; }

 private:
  int Open(size_t i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!from_.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from_.c_str(), &local.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_.Port());
    inet_pton(AF_INET, kFarm[i % kFarm.size()].c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void Hold() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      poll(p.data(), p.size(), 0);
      int held = 0;
      for (size_t i = 0; i < fds_.size() && !stop_; ++i) {
        if (fds_[i] >= 0 && p[i].revents == 0) {
          ++held;
          continue;
        }
        if (fds_[i] >= 0) close(fds_[i]);
        fds_[i] = Open(i);
        ++reopened_;
      }
      held_ = held;
    }
  }

  const TExchangeServer& server_;
  const std::string from_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> reopened_{0};
  std::atomic<int> held_{0};
  std::thread thread_;
};

// A number of /proc/self/status: "Threads:", or "VmRSS:" in kB.
long ProcStatus(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0) value = std::atol(line + std::strlen(key));
  std::fclose(f);
  return value;
}

struct TLoadResult {
  size_t exchanges = 0;
  double rate = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
  double echoP50 = 0, echoP99 = 0;  // the echo beside the load
  int64_t errors = 0;
  long threads = 0, rssKb = 0;  // of this process, near the end of the load
};

// One run of the paced load: the readers and the publishers for O.seconds.
TLoadResult RunLoad(const TExchangeServer& server, const TOptions& o, const std::vector<int32_t>& cities,
                    std::vector<TPublished>& published) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.seconds);
  std::vector<TLatencies> lat(static_cast<size_t>(o.clients + o.publishers));
  std::atomic<int64_t> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    const int32_t city = i % 4 == 0 ? kPublishCity : cities[static_cast<size_t>(i) % cities.size()];
    threads.emplace_back(Reader, i, std::cref(server), city, std::cref(o), deadline, std::ref(lat[i]),
                         std::ref(errors));
  }
  for (int p = 0; p < o.publishers; ++p)
    threads.emplace_back(Publisher, p, std::cref(server), std::cref(o), deadline,
                         std::ref(lat[static_cast<size_t>(o.clients + p)]), std::ref(published[p]));
  // The echo beside the load, a round trip every 10 ms.
  std::vector<int64_t> echo;
  std::thread echoThread([&] { echo = EchoRoundTrips(0, 10, deadline); });
  TLoadResult r;
  std::this_thread::sleep_until(deadline - std::chrono::milliseconds(500));
  r.threads = ProcStatus("Threads:");
  r.rssKb = ProcStatus("VmRSS:");
  for (auto& t : threads) t.join();
  echoThread.join();
  r.echoP50 = Percentile(echo, 0.50);
  r.echoP99 = Percentile(echo, 0.99);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.us.begin(), l.us.end());
  r.exchanges = all.size();
  r.rate = static_cast<double>(all.size()) / elapsed;
  r.p50 = Percentile(all, 0.50);
  r.p90 = Percentile(all, 0.90);
  r.p99 = Percentile(all, 0.99);
  r.max = all.empty() ? 0 : static_cast<double>(*std::max_element(all.begin(), all.end())) / 1000.0;
  r.errors = errors;
  return r;
}

void PrintLoad(const char* title, const TLoadResult& r, double seconds) {
  std::printf("%s: %zu exchanges in %.1f s = %.0f per second, %lld client errors\n", title, r.exchanges,
              seconds, r.rate, static_cast<long long>(r.errors));
  std::printf("  latency: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms; process: %ld threads, %ld MB\n",
              r.p50, r.p90, r.p99, r.max, r.threads, r.rssKb / 1024);
}

// New clients logging in, one every SpreadMs / Count: each probes the farm,
// connects and logs in on a connection of its own, then leaves.
struct TLoginRun {
  int served = 0;
  int failed = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // ms, of the logins served
};

TLoginRun RunLogins(const TExchangeServer& server, int count, int spreadMs) {
  std::vector<int64_t> us(static_cast<size_t>(count), -1);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int64_t>(spreadMs) * i / count));
      const auto t0 = Clock::now();
      try {
        // Both members are candidates, as the program's server list makes
        // them, so the client probes before it connects.
        const size_t first = static_cast<size_t>(i) % kFarm.size();
        auto c = NewClient(kFarm[first] + "," + kFarm[1 - first], server);
        if (Login(*c, "viewer", "view123")) us[static_cast<size_t>(i)] = Micros(Clock::now() - t0);
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  TLoginRun r;
  std::vector<int64_t> served;
  for (int64_t u : us) {
    if (u >= 0)
      served.push_back(u);
    else
      ++r.failed;
  }
  r.served = static_cast<int>(served.size());
  r.p50 = Percentile(served, 0.50);
  r.p90 = Percentile(served, 0.90);
  r.p99 = Percentile(served, 0.99);
  r.max = served.empty() ? 0 : static_cast<double>(*std::max_element(served.begin(), served.end())) / 1000.0;
  return r;
}

void PrintLogins(const char* title, const TLoginRun& r, int count) {
  std::printf("%s: %d of %d served; login p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", title,
              r.served, count, r.p50, r.p90, r.p99, r.max);
}

// The logins of new clients alone, then beside a flood of silent connections
// from the clients' own address. Returns the exit status.
int LoginFlood(TExchangeServer& server, const TOptions& o) {
  std::printf(
      "bench_exchange --login-flood: %d new clients log in over %d ms (probe, connect, login), first alone, "
      "then beside %d silent connections from their own address 127.0.0.1; max-connections %d, "
      "max-per-peer %d\n",
      o.logins, o.loginSpreadMs, o.loginFlood, o.maxConnections > 0 ? o.maxConnections : 1024, o.maxPerPeer);
  std::fflush(stdout);
  const TLoginRun alone = RunLogins(server, o.logins, o.loginSpreadMs);
  PrintLogins("alone", alone, o.logins);
  std::fflush(stdout);

  const TExchangeServer::TStats before = server.Stats();
  TLoginRun flooded;
  int64_t reopened = 0;
  int held = 0;
  {
    TSilentHolder holder(server, o.loginFlood, "127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all of them open
    flooded = RunLogins(server, o.logins, o.loginSpreadMs);
    held = holder.Held();
    reopened = holder.Reopened();
  }
  const TExchangeServer::TStats after = server.Stats();
  PrintLogins("beside the flood", flooded, o.logins);
  std::printf(
      "  silent: %d asked, %d open at the end, %lld opened again after the server closed them; server: %llu "
      "accepted, %llu shed, %llu over the limit, %llu over the cap per peer, %llu timed out\n",
      o.loginFlood, held, static_cast<long long>(reopened),
      static_cast<unsigned long long>(after.Accepted - before.Accepted),
      static_cast<unsigned long long>(after.Shed - before.Shed),
      static_cast<unsigned long long>(after.OverLimit - before.OverLimit),
      static_cast<unsigned long long>(after.PeerLimited - before.PeerLimited),
      static_cast<unsigned long long>(after.TimedOut - before.TimedOut));
  const double ratio = alone.p50 > 0 ? flooded.p50 / alone.p50 : 0.0;
  const bool met = flooded.served == o.logins && alone.served == o.logins && ratio <= 2.0;
  std::printf("flood / alone: login p50 %.2fx, p99 %.2fx (goal: %d of %d served, p50 within 2x): %s\n", ratio,
              alone.p99 > 0 ? flooded.p99 / alone.p99 : 0.0, o.logins, o.logins, met ? "met" : "missed");
  return flooded.served == o.logins && alone.served == o.logins ? 0 : 1;
}

// Many connections at once: the open-file limit up to its hard limit.
void RaiseFileLimit(int wanted) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return;
  if (l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
    getrlimit(RLIMIT_NOFILE, &l);
  }
  if (l.rlim_cur < static_cast<rlim_t>(wanted))
    std::fprintf(stderr, "bench_exchange: only %llu files may be open, %d wanted: expect failed connections\n",
                 static_cast<unsigned long long>(l.rlim_cur), wanted);
}

int Arg(int& i, int argc, char** argv) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a value\n", argv[i]);
    std::exit(2);
  }
  return std::atoi(argv[++i]);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds")
      o.seconds = Arg(i, argc, argv);
    else if (a == "--clients")
      o.clients = Arg(i, argc, argv);
    else if (a == "--poll-ms")
      o.pollMs = Arg(i, argc, argv);
    else if (a == "--page-ms")
      o.pageMs = Arg(i, argc, argv);
    else if (a == "--publishers")
      o.publishers = Arg(i, argc, argv);
    else if (a == "--publish-ms")
      o.publishMs = Arg(i, argc, argv);
    else if (a == "--silent")
      o.silent = Arg(i, argc, argv);
    else if (a == "--max-connections")
      o.maxConnections = Arg(i, argc, argv);
    else if (a == "--first-request-ms")
      o.firstRequestMs = Arg(i, argc, argv);
    else if (a == "--max-per-peer")
      o.maxPerPeer = Arg(i, argc, argv);
    else if (a == "--login-flood")
      o.loginFlood = Arg(i, argc, argv);
    else if (a == "--logins")
      o.logins = Arg(i, argc, argv);
    else if (a == "--login-spread-ms")
      o.loginSpreadMs = Arg(i, argc, argv);
    else {
      std::fprintf(stderr,
                   "usage: bench_exchange [--seconds N] [--clients N] [--poll-ms N] [--page-ms N] "
                   "[--publishers N] [--publish-ms N] [--silent N] [--max-connections N] "
                   "[--first-request-ms N] [--login-flood N] [--logins M] [--login-spread-ms N] "
                   "[--max-per-peer N]\n");
      return 2;
    }
  }
  // Both ends of every connection live in this process.
  RaiseFileLimit(2 * (std::max(o.silent, o.loginFlood) + o.clients + o.logins + o.publishers) + 2200);

  TExchangeStoreOptions so;
  so.seed = "demo";
  so.farmAddresses = kFarm;
  TExchangeStore store(so);
  for (int p = 0; p < o.publishers; ++p) {
    TExchangeUser u;
    u.name = "bench-pub-" + std::to_string(p);
    u.password = "bench";
    u.userType = 2;
    u.userScope = 11;
    u.region = kPublishCity;
    u.publishRight = 0;
    u.publishInterval = 0;
    store.AddUser(u);
  }
  TExchangeServerOptions xo;
  xo.Addresses = kFarm;
  xo.Port = xo.ProbePort = xo.ReportPort = 0;
  if (o.maxConnections > 0) xo.MaxConnections = o.maxConnections;
  if (o.firstRequestMs > 0) xo.FirstRequestTimeoutMs = o.firstRequestMs;
  xo.MaxPerPeer = o.maxPerPeer;
  std::atomic<int64_t> logLines{0};
  xo.Log = [&](std::string_view) { ++logLines; };
  TExchangeServer server(store, xo);
  server.Start();
  if (o.loginFlood > 0) {
    const int status = LoginFlood(server, o);
    server.Stop();
    return status;
  }

  // Readers spread over the busiest boards of the demo data.
  std::vector<const TExchangeCity*> byWeight;
  for (const TExchangeCity& c : ExchangeCities()) byWeight.push_back(&c);
  std::sort(byWeight.begin(), byWeight.end(), [](auto* a, auto* b) { return a->weight > b->weight; });
  byWeight.resize(std::min<size_t>(byWeight.size(), 8));
  std::vector<int32_t> cities;
  for (const TExchangeCity* c : byWeight) cities.push_back(c->code);
  const int32_t initialTotal = store.BoardTotal(kPublishCity, 1);

  std::printf(
      "bench_exchange: %d clients on %s and %s, %d s; newest page every %d ms, older pages %d ms apart; "
      "%d publishers every %d ms\n",
      o.clients, kFarm[0].c_str(), kFarm[1].c_str(), o.seconds, o.pollMs, o.pageMs, o.publishers,
      o.publishMs);
  std::fflush(stdout);

  std::vector<TPublished> published(static_cast<size_t>(o.publishers));
  const auto start = Clock::now();
  TLoadResult plain = RunLoad(server, o, cities, published);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const TExchangeServer::TStats stats = server.Stats();
  const double rate = plain.rate, p50 = plain.p50, p90 = plain.p90, p99 = plain.p99, max = plain.max;
  int64_t errorCount = plain.errors;

  TLoadResult held;
  int64_t reopened = 0;
  int heldNow = 0;
  TExchangeServer::TStats heldStats;
  if (o.silent > 0) {
    const TExchangeServer::TStats before = server.Stats();
    TSilentHolder holder(server, o.silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all of them open
    held = RunLoad(server, o, cities, published);
    heldNow = holder.Held();
    reopened = holder.Reopened();
    heldStats = server.Stats();
    heldStats.Accepted -= before.Accepted;
    heldStats.OverLimit -= before.OverLimit;
    heldStats.TimedOut -= before.TimedOut;
    heldStats.Shed -= before.Shed;
    errorCount += held.errors;
  }

  std::vector<int64_t> echo = EchoRoundTrips(2000);
  const double e50 = Percentile(echo, 0.50), e99 = Percentile(echo, 0.99);

  // Every accepted offer exactly once, no refused one, nothing else new.
  std::map<std::string, int> seen;
  const std::vector<std::string> board = BoardContents(server, kPublishCity);
  for (const std::string& c : board) ++seen[c];
  size_t accepted = 0, refused = 0, unknown = 0, lost = 0, duplicated = 0, ghosts = 0;
  for (const TPublished& p : published) {
    errorCount += p.loginsFailed;
    accepted += p.accepted.size();
    refused += p.refused.size();
    unknown += static_cast<size_t>(p.unknown);
    for (const std::string& c : p.accepted) {
      const int n = seen.count(c) ? seen[c] : 0;
      lost += n == 0;
      duplicated += n > 1;
    }
    for (const std::string& c : p.refused) ghosts += seen.count(c) ? 1 : 0;
  }
  const int64_t grown = static_cast<int64_t>(board.size()) - initialTotal;
  const bool boardOk =
      lost == 0 && duplicated == 0 && ghosts == 0 && unknown == 0 && grown == static_cast<int64_t>(accepted);

  std::printf(
      "exchanges: %zu in %.1f s = %.0f per second (server: %llu answered, %lld client errors, "
      "%llu closed by the server)\n",
      plain.exchanges, elapsed, rate, static_cast<unsigned long long>(stats.Exchanges),
      static_cast<long long>(plain.errors), static_cast<unsigned long long>(stats.Rejected + stats.TimedOut));
  std::printf("latency: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms; process: %ld threads, %ld MB\n",
              p50, p90, p99, max, plain.threads, plain.rssKb / 1024);
  if (o.silent > 0) {
    PrintLoad("with silent connections held", held, static_cast<double>(o.seconds));
    std::printf(
        "  silent: %d asked, %d open at the end, %lld opened again after the server closed them; server: "
        "%llu accepted, %llu over the limit, %llu timed out, %llu shed\n",
        o.silent, heldNow, static_cast<long long>(reopened),
        static_cast<unsigned long long>(heldStats.Accepted),
        static_cast<unsigned long long>(heldStats.OverLimit),
        static_cast<unsigned long long>(heldStats.TimedOut), static_cast<unsigned long long>(heldStats.Shed));
    std::printf("held / alone: exchanges per second %.2fx, p99 %.2fx (goal: within 1.2x)\n",
                rate > 0 ? held.rate / rate : 0.0, p99 > 0 ? held.p99 / p99 : 0.0);
  }
  std::printf("yardstick (loopback echo of a 24-byte request, same run): p50 %.3f ms, p99 %.3f ms\n", e50,
              e99);
  std::printf("exchange latency as a multiple of the echo's: p50 %.1fx, p99 %.1fx\n",
              e50 > 0 ? p50 / e50 : 0.0, e99 > 0 ? p99 / e99 : 0.0);
  // The same echo once every 10 ms during the load: what the machine's
  // scheduling does to a trivial round trip woken as the clients are.
  std::printf(
      "echo beside the load (one round trip every 10 ms): p50 %.3f ms, p99 %.3f ms; exchange latency as a "
      "multiple of it: p50 %.1fx, p99 %.1fx\n",
      plain.echoP50, plain.echoP99, plain.echoP50 > 0 ? p50 / plain.echoP50 : 0.0,
      plain.echoP99 > 0 ? p99 / plain.echoP99 : 0.0);
  std::printf(
      "offers: %zu accepted, %zu refused, %zu unknown; board %d grew by %lld; lost %zu, duplicated %zu, "
      "refused but stored %zu: %s\n",
      accepted, refused, unknown, kPublishCity, static_cast<long long>(grown), lost, duplicated, ghosts,
      boardOk ? "ok" : "FAILED");
  server.Stop();
  return boardOk && errorCount == 0 ? 0 : 1;
}
