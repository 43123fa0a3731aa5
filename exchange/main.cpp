// wmqpt-exchange: the local exchange. Serves the message protocol, the
// server probe, the usage-report port and (with --upgrade-dir) the upgrade
// site on one or several loopback addresses over one store, until SIGINT or
// SIGTERM. Several of them over one database file (--db, --farm) make a farm
// whose members stop one at a time.
//
// Once every port is bound it prints one line to standard output:
//   ready tcp=PORT probe=PORT report=PORT control=PORT|- addresses=A,B upgrade=PORT|-
// (scripts and tests that ask for free ports read them there). Log lines go
// to standard error.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/ExchangeHttp.h"
#include "exchange/ExchangeIdCheck.h"
#include "exchange/ExchangeServer.h"
#include "exchange/ExchangeStore.h"
#include "exchange/ExchangeUpgradeSite.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// Printed whole to standard output by --help, after which the process exits with status 0; the
// options it describes are accepted only by Parse, so a new or changed option needs both places.
constexpr const char* kUsage = R"(Usage: wmqpt-exchange [options]

The local exchange: a message server over an SQLite store, for the demo and
the integration tests. Listens on loopback addresses only unless told
otherwise; stops cleanly on SIGINT or SIGTERM.

Data:
  --db FILE               the database file (default: in memory, gone at exit);
                          the members of a farm (--farm) share one
  --seed demo             fill a new database with the demo data set (a file
                          that already holds data is used as it is)
  --seed-value N          which demo data set (default 1; the same N gives the
                          same data)

Addresses and ports:
  --listen A[,B...]       IPv4 addresses of the farm, every one serving the
                          same store (default 127.0.0.1)
  --farm A[,B...]         the whole farm when its members are processes of
                          their own, each started with --listen on its own
                          addresses and one --db file: the area-server table
                          of a login lists these (default: the --listen
                          addresses). Stopping one member leaves the others
                          serving the same data.
  --allow-non-loopback    permit addresses outside 127.0.0.0/8
  --port N                message-server TCP port (default 27262)
  --probe-port N          server-probe UDP port (default 6299)
  --report-port N         usage-report TCP port (default 25717)
  --port-offset N         add N to each of the three default ports not given
                          explicitly
                          A port of 0 asks for a free port, the same on every
                          address; the ready line tells which.
  --control-port N        accept control commands on a loopback TCP port
                          (0: a free port); one command a line:
                            fault SWITCHES change fault switches (as --fault)
                            faults       show the switches of every address
                            stats        show the counters
                            upgrade-fault SWITCHES  change the upgrade site's
                                         switches (as --upgrade-fault)
                            upgrade-faults      show them

Upgrade site (HTTP on every address of the farm):
  --upgrade-dir DIR       serve DIR/wmqptvi.txt and DIR/radod.exe as
                          /radod/pda/wmqptvi.txt and /radod/pda/radod.exe
                          (read at each request); without it no site runs
  --upgrade-port N        its TCP port (default 6299; 0: a free port)
  --upgrade-fault [FILE:]SW[,SW]
                          switches for FILE (version or program; both when
                          left out): 404, no-length, cut=N (send N bytes of
                          the body, then close; -1 off), none

Identity look-up sites (HTTP on every address of the farm):
  --idcheck               serve them on port 6288, the deployment's default
  --idcheck-port N        ... on port N (0: a free port); implies --idcheck
  --idcheck-tag TAG       the five-character digest tag shared with the
                          clients (default ZRIDC)
                          A check is taken only for an account logged in on
                          the message server from the same address within
                          the session lifetime, and charged to it.

