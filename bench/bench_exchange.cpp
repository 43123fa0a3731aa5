// Load generator for the local exchange: many concurrent clients on
// loopback, each logged in on its own connection, polling the newest page of
// a board every few seconds and paging older pages in between, while a few
// publishers add offers. Reports the exchanges per second the server
// sustained and the latency percentiles, beside a yardstick measured in the
// same run (a plain loopback echo of a request-sized message), and checks
// afterwards that every accepted offer is on its board exactly once and no
// refused one is.
//
// The exchange runs in this process over the demo data (in memory) on
// 127.0.0.200 and 127.0.0.201, free ports; clients are spread over both.
//
//   bench_exchange [--seconds N] [--clients N] [--poll-ms N] [--page-ms N]
//                  [--publishers N] [--publish-ms N]
//
// Exit status 1 when an offer was lost or duplicated, or exchanges failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
};

void Publisher(int index, const TExchangeServer& server, const TOptions& o, Clock::time_point deadline,
               TLatencies& lat, TPublished& out) {
  auto c = NewClient(kFarm[index % kFarm.size()], server);
  const std::string name = "bench-pub-" + std::to_string(index);
  if (!Login(*c, name, "bench")) return;
  for (int i = 0; Clock::now() < deadline; ++i) {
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
// thread on loopback, one connection, for Count round trips.
std::vector<int64_t> EchoRoundTrips(int count) {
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
  for (int i = 0; i < count; ++i) {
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
    else {
      std::fprintf(stderr,
                   "usage: bench_exchange [--seconds N] [--clients N] [--poll-ms N] [--page-ms N] "
                   "[--publishers N] [--publish-ms N]\n");
      return 2;
    }
  }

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
  std::atomic<int64_t> logLines{0};
  xo.Log = [&](std::string_view) { ++logLines; };
  TExchangeServer server(store, xo);
  server.Start();

  // Readers spread over the busiest boards of the demo data.
  std::vector<const TExchangeCity*> cities;
  for (const TExchangeCity& c : ExchangeCities()) cities.push_back(&c);
  std::sort(cities.begin(), cities.end(), [](auto* a, auto* b) { return a->weight > b->weight; });
  cities.resize(std::min<size_t>(cities.size(), 8));
  const int32_t initialTotal = store.BoardTotal(kPublishCity, 1);

  std::printf(
      "bench_exchange: %d clients on %s and %s, %d s; newest page every %d ms, older pages %d ms apart; "
      "%d publishers every %d ms\n",
      o.clients, kFarm[0].c_str(), kFarm[1].c_str(), o.seconds, o.pollMs, o.pageMs, o.publishers,
      o.publishMs);
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(o.seconds);
  std::vector<TLatencies> lat(static_cast<size_t>(o.clients + o.publishers));
  std::vector<TPublished> published(static_cast<size_t>(o.publishers));
  std::atomic<int64_t> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    const int32_t city = i % 4 == 0 ? kPublishCity : cities[static_cast<size_t>(i) % cities.size()]->code;
    threads.emplace_back(Reader, i, std::cref(server), city, std::cref(o), deadline, std::ref(lat[i]),
                         std::ref(errors));
  }
  for (int p = 0; p < o.publishers; ++p)
    threads.emplace_back(Publisher, p, std::cref(server), std::cref(o), deadline,
                         std::ref(lat[static_cast<size_t>(o.clients + p)]), std::ref(published[p]));
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.us.begin(), l.us.end());
  const TExchangeServer::TStats stats = server.Stats();
  const double rate = static_cast<double>(all.size()) / elapsed;
  const double p50 = Percentile(all, 0.50), p90 = Percentile(all, 0.90), p99 = Percentile(all, 0.99);
  const double max =
      all.empty() ? 0 : static_cast<double>(*std::max_element(all.begin(), all.end())) / 1000.0;

  std::vector<int64_t> echo = EchoRoundTrips(2000);
  const double e50 = Percentile(echo, 0.50), e99 = Percentile(echo, 0.99);

  // Every accepted offer exactly once, no refused one, nothing else new.
  std::map<std::string, int> seen;
  const std::vector<std::string> board = BoardContents(server, kPublishCity);
  for (const std::string& c : board) ++seen[c];
  size_t accepted = 0, refused = 0, unknown = 0, lost = 0, duplicated = 0, ghosts = 0;
  for (const TPublished& p : published) {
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
      all.size(), elapsed, rate, static_cast<unsigned long long>(stats.Exchanges),
      static_cast<long long>(errors.load()),
      static_cast<unsigned long long>(stats.Rejected + stats.TimedOut));
  std::printf("latency: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", p50, p90, p99, max);
  std::printf("yardstick (loopback echo of a 24-byte request, same run): p50 %.3f ms, p99 %.3f ms\n", e50,
              e99);
  std::printf("exchange latency as a multiple of the echo's: p50 %.1fx, p99 %.1fx\n",
              e50 > 0 ? p50 / e50 : 0.0, e99 > 0 ? p99 / e99 : 0.0);
  std::printf(
      "offers: %zu accepted, %zu refused, %zu unknown; board %d grew by %lld; lost %zu, duplicated %zu, "
      "refused but stored %zu: %s\n",
      accepted, refused, unknown, kPublishCity, static_cast<long long>(grown), lost, duplicated, ghosts,
      boardOk ? "ok" : "FAILED");
  server.Stop();
  return boardOk && errors == 0 ? 0 : 1;
}
