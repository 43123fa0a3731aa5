#include "cli/CliWatch.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <unordered_set>

#include "app/uDM.h"
#include "board/uBoard.h"
#include "refdata/uRefData.h"
#include "app/uSession.h"
#include "cli/CliCommands.h"
#include "cli/CliJson.h"

namespace {

// "YYYY-MM-DD hh:mm:ss" of an MS-DOS packed date and time.
std::string DosText(uint32_t packed) {
  const unsigned date = packed >> 16, time = packed & 0xFFFF;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15,
                date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return buf;
}

void Emit(std::ostream& out, const TJsonObject& line) {
  out << line.Text() << '\n' << std::flush;
}

// The watch is the board's owner: its thread (the command's) runs the
// merges the refresh thread hands over.
class TWatchHost : public TBoardHost {
 public:
  void PostPending() override {
    std::lock_guard lock(mutex_);
    posted_ = true;
    cv_.notify_all();
  }
  void BoardChanged() override { changed = true; }
  void StoreCleared() override { cleared = true; }
  void RefreshFailed() override { failed = true; }

  // Waits until a merge is handed over or Ms passed.
  void Wait(int ms) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return posted_; });
    posted_ = false;
  }

  bool changed = false, cleared = false, failed = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool posted_ = false;
};

}  // namespace

std::optional<int32_t> CliCityCode(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (!text.empty() && ec == std::errc() && ptr == end) {
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  for (const TCityInformation& city : CityTable())
    if (city.Name == text) return city.Code;
  return std::nullopt;
}

int CliWatch(TdmMain& dm, int32_t city, int32_t category, std::ostream& out,
             const std::function<bool()>& stop) {
  TClientChannel channel(dm);
  TDmBoardSession session(dm);
  TWatchHost host;
  TBoard board(channel, session, host);
  std::unordered_set<int64_t> seen;

  // Every loaded slot not told yet, the oldest first.
  auto emitNew = [&] {
    const TBoardStore& store = board.Store();
    for (int32_t i = board.Count() - 1; i >= 0; --i) {
      const TMyMsgItem& m = store[i];
      if (m.LoadState != lsLoaded || !seen.insert(m.Key).second) continue;
      TJsonObject line;
      line.Str("type", "message")
          .Int("index", i)
          .Int("position", board.Count() - i)
          .Int("key", m.Key)
          .Str("pubTime", DosText(m.PubTime))
          .Int("state", m.State)
          .Int("category", m.Category)
          .Int("location", m.Location)
          .Gbk("content", m.Content())
          .Gbk("tel", m.Tel())
          .Gbk("publisher", m.Publisher());
      Emit(out, line);
    }
  };
  auto error = [&](const std::string& message) {
    TJsonObject line;
    line.Str("type", "error").Str("command", "watch").Str("error", "network").Str("message", message);
    Emit(out, line);
    return kCliNetwork;
  };

  try {
    board.StartList(city, category);
  } catch (const Exception& e) {
    return error(e.MessageUtf8());
  }
  if (board.RefreshPaused()) return error(board.Prompt());
  TJsonObject start;
  start.Str("type", "watch").Int("city", city).Int("category", category).Int("total", board.Total());
  Emit(out, start);
  emitNew();
  host.changed = host.cleared = false;

  while (!stop()) {
    host.Wait(200);
    board.RunPending();
    if (host.cleared) {
      host.cleared = false;
      TJsonObject line;
      line.Str("type", "reset").Int("total", board.Total());
      Emit(out, line);
    }
    if (host.changed) {
      host.changed = false;
      emitNew();
    }
    if (host.failed) {
      TJsonObject line;
      line.Str("type", "paused").Str("message", board.Prompt());
      Emit(out, line);
      return kCliNetwork;
    }
  }
  return kCliOk;
}