Texts shared with the clients:
  --check-prefix TEXT     the five-byte prefix of the Check digest (ZRMPC)
  --check-suffix TEXT     its two-byte suffix (#!)

Limits:
  --max-connections N     connections served at once (default 1024); when all
                          are taken, the oldest connection that has not sent
                          a byte makes room for a new one; with none such,
                          the new one is closed at once
  --max-per-peer N        connections from one address at once (default 0:
                          no cap); beyond it, that address's oldest connection
                          that has not sent a byte makes room, else the new
                          one is closed at once
  --session-lifetime MS   a login counts as live for the identity sites this
                          long after its last request (default 600000)
  --first-request-timeout MS
                          a new connection must send its first request whole
                          within this (default 5000)
  --idle-timeout MS       close a connection idle this long (default 30000)
  --request-timeout MS    a request must arrive, and its response be taken,
                          within this (default 30000)

Faults, for tests (repeatable; later ones change earlier ones):
  --fault [ADDR:]SW[,SW]  switches for one address of the farm (every address
                          when ADDR is left out):
                            delay=MS         wait before every response and
                                             probe answer
                            close-after=N    cut each response longer than N
                                             bytes to N and close (-1: off)
                            refuse           refuse TCP connections
                            silent           read requests, never answer
                            drop-probes      leave probes unanswered
                            garbage          answer with pseudo-random bytes
                            none             all switches off
                          a flag switch takes =0 to turn it off

  --help                  show this text

Output: once every port is bound, one line on standard output:
  ready tcp=PORT probe=PORT report=PORT control=PORT|- addresses=A[,B...] upgrade=PORT|- idcheck=PORT|-
then one line per exchange on standard error (address and port, client,
user, command, result, bytes in and out, milliseconds; never a password).
)";

// Everything Parse gathers from the command line: the store and server options go on to their
// constructors, the rest is used by main to build the upgrade and identity sites. The Given flags
// record which ports were set explicitly, because only the others are shifted by portOffset.
struct TArgs {
  TExchangeStoreOptions store;
  TExchangeServerOptions server;
  std::vector<std::string> faults;
  std::string upgradeDir;
  uint16_t upgradePort = MsgConst::UpgradePort;
  bool upgradePortGiven = false;
  std::vector<std::string> upgradeFaults;
  bool idcheck = false;
  uint16_t idcheckPort = MsgConst::IdCheckPort;
  bool idcheckPortGiven = false;
  std::string idcheckTag{MsgConst::IdCheckTag};
  // Set whenever the matching option appears, even with 0, so an explicit 0 (a free port) is never
  // shifted by --port-offset.
  bool portGiven = false, probeGiven = false, reportGiven = false;
  // Bounded by Parse to -MsgConst::ProbePort through 65535 - MsgConst::MessagePort and applied
  // only after every option is read, so its place on the command line does not matter.
  int32_t portOffset = 0;
};

// Every command-line error ends here: the message and a hint go to standard error and the process
// exits with status 2, apart from the status 1 that main returns for failures after parsing.
[[noreturn]] void Usage(const std::string& error) {
  std::fprintf(stderr, "wmqpt-exchange: %s\nTry 'wmqpt-exchange --help'.\n", error.c_str());
  std::exit(2);
}

// Parses the whole text as a decimal integer within [lo, hi] or exits through Usage. from_chars
// alone accepts a numeric prefix, so the end pointer must reach the text's end: "80x" stops at 'x'
// and is refused, as are "" and "+5". Example: ("--port", "70000", 0, 65535) parses but fails the
// range test, and the message names both bounds.
int64_t Number(std::string_view option, std::string_view text, int64_t lo, int64_t hi) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v < lo || v > hi)
    Usage(std::string(option) + ": expected a number from " + std::to_string(lo) + " to " +
          std::to_string(hi) + ", got \"" + std::string(text) + "\"");
  return v;
}

// A protocol text of exactly Size printable ASCII characters without blanks.
std::string FixedText(std::string_view option, std::string_view text, size_t size) {
  // The length must match exactly, then each byte must lie from 0x21 to 0x7E; "AB CD" for a size
  // of 5 fails on the blank, and a byte above 0x7E fails whether char is signed or not.
  bool ok = text.size() == size;
  for (const char c : text) ok = ok && c > ' ' && c < 0x7F;
  if (!ok)
    Usage(std::string(option) + ": expected " + std::to_string(size) + " printable ASCII characters, got \"" +
          std::string(text) + "\"");
  return std::string(text);
}

// Splits on commas and trims spaces from each item, dropping empty ones: "A, ,B," gives {"A",
// "B"}, while "" or "," gives an empty vector, which the callers refuse. The loop runs while pos
// is at most the size so that the text after the last comma is still read; with no comma left,
// comma becomes the size and pos moves past it, ending the loop.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = Trim(text.substr(pos, comma - pos), " ");
    if (!item.empty()) out.emplace_back(item);
    pos = comma + 1;
  }
  return out;
}

