/*
 * Runs the two diagnostic sequences by walking a fixed table of member-function pointers, handing
 * each check's result to the caller's callback. Each check picks its target at random, catches
 * every exception itself, and treats an empty answer as failure. Every result goes through Result,
 * which converts the UTF-8 title to GBK. The TCP checks get their traffic from two helpers:
 * FetchPageHead reads a public site's page, and ServiceTcpExchange performs one request and reply
 * with a message server.
 */
#include "services/uTestNet.h"

#include <algorithm>

#include "zrbase/ZRTick.h"
#include "protocol/uMsgConst.h"
#include "protocol/uMsgPackEx.h"
#include "zrbase/ZRSysUtils.h"
#include "zrnet/ZRDNSResolver.h"
#include "zrnet/ZRHTTP.h"
#include "zrnet/ZRSocketHandler.h"
#include "zrnet/ZRTCPClient.h"
#include "zrnet/ZRTCPStream.h"
#include "zrnet/ZRUDP.h"

namespace {

// The titles (UTF-8); the dots are part of them.
constexpr std::string_view kTitleGateway = "检查本机网关设置....";
constexpr std::string_view kTitleDnsSettings = "检查本机DNS设置.....";
constexpr std::string_view kTitleNameResolution = "检查域名翻转........";
constexpr std::string_view kTitleUdpOut = "检查UDP外发.........";
constexpr std::string_view kTitleTcpOut = "检查TCP外连.........";
constexpr std::string_view kTitleServiceName = "检查驿途域名翻转..";
constexpr std::string_view kTitleServiceUdp = "检查驿途UDP通讯...";
constexpr std::string_view kTitleServiceTcp = "检查驿途TCP通讯...";

// The page of a public site is searched for its name in this many bytes.
constexpr size_t kPageHeadBytes = 1024;

// Only the title is converted here; callers must convert any UTF-8 text in Information themselves,
// as the service checks do with Utf8ToGbk.
TNetCheckResult Result(std::string_view titleUtf8, bool success, std::string information) {
  return {Utf8ToGbk(titleUtf8), success, std::move(information)};
}

// The number of comma-separated entries of List (0 for an empty text).
size_t CountEntries(const std::string& list) {
  return list.empty() ? 0 : static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

// The first 1024 bytes of the body of the page "/" of Host at Addr:Port;
// empty when any step fails. The status is not looked at: an error page
// that carries the site's name still shows that the site was reached.
std::string FetchPageHead(const std::string& host, const std::string& addr, uint16_t port, int32_t waitMs) {
  // Declared outside the try so that the catch can empty it; a page that fails partway through
  // reading yields nothing, even if the site's name was already read.
  std::string body;
  try {
    TZRTCPClient client;
    client.SetRecvTimeOut(static_cast<uint32_t>(waitMs));
    client.SetConnectTimeout(waitMs);
    client.Connect(addr, port);
    TZRTCPCacheStream stream(client.Handler());
    stream.SetTimeout(waitMs);
    {
      TZRHTTPRequest request;
      request.Clear();
      request.HostHeader = host;
      request.UserAgent = TZRHTTPRequest::kDefaultUserAgent;
      request.WriteGet("/", stream);
    }
    stream.FlushWrite();
    TZRHTTPResponse response;
    // Consumes the status line and headers, so the reads below start at the body.
    response.ReadHead(stream);
    char buffer[kPageHeadBytes];
    while (body.size() < kPageHeadBytes) {
      // Asks only for what is still missing, so the body never exceeds the limit; after 1000
      // bytes, at most 24 more are requested.
      const int32_t n = stream.Read(buffer, static_cast<int32_t>(kPageHeadBytes - body.size()));
      if (n <= 0) break;  // closed, or nothing more within the wait
      body.append(buffer, static_cast<size_t>(n));
    }
  } catch (...) {
    body.clear();
  }
  return body;
}

}  // namespace

std::string TNetCheckResult::TitleLine() const {
  return Title + Utf8ToGbk(Success ? "成功" : "失败");
}

std::string TNetCheckResult::InfoLine() const {
  return Utf8ToGbk("附加信息:") + Information;
}

TNetCheckOptions NetCheckOptions(const TDeploySettings& deploy) {
  TNetCheckOptions o;
  o.Sites = deploy.DiagSites;
  o.DnsServer = deploy.DiagDnsServer;
  o.ServiceHost = deploy.ServiceHost;
  o.Servers = deploy.DiagServers;
  o.DnsPort = deploy.DiagDnsPort;
  o.HttpPort = deploy.DiagHttpPort;
  o.ProbePort = deploy.ProbePort;
  o.MessagePort = deploy.MessagePort;
  return o;
}

TNetCheck::TNetCheck(TNetCheckOptions options)
    : options_(std::move(options)), random_(std::random_device{}()) {
  // Defaults are filled in once here, so the checks can call Tick and use both paths without
  // testing them.
  if (!options_.Tick) options_.Tick = [] { return GetTickCount(); };
  if (options_.ResolvConfPath.empty()) options_.ResolvConfPath = kResolvConfPath;
  if (options_.RouteTablePath.empty()) options_.RouteTablePath = kRouteTablePath;
}

size_t TNetCheck::RandomIndex(size_t n) {
  // The modulo keeps an injected generator in range. Every caller checks that its list is not
  // empty first, so n is at least 1.
  if (options_.Random) return options_.Random(n) % n;
  return std::uniform_int_distribution<size_t>(0, n - 1)(random_);
}

void TNetCheck::Run(TNetCheckSequence sequence, const TReport& report, const std::atomic<bool>* stop) {
  using TCheck = TNetCheckResult (TNetCheck::*)();
  // The order of each table is the order of the reports; the tables are static and shared by all
  // instances.
  static constexpr TCheck kNormal[] = {&TNetCheck::CheckGateway, &TNetCheck::CheckDnsSettings,
                                       &TNetCheck::CheckNameResolution, &TNetCheck::CheckUdpOut,
                                       &TNetCheck::CheckTcpOut};
  static constexpr TCheck kService[] = {&TNetCheck::CheckServiceName, &TNetCheck::CheckServiceUdp,
                                        &TNetCheck::CheckServiceTcp};
  auto run = [&](const auto& checks) {
    for (TCheck check : checks) {
      // The flag is read only between checks; a check that is already running finishes, and its
      // result is still reported.
      if (stop && stop->load()) return;
      report((this->*check)());
    }
  };
  // Any value other than Normal runs the service sequence.
  if (sequence == TNetCheckSequence::Normal)
    run(kNormal);
  else
    run(kService);
}

// ------------------------------------------------------------ normal check

TNetCheckResult TNetCheck::CheckGateway() {
  std::string gateways, local;
  try {
    gateways = GetGateways(options_.RouteTablePath);
  } catch (...) {
  }
  try {
    local = GetLocalAddresses();
  } catch (...) {
  }
  // Success depends only on the gateways; the local addresses are informational and may be empty.
  const bool ok = !gateways.empty();
  return Result(kTitleGateway, ok, gateways + "(" + local + ")");
}

TNetCheckResult TNetCheck::CheckDnsSettings() {
  std::string servers;
  try {
    servers = GetDNSServers(options_.ResolvConfPath);
  } catch (...) {
  }
  const bool ok = !servers.empty();
  return Result(kTitleDnsSettings, ok, servers);
}

TNetCheckResult TNetCheck::CheckNameResolution() {
  if (options_.Sites.empty()) return Result(kTitleNameResolution, false, {});
  // Each site check draws its own index, so one run can resolve one site and fetch a page from
  // another.
  const TDeploySite& site = options_.Sites[RandomIndex(options_.Sites.size())];
  std::string addresses;
  try {
    addresses = ResolveHost(site.HostName, true);
  } catch (...) {
  }
  const bool ok = !addresses.empty();
  return Result(kTitleNameResolution, ok, site.ShortName + " " + addresses);
}

TNetCheckResult TNetCheck::CheckUdpOut() {
  if (options_.Sites.empty()) return Result(kTitleUdpOut, false, {});
  const TDeploySite& site = options_.Sites[RandomIndex(options_.Sites.size())];
  std::string addresses;
  try {
    TZRDNSResolver resolver;
    resolver.ServerAddr = options_.DnsServer;
    resolver.ServerPort = options_.DnsPort;
    resolver.QueryRecords = {qtA};
    // The query goes straight to the configured server and port rather than the system resolver,
    // so success shows that outgoing UDP works.
    resolver.Resolve(site.HostName, options_.DnsWaitMs);
    TZRDNSQueryResult& records = resolver.QueryResult();
    for (int i = 0; i < records.Count(); ++i) {
      // Only A records are collected; records of any other type in the reply are skipped.
      if (auto* a = dynamic_cast<const TZRDNSQRRA*>(&records.Items(i))) {
        if (!addresses.empty()) addresses += ',';
        addresses += a->Address;
      }
    }
  } catch (...) {
    // Drops any addresses gathered before the exception, so a failure always reports an empty
    // list.
    addresses.clear();
  }
  const bool ok = !addresses.empty();
  return Result(kTitleUdpOut, ok, site.ShortName + " " + addresses);
}

TNetCheckResult TNetCheck::CheckTcpOut() {
  if (options_.Sites.empty()) return Result(kTitleTcpOut, false, {});
  const TDeploySite& site = options_.Sites[RandomIndex(options_.Sites.size())];
  std::string addr;
  try {
    addr = ResolveHost(site.HostName, false);
  } catch (...) {
  }
  // No connection is attempted when the name did not resolve.
  const std::string body = addr.empty()
                               ? std::string()
                               : FetchPageHead(site.HostName, addr, options_.HttpPort, options_.TcpWaitMs);
  const std::string name = Utf8ToGbk(site.DisplayName);
  // The empty-name test matters because find("") matches at position 0 in any body, including an
  // empty one.
  const bool ok = !name.empty() && body.find(name) != std::string::npos;
  return Result(kTitleTcpOut, ok, site.HostName + " " + addr + " " + name);
}

// ----------------------------------------------------------- service check

TNetCheckResult TNetCheck::CheckServiceName() {
  std::string addresses;
  try {
    addresses = ResolveHost(options_.ServiceHost, true);
  } catch (...) {
  }
  const size_t n = CountEntries(addresses);
  return Result(kTitleServiceName, n > 0, Utf8ToGbk("返回") + std::to_string(n));
}

TNetCheckResult TNetCheck::CheckServiceUdp() {
  if (options_.Servers.empty()) return Result(kTitleServiceUdp, false, {});
  // The probe list holds one server; the loop serves any length.
  const std::vector<std::string> probed = {options_.Servers[RandomIndex(options_.Servers.size())]};
  std::vector<bool> answered(probed.size(), false);
  std::string info;
  size_t count = 0;
  try {
    TZRUDP udp;
    udp.SetActive(true);
    const std::string probe(MsgConst::ProbeRequest.begin(), MsgConst::ProbeRequest.end());
    for (const std::string& addr : probed) {
      try {
        // A failed send is ignored; the window below still runs its full length and then reports
        // failure.
        udp.SendTo(probe.data(), static_cast<int32_t>(probe.size()), addr, options_.ProbePort);
      } catch (...) {
      }
    }
    const uint32_t start = options_.Tick();
    for (;;) {
      // The remaining time is recomputed on each pass, so each receive waits only for what is
      // left; with a 5000 ms window and 1200 ms elapsed, the next timeout is 3800 ms.
      const uint32_t elapsed = TickDiff(options_.Tick(), start);
      if (elapsed >= options_.ProbeWindowMs) break;
      udp.SetRecvTimeOut(options_.ProbeWindowMs - elapsed);
      try {
        std::string data, from;
        uint16_t fromPort = 0;
        udp.RecvFrom(data, from, fromPort);
        // Only the sender counts, once per probed server; what it sent is not read.
        for (size_t i = 0; i < probed.size(); ++i) {
          // Senders are compared as numeric IPv4 values, and each server is counted at most once;
          // replies from unprobed addresses are ignored.
          if (answered[i] || IPv4TextToLong(from) != IPv4TextToLong(probed[i])) continue;
          answered[i] = true;
          if (!info.empty()) info += ',';
          if (i < std::size(kCarrierNames)) info += Utf8ToGbk(kCarrierNames[i]);
          ++count;
          break;
        }
        // Ends before the window closes once every probed server has answered.
        if (count == probed.size()) break;
      } catch (...) {
        // A time-out or a failed receive: the window decides when to stop.
      }
    }
  } catch (...) {
  }
  return Result(kTitleServiceUdp, count > 0, info);
}

TNetCheckResult TNetCheck::CheckServiceTcp() {
  if (options_.Servers.empty()) return Result(kTitleServiceTcp, false, {});
  // The chosen server is drawn independently of the one the UDP check drew.
  const std::string& addr = options_.Servers[RandomIndex(options_.Servers.size())];
  try {
    ServiceTcpExchange(addr, options_.MessagePort, options_.TcpWaitMs);
  } catch (...) {
    return Result(kTitleServiceTcp, false, {});
  }
  // A success always reports kCarrierNames[1], whichever server answered.
  return Result(kTitleServiceTcp, true, Utf8ToGbk(kCarrierNames[1]));
}

void ServiceTcpExchange(const std::string& address, uint16_t port, int32_t timeoutMs) {
  TZRTCPClient client;
  client.SetRecvTimeOut(static_cast<uint32_t>(timeoutMs));
  client.SetConnectTimeout(timeoutMs);
  client.Connect(address, port);
  TMPUpgrade01Request request;
  client.SendString(MPPacket(request));
  TMPUpgrade01Response response;
  // Any failure in connect, send, receive or decode propagates as an exception; CheckServiceTcp
  // turns it into a failed result.
  response.LoadFromString(client.RecvString());
  // The client closes the connection when it goes, also after an exception.
}
