// The network diagnostics (plain half; the window is services/ui/uTestNetForm.h
// and wmqpt-cli runs the same checks): two fixed sequences of connectivity
// checks whose outcomes are only shown, never used by the rest of the program.
//
//   Normal check   1 gateway, 2 DNS settings, 3 name resolution of a public
//                  site, 4 a DNS query over UDP to the public DNS server,
//                  5 a page of a public site over TCP.
//   Service check  1 resolution of the service host name, 2 the UDP probe of
//                  one message server, 3 one exchange with a message server
//                  over TCP (ServiceTcpExchange).
//
// Every check makes and frees its own sockets; none touches the session's
// connection or logs in. A check never raises: a failure is its result.
// Each check's outcome is a title, a result word and an information text,
// shown as two log lines (TNetCheckResult::TitleLine and InfoLine).
//
// The tables (sites, servers) and the ports come from the deployment
// settings; the random choices, the clock of the probe's window, the
// resolver configuration and the route table can be replaced for tests.
//
// A TNetCheck is used by one thread at a time; the stop flag of Run may be
// set from another thread (the window's close).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/uDeploy.h"
#include "protocol/uMsgConst.h"

// One check's outcome. Texts are GBK.
struct TNetCheckResult {
  std::string Title;  // "检查本机网关设置...." and so on, dots included
  bool Success = false;
  std::string Information;  // what follows "附加信息:"

  // Title + "成功" or "失败".
  std::string TitleLine() const;
  // "附加信息:" + Information.
  std::string InfoLine() const;
};

// The two sequences.
enum class TNetCheckSequence { Normal, Service };

struct TNetCheckOptions {
  std::vector<TDeploySite> Sites;    // public web sites (display names UTF-8)
  std::string DnsServer;             // the public DNS server, dotted IPv4
  std::string ServiceHost;           // the message-server client's host name
  std::vector<std::string> Servers;  // message servers, dotted IPv4
  uint16_t DnsPort = 53;
  uint16_t HttpPort = 80;
  uint16_t ProbePort = MsgConst::ProbePort;
  uint16_t MessagePort = MsgConst::MessagePort;

  // The wait for the DNS reply, the window of the UDP probe and the limit
  // of every TCP read.
  int32_t DnsWaitMs = 5000;
  uint32_t ProbeWindowMs = 5000;
  int32_t TcpWaitMs = 30000;

  std::string ResolvConfPath;  // empty: the system's
  std::string RouteTablePath;  // empty: the system's

  // A uniformly random index 0..N-1 (N > 0); empty: a generator of the
  // object's own, seeded from the system.
  std::function<size_t(size_t n)> Random;
  // The millisecond tick counter that times the probe's window; empty:
  // GetTickCount.
  std::function<uint32_t()> Tick;
};

// The options of the deployment: its tables, its DNS server, its service
// host and its ports (the test overrides included).
TNetCheckOptions NetCheckOptions(const TDeploySettings& deploy);

// The carrier names the service checks report, in this order.
inline constexpr std::string_view kCarrierNames[2] = {"网通", "电信"};  // UTF-8

class TNetCheck {
 public:
  using TReport = std::function<void(const TNetCheckResult&)>;

  explicit TNetCheck(TNetCheckOptions options);

  // Runs the checks of Sequence in their order and hands each result to
  // Report as soon as the check has finished. Before each check Stop (when
  // given) is read: once it is set, no further check starts.
  void Run(TNetCheckSequence sequence, const TReport& report, const std::atomic<bool>* stop = nullptr);

  // The checks one by one.
  TNetCheckResult CheckGateway();
  TNetCheckResult CheckDnsSettings();
  TNetCheckResult CheckNameResolution();
  TNetCheckResult CheckUdpOut();
  TNetCheckResult CheckTcpOut();
  TNetCheckResult CheckServiceName();
  TNetCheckResult CheckServiceUdp();
  TNetCheckResult CheckServiceTcp();

  const TNetCheckOptions& Options() const { return options_; }

 private:
  size_t RandomIndex(size_t n);

  TNetCheckOptions options_;
  std::mt19937 random_;  // used when Options.Random is empty
};

// One exchange with the message server at Address:Port on a connection of
// its own: the upgrade request (every field zero or empty) as one packet,
// then ONE receive of at most 4096 bytes within TimeoutMs, decoded as the
// upgrade response. A response that does not arrive whole in that receive
// fails to decode. Every failure (connect, send, receive, decode) raises;
// the connection is closed in every case.
void ServiceTcpExchange(const std::string& address, uint16_t port, int32_t timeoutMs = 30000);