// Reads the options left to right; a repeated option overwrites its earlier value, except --fault
// and --upgrade-fault, which are collected in order for main to apply. Checks that need all the
// options (the port offset, farm membership) run after the loop.
TArgs Parse(int argc, char** argv) {
  TArgs a;
  std::vector<std::string> farm;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    // Returns the next argument and advances i past it, so the loop never reads a value as an
    // option; an option at the end of the line without its value ends in Usage.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) Usage(std::string(opt) + " needs a value");
      return argv[++i];
    };
    if (opt == "--help" || opt == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (opt == "--db") {
      a.store.databasePath = std::string(value());
    } else if (opt == "--seed") {
      const std::string_view v = value();
      if (v != "demo") Usage("--seed: the only data set is \"demo\"");
      a.store.seed = std::string(v);
    } else if (opt == "--seed-value") {
      a.store.seedValue = static_cast<uint32_t>(Number(opt, value(), 0, UINT32_MAX));
    } else if (opt == "--listen") {
      a.server.Addresses = SplitList(value());
      if (a.server.Addresses.empty()) Usage("--listen: no address given");
    } else if (opt == "--farm") {
      farm = SplitList(value());
      if (farm.empty()) Usage("--farm: no address given");
      // Only the --farm addresses are checked as IPv4 text here; the --listen list passes to the
      // server options as given.
      for (const std::string& address : farm) {
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
          Usage("--farm: \"" + address + "\" is not an IPv4 address");
      }
    } else if (opt == "--allow-non-loopback") {
      a.server.AllowNonLoopback = true;
    } else if (opt == "--port") {
      a.server.Port = static_cast<uint16_t>(Number(opt, value(), 0, 65535));
      a.portGiven = true;
    } else if (opt == "--probe-port") {
      a.server.ProbePort = static_cast<uint16_t>(Number(opt, value(), 0, 65535));
      a.probeGiven = true;
    } else if (opt == "--report-port") {
      a.server.ReportPort = static_cast<uint16_t>(Number(opt, value(), 0, 65535));
      a.reportGiven = true;
    } else if (opt == "--port-offset") {
      a.portOffset = static_cast<int32_t>(Number(opt, value(), -MsgConst::ProbePort, 65535 - MsgConst::MessagePort));
    } else if (opt == "--control-port") {
      // main prints this port in the ready line only when it is not negative, and a value from
      // this option is always 0 or more.
      a.server.ControlPort = static_cast<int32_t>(Number(opt, value(), 0, 65535));
    } else if (opt == "--max-connections") {
      a.server.MaxConnections = static_cast<int32_t>(Number(opt, value(), 1, 100000));
    } else if (opt == "--max-per-peer") {
      a.server.MaxPerPeer = static_cast<int32_t>(Number(opt, value(), 0, 100000));
    } else if (opt == "--session-lifetime") {
      a.server.SessionLifetimeMs = static_cast<int32_t>(Number(opt, value(), 1, 86400000));
    } else if (opt == "--first-request-timeout") {
      a.server.FirstRequestTimeoutMs = static_cast<int32_t>(Number(opt, value(), 1, 86400000));
    } else if (opt == "--idle-timeout") {
      a.server.IdleTimeoutMs = static_cast<int32_t>(Number(opt, value(), 1, 86400000));
    } else if (opt == "--request-timeout") {
      a.server.RequestTimeoutMs = static_cast<int32_t>(Number(opt, value(), 1, 86400000));
    } else if (opt == "--fault") {
      a.faults.emplace_back(value());
    } else if (opt == "--upgrade-dir") {
      a.upgradeDir = std::string(value());
      // Refused because main takes an empty upgradeDir to mean that no upgrade site runs.
      if (a.upgradeDir.empty()) Usage("--upgrade-dir: no folder given");
    } else if (opt == "--upgrade-port") {
      a.upgradePort = static_cast<uint16_t>(Number(opt, value(), 0, 65535));
      a.upgradePortGiven = true;
    } else if (opt == "--upgrade-fault") {
      a.upgradeFaults.emplace_back(value());
    } else if (opt == "--idcheck") {
      a.idcheck = true;
    } else if (opt == "--idcheck-port") {
      a.idcheckPort = static_cast<uint16_t>(Number(opt, value(), 0, 65535));
      // Turns the identity site on as well and marks the port explicit, so --port-offset leaves it
      // as given.
      a.idcheck = a.idcheckPortGiven = true;
    } else if (opt == "--idcheck-tag") {
      a.idcheckTag = FixedText(opt, value(), 5);
    } else if (opt == "--check-prefix") {
      a.store.sharedTexts.CheckPrefix = FixedText(opt, value(), 5);
    } else if (opt == "--check-suffix") {
      a.store.sharedTexts.CheckSuffix = FixedText(opt, value(), 2);
    } else {
      Usage("unknown option \"" + std::string(opt) + "\"");
    }
  }
  // Example: --port 0 --port-offset 100 keeps the message port at 0 (a free port) while the probe
  // and report ports move 100 from the values they held; the sum is cast to uint16_t.
  if (!a.portGiven) a.server.Port = static_cast<uint16_t>(a.server.Port + a.portOffset);
  if (!a.probeGiven) a.server.ProbePort = static_cast<uint16_t>(a.server.ProbePort + a.portOffset);
  if (!a.reportGiven) a.server.ReportPort = static_cast<uint16_t>(a.server.ReportPort + a.portOffset);
  if (!a.upgradePortGiven) a.upgradePort = static_cast<uint16_t>(a.upgradePort + a.portOffset);
  if (!a.idcheckPortGiven) a.idcheckPort = static_cast<uint16_t>(a.idcheckPort + a.portOffset);
  // Without --farm the farm is this process's --listen addresses alone.
  if (farm.empty()) {
    a.store.farmAddresses = a.server.Addresses;
  } else {
    // Members of a farm share its data through the file; members with a
    // store of their own in memory would each show other boards.
    if (a.store.databasePath.empty() || a.store.databasePath == ":memory:") Usage("--farm: the members of a farm share one --db file");
    for (const std::string& address : a.server.Addresses)
      if (std::find(farm.begin(), farm.end(), address) == farm.end())
        Usage("--farm does not name the --listen address " + address);
    a.store.farmAddresses = farm;
  }
  return a;
}

}  // namespace

