// The upgrade's download: a 20 MB signed release fetched from the local
// exchange's upgrade site, verified and saved beside the executable as the
// upgrade does it, beside the yardstick of the same run, curl fetching the
// same URL into a file. Goal: at most 1.5 times curl's time.
//
// Peak memory: a child process (this program started again) does one
// download and reports its peak resident size (VmHWM); the same child
// without the download gives the base. The download holds the file once (the buffer
// takes the announced length at once), so the difference should stay near
// the file's size, not twice it.
//
// Needs the openssl and curl commands; the key pair is made at run time.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "exchange/ExchangeHttp.h"
#include "exchange/ExchangeUpgradeSite.h"
#include "platform/AppPaths.h"
#include "services/uUpgrade.h"
#include "tests/support/ElfImage.h"
#include "tests/support/SigningKeys.h"
#include "tests/support/TempDir.h"

namespace {

constexpr size_t kFileSize = 20u << 20;

// The build the site's release carries (newer than any running build).
constexpr uint16_t kReleaseBuild = 65535;

class NullView : public TUpgradeView {
 public:
  void SetStatus(const std::string&) override {}
  void SetProgress(int64_t, int64_t) override {}
  void Inform(const std::string& text) override { last = text; }
  bool Confirm(const std::string&) override { return true; }
  void BringToFront() override {}
  std::string last;
};

// One download and install of Url into ExePath + ".new"; true on success.
bool DownloadOnce(const std::string& url, const std::string& cert, const std::string& exe) {
  TUpgradeCheck::TOptions o;
  o.ExePath = exe;
  o.CertificateFile = cert;
  TUpgradeCheck::THooks h;
  h.Download = HttpUpgradeDownload;
  h.Today = [] { return 0; };
  h.SetUpgradeCheck = [](int32_t) {};
  h.StartRelay = [](const std::string&) { return true; };
  NullView view;
  return TUpgradeCheck(o, h).DownloadAndInstall(url, kReleaseBuild, view) == TUpgradeEnd::Restart;
}

struct Release {
  Release() {
    const std::string file = siteDir.File("radod.exe");
    testsupport::WriteFileBytes(file, testsupport::ReleaseImage(kReleaseBuild, kFileSize));
    setenv("WMQPT_SOURCE_DIR", WMQPT_SOURCE_DIR, 0);
    if (keys.Sign(file).exitCode != 0) {
      std::fprintf(stderr, "bench_upgrade: signing failed\n");
      std::exit(1);
    }
    testsupport::WriteFileBytes(siteDir.File("wmqptvi.txt"), "0\n0\n");
    THttpServerOptions o;
    o.Addresses = {"127.0.0.1"};
    http = std::make_unique<TExchangeHttp>(o);
    site.Install(*http);
    http->Start();
    url = http->Url(TUpgradeSite::ProgramPath());
  }
  testsupport::TempDir siteDir{"wmqpt-bench-site"};
  testsupport::TempDir work{"wmqpt-bench-work"};
  testsupport::SigningKeys keys;
  TUpgradeSite site{siteDir.Str()};
  std::unique_ptr<TExchangeHttp> http;
  std::string url;
};

Release& TheRelease() {
  static Release r;
  return r;
}

void BM_Curl(benchmark::State& state) {
  Release& r = TheRelease();
  for (auto _ : state) {
    const testsupport::ProgramResult p =
        testsupport::RunProgram("/usr/bin/curl", {"-s", "-f", "-o", r.work.File("curl.out"), r.url});
    if (p.exitCode != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_Curl)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SignedDownload(benchmark::State& state) {
  Release& r = TheRelease();
  for (auto _ : state)
    if (!DownloadOnce(r.url, r.keys.Certificate(), r.work.File("wmqpt")))
      state.SkipWithError("download failed");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_SignedDownload)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peak resident size (KiB) of this program started again with Args.
long ChildPeakKiB(const std::vector<std::string>& args) {
  const testsupport::ProgramResult p = testsupport::RunProgram(ExecutablePath(), args);
  return p.exitCode == 0 ? std::atol(p.out.c_str()) : -1;
}

void BM_PeakMemory(benchmark::State& state) {
  Release& r = TheRelease();
  long base = 0, peak = 0;
  for (auto _ : state) {
    base = ChildPeakKiB({"--child"});
    peak = ChildPeakKiB({"--child", r.url, r.keys.Certificate(), r.work.File("child")});
  }
  if (base < 0 || peak < 0) state.SkipWithError("child failed");
  state.counters["file_MiB"] = static_cast<double>(kFileSize) / (1 << 20);
  state.counters["peak_over_base_MiB"] = static_cast<double>(peak - base) / 1024;
  state.counters["peak_per_file"] = static_cast<double>(peak - base) * 1024 / static_cast<double>(kFileSize);
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") {
    if (argc == 5 && !DownloadOnce(argv[2], argv[3], argv[4])) return 1;
    // The peak resident size of this process image (VmHWM): unlike
    // getrusage's figure it does not carry the starting process's over the exec.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) std::printf("%ld\n", std::atol(line.c_str() + 6));
    return 0;
  }
  bench::RatioOptions options;
  options.title = "Time per 20 MB signed download against curl on the same URL (same run; goal <= 1.5x):";
  options.yardsticksOf = [](const std::string& name) {
    return name == "BM_SignedDownload" ? std::vector<std::string>{"BM_Curl"} : std::vector<std::string>{};
  };
  return bench::RunWithRatios(argc, argv, options);
}
