// A small program on the upgrade's relay code, for the end-to-end test of
// the relay. It does what the client does at start-up and in its upgrade
// window, without windows:
//   1. RunUpdaterStep first (ends at once when it says so);
//   2. appends "run build=N pid=P parent=Q" to HOME/relay.log (HOME from
//      --home);
//   3. with "--upgrade ADDR PORT CERT": the version check against the
//      upgrade site on ADDR:PORT with the publisher certificate CERT, every
//      question answered Yes and every message appended to the log, then
//      "end=close|stay|restart";
//   4. started by the relay (it runs on as the newer build) while the file
//      HOME/linger-ms holds a number: stays that many milliseconds, then
//      appends "done build=N" (a last process that lasts, as a client the
//      user keeps open does).
// Built twice with different build numbers.
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/uStartup.h"
#include "platform/AppPaths.h"
#include "services/uUpgrade.h"
#include "zrbase/ZRFVI.h"

namespace {

class TLogView : public TUpgradeView {
 public:
  explicit TLogView(std::ofstream& log) : log_(log) {}
  void SetStatus(const std::string&) override {}
  void SetProgress(int64_t, int64_t) override {}
  void Inform(const std::string& text) override { log_ << "message " << text << std::endl; }
  bool Confirm(const std::string& text) override {
    log_ << "question " << text << std::endl;
    return true;
  }
  void BringToFront() override {}

 private:
  std::ofstream& log_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string exe = ExecutablePath();
  if (RunUpdaterStep(args, exe)) return 0;

  const TStartupArgs startup = ParseStartupArgs(argc, argv);
  const TZRFileVerInfo version(exe);
  std::ofstream log(startup.HomeDir + "/relay.log", std::ios::app);
  log << "run build=" << version.Build << " pid=" << getpid() << " parent=" << getppid() << std::endl;

  const std::vector<std::string>& rest = startup.Rest;
  if (rest.size() == 4 && rest[0] == "--upgrade") {
    TUpgradeCheck::TOptions o;
    o.BuildNumber = version.Build;
    o.ExePath = exe;
    o.CertificateFile = rest[3];
    o.Port = static_cast<uint16_t>(std::stoi(rest[2]));
    o.RelayArgs = RelayKeptArgs(args);
    TUpgradeCheck::THooks h;
    const std::string server = rest[1];
    h.ServerAddress = [server] { return server; };
    h.Download = HttpUpgradeDownload;
    h.Today = [] { return UpgradeToday(); };
    h.SetUpgradeCheck = [&log](int32_t day) { log << "upgrade-check " << day << std::endl; };
    TLogView view(log);
    const TUpgradeEnd end = TUpgradeCheck(o, h).Run(view);
    log << "end="
        << (end == TUpgradeEnd::Restart    ? "restart"
            : end == TUpgradeEnd::StayOpen ? "stay"
                                           : "close")
        << std::endl;
  }
  if (args.size() > 1 && strcasecmp(args[1].c_str(), "USP") == 0) {
    std::ifstream lingerFile(startup.HomeDir + "/linger-ms");
    int lingerMs = 0;
    if (lingerFile >> lingerMs && lingerMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
      log << "done build=" << version.Build << std::endl;
    }
  }
  return 0;
}