// Parses the options, blocks the stop signals, builds the store, the optional HTTP sites and the
// message server, starts them, prints the ready line and then waits in sigwait; the sites come
// before the server because its options receive their callbacks.
int main(int argc, char** argv) {
  TArgs args = Parse(argc, argv);

  // Every thread inherits the blocked signals; the main thread alone takes
  // them, with sigwait, and stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any part below is built, so that a thread they start inherits the mask; a
  // thread with the signals open could take one, and its default action would end the process with
  // no orderly stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a socket the peer has closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  try {
    TExchangeStore store(args.store);
    std::unique_ptr<TUpgradeSite> site;
    std::unique_ptr<TExchangeHttp> http;
    // The upgrade site exists only with --upgrade-dir; its fault switches are applied before its
    // HTTP server is made, and a bad switch ends in Usage.
    if (!args.upgradeDir.empty()) {
      site = std::make_unique<TUpgradeSite>(args.upgradeDir);
      for (const std::string& switches : args.upgradeFaults) {
        try {
          site->ApplyFaultSwitches(switches);
        } catch (const Exception& e) {
          Usage("--upgrade-fault " + switches + ": " + e.MessageUtf8());
        }
      }
      THttpServerOptions httpOptions;
      httpOptions.Addresses = args.server.Addresses;
      httpOptions.AllowNonLoopback = args.server.AllowNonLoopback;
      httpOptions.Port = args.upgradePort;
      httpOptions.Name = "upgrade site";
      httpOptions.Log = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      };
      http = std::make_unique<TExchangeHttp>(httpOptions);
      site->Install(*http);
      // The callbacks hold a raw pointer; the site lives until the end of this try block, and
      // server, declared later, is destroyed before it.
      TUpgradeSite* s = site.get();
      // Answers the two upgrade commands: an empty string is success with nothing to print, and
      // nullopt covers any other word, "upgrade-fault" without switches and "upgrade-faults" with
      // arguments.
      args.server.ControlExtension = [s](std::string_view word,
                                         std::string_view rest) -> std::optional<std::string> {
        if (word == "upgrade-fault" && !rest.empty()) {
          s->ApplyFaultSwitches(rest);
          return std::string();
        }
        if (word == "upgrade-faults" && rest.empty())
          return "version " + s->VersionFaults().ToText() + "\nprogram " + s->ProgramFaults().ToText() + "\n";
        return std::nullopt;
      };
      // Appended to the stats line; the identity site below wraps this callback so both sets of
      // counters appear.
      args.server.StatsExtension = [s] {
        return " upgrade-version=" + std::to_string(s->VersionRequests()) +
               " upgrade-downloads=" + std::to_string(s->ProgramDownloads());
      };
    } else if (args.upgradePortGiven || !args.upgradeFaults.empty()) {
      Usage("--upgrade-port and --upgrade-fault need --upgrade-dir");
    }
    std::unique_ptr<TIdCheckSite> idcheck;
    std::unique_ptr<TExchangeHttp> idcheckHttp;
    // The message server, once made: the identity site asks it who is logged in.
    TExchangeServer* sessions = nullptr;
    if (args.idcheck) {
      const auto log = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      };
      idcheck = std::make_unique<TIdCheckSite>(TIdCheckSiteOptions{
          args.idcheckTag, log, [&sessions](const std::string& user, const std::string& peer) {
            return sessions && sessions->LiveSession(user, peer);
          }});
      THttpServerOptions httpOptions;
      httpOptions.Addresses = args.server.Addresses;
      httpOptions.AllowNonLoopback = args.server.AllowNonLoopback;
      httpOptions.Port = args.idcheckPort;
      httpOptions.Name = "identity site";
      httpOptions.Log = log;
      idcheckHttp = std::make_unique<TExchangeHttp>(httpOptions);
      idcheck->Install(*idcheckHttp);
      TIdCheckSite* site = idcheck.get();
      // Keeps the upgrade callback, if any, by value and appends its own counter after it: with
      // both sites the stats end in " upgrade-version=N upgrade-downloads=N idcheck-charges=N".
      args.server.StatsExtension = [site, upgrade = args.server.StatsExtension] {
        return (upgrade ? upgrade() : std::string()) +
               " idcheck-charges=" + std::to_string(site->TotalCharges());
      };
    } else if (args.idcheckTag != MsgConst::IdCheckTag) {
      Usage("--idcheck-tag needs --idcheck or --idcheck-port");
    }
    // args.server now carries the callbacks set above, which is why the server is built after both
    // sites.
    TExchangeServer server(store, args.server);
    sessions = &server;
    // Applied in command-line order, so a later --fault changes what an earlier one set.
    for (const std::string& switches : args.faults) {
      try {
        server.ApplyFaultSwitches(switches);
      } catch (const Exception& e) {
        Usage("--fault " + switches + ": " + e.MessageUtf8());
      }
    }
    // The ready line follows the start of every part, since scripts read the ports from it.
    server.Start();
    if (http) http->Start();
    if (idcheckHttp) idcheckHttp->Start();
    std::string list;
    for (const std::string& a : server.Addresses()) list += (list.empty() ? "" : ",") + a;
    // The ports are read back from the started servers, so a requested 0 shows as the port
    // actually bound. The std::to_string temporaries live to the end of the full expression, so
    // their c_str pointers stay valid through printf.
    std::printf("ready tcp=%u probe=%u report=%u control=%s addresses=%s upgrade=%s idcheck=%s\n",
                server.Port(), server.ProbePort(), server.ReportPort(),
                args.server.ControlPort >= 0 ? std::to_string(server.ControlPort()).c_str() : "-",
                list.c_str(), http ? std::to_string(http->Port()).c_str() : "-",
                idcheckHttp ? std::to_string(idcheckHttp->Port()).c_str() : "-");
    // Flushed at once because standard output is block-buffered when it is a pipe, and the reader
    // waits for this line.
    std::fflush(stdout);
    int sig = 0;
    // Blocks until SIGINT or SIGTERM is pending and stores which one in sig.
    sigwait(&signals, &sig);
    std::fprintf(stderr, "wmqpt-exchange: %s, stopping\n", strsignal(sig));
    // Stopped in the reverse order of starting: the HTTP sites first, then the message server
    // whose sessions the identity site reads.
    if (idcheckHttp) idcheckHttp->Stop();
    if (http) http->Stop();
    server.Stop();
  } catch (const Exception& e) {
    std::fprintf(stderr, "wmqpt-exchange: %s\n", e.MessageUtf8().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wmqpt-exchange: %s\n", e.what());
    return 1;
  }
  return 0;
}
