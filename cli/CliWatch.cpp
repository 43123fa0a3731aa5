#include "cli/CliWatch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <unordered_set>

#include "app/uDM.h"
#include "app/uSession.h"
#include "board/uBoardView.h"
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
  void OfflineChanged(bool offline) override { (offline ? wentOffline : cameBack) = true; }

  // Waits until a merge is handed over or Ms passed.
  void Wait(int ms) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return posted_; });
    posted_ = false;
  }

  bool changed = false, cleared = false, failed = false, wentOffline = false, cameBack = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool posted_ = false;
};

// Tells the offers of a board once each, the oldest first. Positions count
// from the oldest end and stay with their offers, so the offers above the
// newest one told are the new ones; those that a newest page did not carry
// (more arrived than it holds, as after an outage) are asked for as the
// painter asks for rows, and the newer ones wait until the gap is filled.
class TOfferTeller {
 public:
  TOfferTeller(TBoard& board, std::ostream& out) : board_(board), out_(out) {}

  // The list starts anew (a start, a rebuilt list): the loaded offers at
  // the top of its next newest page are the first to tell; nothing below
  // them is.
  void Restart() { restart_ = true; }

  void Tell() {
    const TBoardStore& store = board_.Store();
    const int32_t count = board_.Count();
    if (restart_) {
      // A list emptied by a reset has no newest page yet.
      if (count == 0 || store[0].LoadState != lsLoaded) return;
      int32_t loaded = 0;
      while (loaded < count && store[loaded].LoadState == lsLoaded) ++loaded;
      told_ = count - loaded;
      restart_ = false;
    }
    bool gap = false;
    for (int32_t position = told_ + 1; position <= count; ++position) {
      const int32_t index = count - position;
      const TMyMsgItem& m = store[index];
      if (m.LoadState == lsEmpty) board_.QueueMissing(index);  // this and up to 9 newer ones
      if (m.LoadState != lsLoaded) {
        gap = true;
        continue;
      }
      if (gap) continue;
      told_ = position;
      if (seen_.insert(m.Key).second) Emit(out_, MessageLine(m, index, position));
    }
  }

 private:
  TBoard& board_;
  std::ostream& out_;
  bool restart_ = true;
  int32_t told_ = 0;                  // the position of the newest offer told
  std::unordered_set<int64_t> seen_;  // keys told (a rebuilt list may move them)
};

}  // namespace

int CliWatch(TdmMain& dm, int32_t city, int32_t category, std::ostream& out,
             const std::function<bool()>& stop, TWatchOptions options) {
  TClientChannel channel(dm);
  TDmBoardSession session(dm);
  TWatchHost host;
  if (options.ExitOnFailure) options.Board.RetryFirst = 0;
  TBoard board(channel, session, host, options.Board);
  // The status line the window would show: the watch tells it with a failure.
  TBoardView view(board, host);
  TOfferTeller teller(board, out);

  // The board connects on its thread; the watch waits for the first page.
  board.StartList(city, category);
  board.AwaitStart();
  // The board keeps the cause to itself and shows it in its view's status
  // line (the connect's own message when no server could be reached).
  if (board.RefreshPaused())
    return EmitNetworkError(out, "watch", view.Prompt(), "the list could not be started");
  TJsonObject start;
  start.Str("type", "watch").Int("city", city).Int("category", category).Int("total", board.Total());
  Emit(out, start);
  teller.Tell();
  host.changed = host.cleared = false;

  while (!stop()) {
    host.Wait(200);
    board.RunPending();
    if (host.wentOffline) {
      host.wentOffline = false;
      TJsonObject line;
      line.Str("type", "offline").Str("message", view.Prompt()).Int("retryIn", board.RetryIn());
      Emit(out, line);
    }
    if (host.cameBack) {
      host.cameBack = false;
      TJsonObject line;
      line.Str("type", "online").Int("total", board.Total());
      Emit(out, line);
    }
    if (host.cleared) {
      host.cleared = false;
      TJsonObject line;
      line.Str("type", "reset").Int("total", board.Total());
      Emit(out, line);
      teller.Restart();
    }
    if (host.changed) {
      host.changed = false;
      teller.Tell();
    }
    if (host.failed && options.ExitOnFailure) {
      TJsonObject line;
      line.Str("type", "paused").Str("message", view.Prompt());
      Emit(out, line);
      return kCliNetwork;
    }
    host.failed = false;
  }
  return kCliOk;
}
