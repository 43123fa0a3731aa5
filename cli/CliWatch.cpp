#include "cli/CliWatch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <unordered_set>

#include "app/uDM.h"
#include "app/uSession.h"
#include "board/uBoard.h"
#include "cli/CliSupport.h"

namespace {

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
      Emit(out, MessageLine(m, i, board.Count() - i));
    }
  };
  // The board connects on its thread; the watch waits for the first page.
  board.StartList(city, category);
  board.AwaitStart();
  // The board keeps the cause to itself and shows it in its prompt (the
  // connect's own message when no server could be reached).
  if (board.RefreshPaused())
    return EmitNetworkError(out, "watch", board.Prompt(), "the list could not be started");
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
