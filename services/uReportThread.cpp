#include "services/uReportThread.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "app/uDM.h"
#include "zrbase/ZRTick.h"
#include "services/uUpgrade.h"
#include "zrnet/ZRTCPClient.h"
#include "zrnet/ZRTCPStream.h"

std::string CutToBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  const size_t high = std::count_if(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n),
                                    [](char c) { return static_cast<unsigned char>(c) > 0xA0; });
  return std::string(text.substr(0, high % 2 == 1 ? n - 1 : n));
}

TMPUserReport02Request MakeUsageReport(const TReportScreen& screen, const TOsVersion& os,
                                       const TReportSource& source, uint32_t now) {
  TMPUserReport02Request r;
  // Computed on 32 unsigned bits: a screen wider than 2047 pixels wraps as
  // the field's width does.
  r.Screen = static_cast<int32_t>(static_cast<uint32_t>(screen.Width) * (1u << 20) +
                                  static_cast<uint32_t>(screen.Height) * (1u << 8) +
                                  static_cast<uint32_t>(screen.Depth));
  r.OsPlatform = os.Platform;
  r.OsMajor = os.Major;
  r.OsMinor = os.Minor;
  r.OsBuild = os.Build;
  r.Platform = std::string(kReportPlatformPrefix) + source.CityViewHitCount;
  r.Reserved = 0;
  r.ClientBuild = source.ClientBuild;
  r.FirstRun = source.FirstRun;
  r.RunCount = source.RunCount;
  r.EchoA = source.EchoA;
  r.UserName = CutToBytes(source.UserName, 40);
  r.Terminal = CutToBytes(source.Terminal, 32);
  r.Region = source.Region;
  r.EchoB = source.EchoB;
  // Differences on the wrapping counter, divided without sign.
  r.Uptime = static_cast<int32_t>(static_cast<uint32_t>(now - source.StartTick) / 1000);
  r.ListRegion = source.ListCity;
  r.ListAge = static_cast<int32_t>(static_cast<uint32_t>(now - source.ListStartTick) / 1000);
  r.Note.clear();
  r.NoteAge = 0;
  r.UploadCount = source.UploadCount;
  r.Reserved2 = 0;
  r.Text.clear();
  return r;
}

TReportSource ReadReportSource(TdmMain& dm) {
  TReportSource s;
  const TSettings settings = dm.Config().Value();
  s.ClientBuild = dm.BuildNumber();
  s.FirstRun = settings.FirstRun;
  s.RunCount = settings.RunCount;
  s.UploadCount = settings.UploadCount;
  s.CityViewHitCount = settings.CityViewHitCount;
  const std::shared_ptr<const TSession> session = dm.Session();
  s.EchoA = session->EchoA;
  s.EchoB = session->EchoB;
  s.Region = session->Region;
  s.UserName = session->User;
  s.Terminal = session->Terminal;
  s.StartTick = dm.StartTick();
  s.ListCity = dm.ListCity;
  s.ListStartTick = dm.ListStartTick;
  return s;
}

// ------------------------------------------------------------ the thread

TReportThread::TReportThread(TdmMain& dm, TOptions options) : dm_(dm), options_(std::move(options)) {
  if (!options_.OsGiven) options_.Os = ReadOsVersion();
  if (!options_.Tick) options_.Tick = [] { return GetTickCount(); };
  if (options_.PollMs == 0) options_.PollMs = 1;
  thread_ = std::thread([this] { Execute(); });
}

TReportThread::~TReportThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TReportThread::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  terminated_ = true;
  // A report waiting on a silent server ends now rather than after its
  // read time-out.
  if (activeSocket_ >= 0) ::shutdown(activeSocket_, SHUT_RDWR);
  wake_.notify_all();
}

uint32_t TReportThread::Now() const {
  return options_.Tick();
}

void TReportThread::Execute() {
  schedule_ = TReportSchedule(Now(), options_.PeriodMs);  // the first report: one period from now
  std::unique_lock<std::mutex> lock(mutex_);
  while (!terminated_) {
    lock.unlock();
    try {
      ReportIfDue();
    } catch (...) {
      // Nothing is shown or logged; the back-off decides the next attempt.
    }
    lock.lock();
    // An idle client wakes once per report, not many times a second.
    const uint32_t wait = std::clamp<uint32_t>(schedule_.UntilDue(Now()), 1, options_.PollMs);
    wake_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return terminated_; });
  }
}

void TReportThread::ReportIfDue() {
  if (!schedule_.Due(Now())) return;
  try {
    SendReport();
  } catch (...) {
    schedule_.Failed(Now());
    ++failures_;
    throw;
  }
  schedule_.Succeeded(Now());
  ++reports_;
}

void TReportThread::SendReport() {
  // The server in use, asked under the exchange lock so that no other
  // thread's exchange runs meanwhile.
  const std::string address = ServerInUse(dm_);

  TZRTCPClient client;
  // Bounded like every connect: a shutdown cannot cut it short (the socket
  // is known to the thread only once connected).
  client.SetConnectTimeout(static_cast<int32_t>(dm_.Deploy().ConnectTimeoutMs));
  client.Connect(address, dm_.Deploy().ReportPort);
  struct TActive {
    TReportThread& self;
    TActive(TReportThread& s, int fd) : self(s) {
      std::lock_guard<std::mutex> lock(self.mutex_);
      if (self.terminated_) throw EAbort();
      self.activeSocket_ = fd;
    }
    ~TActive() {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.activeSocket_ = -1;
    }
  } active(*this, client.Handler()->Handle());

  TZRTCPStream stream(client.Handler());
  stream.SetTimeout(options_.TimeoutMs);
  const TMPUserReport02Request request =
      MakeUsageReport(options_.Screen, options_.Os, ReadReportSource(dm_), Now());
  const uint8_t prefix[3] = {kMPPacketMarker, TMPUserReport02Request::kCommand,
                             TMPUserReport02Request::kVersion};
  try {
    stream.WriteBuffer(prefix, sizeof prefix);
  } catch (const Exception&) {
    // The next write fails in turn when the connection is gone.
  }
  request.SaveToStream(stream);
  TMPUserReport02Response response;
  response.LoadFromStream(stream);
}
