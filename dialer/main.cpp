// wmqpt-dialer: the companion dialer. Serves the dialer link on the socket
// named after its class in the user's runtime folder and places the calls
// it is given; stops cleanly on SIGINT, SIGTERM or SIGHUP.
//
// Once it listens it prints "ready SOCKET BACKEND" to standard output; then
// one line per request and report ("dial NUMBER", "state N", "cancel").
#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dialer/DialerBackend.h"
#include "dialer/DialerServer.h"
#include "dialer/ModemBackend.h"
#include "platform/DialerLink.h"
#include "platform/QuitSignals.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// Printed to standard output for --help, and after the error line on standard error for every bad
// command line.
constexpr const char* kUsage = R"(Usage: wmqpt-dialer [options]

The companion dialer of wmqpt: takes the numbers the call window dials and
reports the progress of each call back.

Back ends (the first that applies):
  --simulate STATES   report the given state codes, comma-separated, one
                      every --delay ms (for example 1,2,3,4, or 0 to make the
                      call window move on to the next number)
  --modem             place calls through ModemManager's voice interface
                      (the default when the modem service is present)
  With neither back end every dial reports state 0 (not connected) at once.

Options:
  --delay MS          pause before each simulated state (default 500)
  --socket PATH       the link's socket (default $XDG_RUNTIME_DIR/KPH)
  --bus system|session
                      the D-Bus bus of the modem service (default system)
  --help              this text
)";

// Its return value becomes main's exit status for any command-line error.
int Usage(const std::string& error) {
  std::fprintf(stderr, "wmqpt-dialer: %s\n\n%s", error.c_str(), kUsage);
  return 64;
}

}  // namespace

// Options are read in order, so a repeated option overrides the earlier one. Everything is
// validated before the Qt application or D-Bus is touched.
int main(int argc, char** argv) {
  std::string socketPath = DialerSocketPath();
  std::string simulate;
  bool modem = false;
  int delayMs = 500;
  std::string bus = "system";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and advances i past it; returns false when the option is
    // the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--simulate") {
      if (!value(simulate)) return Usage("--simulate needs a list of states");
    } else if (arg == "--modem") {
      modem = true;
    } else if (arg == "--delay") {
      // Only 1 to 6 decimal digits are accepted, so atoi cannot overflow and the delay lies
      // between 0 and 999999 ms. Example: "--delay 1500" gives 1500, while "-5" or "1.5" is
      // rejected.
      if (!value(text) || text.empty() || text.size() > 6 ||
          text.find_first_not_of("0123456789") != std::string::npos)
        return Usage("--delay needs milliseconds");
      delayMs = std::atoi(text.c_str());
    } else if (arg == "--socket") {
      if (!value(socketPath) || socketPath.empty()) return Usage("--socket needs a path");
    } else if (arg == "--bus") {
      if (!value(bus) || (bus != "system" && bus != "session")) return Usage("--bus is system or session");
    } else {
      return Usage("unknown option " + arg);
    }
  }
  // Reached when the default socket path came out empty and no --socket was given; an explicitly
  // empty --socket was already rejected above.
  if (socketPath.empty()) return Usage("no runtime folder (XDG_RUNTIME_DIR): give --socket");
  std::vector<int32_t> states;
  if (!simulate.empty() && !TSimulateBackend::ParseStates(simulate, states))
    return Usage("--simulate takes state codes 0 to 255, comma-separated");

  QCoreApplication app(argc, argv);
  std::unique_ptr<TDialerBackend> backend;
  std::string backendName;
  const QDBusConnection connection =
      bus == "session" ? QDBusConnection::sessionBus() : QDBusConnection::systemBus();
  // --simulate wins over everything else. --modem without the service falls back to TNoBackend
  // with a warning. Without --modem, the modem is used only when its service is found on the
  // chosen bus.
  if (!simulate.empty()) {
    backend = std::make_unique<TSimulateBackend>(states, delayMs);
    backendName = "simulate";
  } else if (modem || TModemBackend::ServicePresent(connection)) {
    if (!TModemBackend::ServicePresent(connection)) {
      std::fprintf(stderr, "wmqpt-dialer: no modem service on the %s bus: every dial reports state 0\n",
                   bus.c_str());
      backend = std::make_unique<TNoBackend>();
      backendName = "none";
    } else {
      backend = std::make_unique<TModemBackend>(connection);
      backendName = "modem";
    }
  } else {
    std::fprintf(stderr,
                 "wmqpt-dialer: neither --simulate nor a modem service: every dial reports state 0\n");
    backend = std::make_unique<TNoBackend>();
    backendName = "none";
  }

  std::unique_ptr<TDialerServer> server;
  try {
    // A failure to set up the link raises Exception, and the process then ends with status 1
    // before printing the ready line.
    server = std::make_unique<TDialerServer>(socketPath, *backend, stdout);
  } catch (const Exception& e) {
    std::fprintf(stderr, "wmqpt-dialer: %s\n", e.what());
    return 1;
  }
  // When a descriptor is returned, its readability quits the event loop. With a negative value no
  // notifier is created.
  const int quitFd = QuitSignalDescriptor();
  std::unique_ptr<QSocketNotifier> quit;
  if (quitFd >= 0) {
    quit = std::make_unique<QSocketNotifier>(quitFd, QSocketNotifier::Read);
    QObject::connect(quit.get(), &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  }
  // Printed only once the server exists, so a parent reading standard output knows the socket is
  // set up. The flush matters because standard output may be a fully buffered pipe.
  std::printf("ready %s %s\n", socketPath.c_str(), backendName.c_str());
  std::fflush(stdout);
  const int rc = app.exec();
  // The server goes first, while the backend and the application it uses still exist.
  server.reset();
  return rc;
}
