// The board's data side: the store of board slots that mirrors the server's
// list for one city and category (or one search result), the refresh thread
// that keeps it fresh, and the paging that loads older messages only when
// the row painter meets them.
//
// The server holds the list; the board keeps one slot per message, index 0
// the newest. Slots start empty and are filled by the newest page, which
// the thread asks for every five seconds, or by older pages that the
// painter queues (QueueMissing) when it meets empty slots. On the wire a
// slot is addressed by its distance from the oldest end (FromEnd: the
// oldest slot is 1, slot index = count - FromEnd), which does not change
// when newer messages arrive at the top.
//
// Threads. The board belongs to one thread, its owner (the GUI thread of
// the main window; the main thread of the command-line watch): the store,
// Total, NewestKey, the view fields and every host call live there. The
// refresh thread makes exchanges and hands each result to the owner: it
// parks the merge, asks the host to run RunPending on the owner thread, and
// waits until the merge has run (or the board is being destroyed). It holds
// no lock while it waits, and the channel's exchange lock only during an
// exchange. The owner pauses the thread (PauseRefresh) before every
// exchange of its own on the shared connection; while it waits for the
// thread to go idle it runs the merge the thread may be waiting for. The
// thread reads the board's city, category, mode, Total, NewestKey,
// PendingPages and LastRequestTick as atomics; the page queue is guarded by
// QueueLock. Destruction sets the stop flag, wakes the thread and waits for
// it (at most the exchange in progress).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/uBoardExchange.h"
#include "board/uSearchQuery.h"

class TSessionChannel;

// The status texts of the board (UTF-8).
inline constexpr const char* kBoardQueryingText = "查询中...";
inline constexpr const char* kBoardListFailedText = "列表失败";
inline constexpr const char* kBoardSearchFailedText = "搜索失败";
inline constexpr const char* kBoardNetworkErrorText = "网络错误，请重新搜索。";

// What the board needs of the session besides its channel.
class TBoardSession {
 public:
  virtual ~TBoardSession() = default;
  // Makes sure a connection exists; true when this call opened it. Errors
  // pass on (no server could be reached).
  virtual bool Connect() = 0;
  // Logs in again with the session's own credentials; false when there is
  // no session to log in again. A refusal raises ELogin.
  virtual bool Relogin() = 0;
  // Logs in with the saved user name and password (the periodic login).
  virtual void Login() = 0;
  // Tick of the last successful login.
  virtual uint32_t LoginTick() const = 0;
  // Closes the connection (the next exchange connects anew).
  virtual void Disconnect() = 0;
  // The address of the server in use, for the log.
  virtual std::string ServerAddress() const = 0;
  // The list shown (0 in search mode) and when it was started, for the
  // telephone look-up and the usage report.
  virtual void SetListCity(int32_t city) = 0;
  virtual void SetListStartTick(uint32_t tick) = 0;
};

// The session of a data module (app/uDM.h) for the board.
class TdmMain;
class TDmBoardSession : public TBoardSession {
 public:
  explicit TDmBoardSession(TdmMain& dm) : dm_(dm) {}
  bool Connect() override;
  bool Relogin() override;
  void Login() override;
  uint32_t LoginTick() const override;
  void Disconnect() override;
  std::string ServerAddress() const override;
  void SetListCity(int32_t city) override;
  void SetListStartTick(uint32_t tick) override;

 private:
  TdmMain& dm_;
};

// What the board needs of its owner (the main window implements it).
class TBoardHost {
 public:
  virtual ~TBoardHost() = default;
  // Any thread: have the owner thread call the board's RunPending soon
  // (the window posts itself a call). Never waits.
  virtual void PostPending() = 0;
  // Owner thread: the slots changed; repaint the board.
  virtual void BoardChanged() {}
  // Owner thread: the status text changed (Prompt()); Now: show it at once.
  virtual void PromptChanged(bool now) { (void)now; }
  // Owner thread: the store was emptied (the view is back at row 0).
  virtual void StoreCleared() {}
  // Owner thread: the thread paused itself after failing cycles.
  virtual void RefreshFailed() {}
  // Owner thread: PauseRefresh is waiting for the thread (true) or done.
  virtual void SetBusy(bool busy) { (void)busy; }
  // Owner thread: a start found no session on a new connection; the login
  // window in re-login mode. True when the user logged in.
  virtual bool LoginDialog() { return false; }
};

// An older-page request: Count slots (1 to 10) from FromEnd towards the
// oldest end.
struct TPageRequest {
  int32_t FromEnd = 0;
  int32_t Count = 0;
  friend bool operator==(const TPageRequest&, const TPageRequest&) = default;
};

// The slots, index 0 newest. Kept oldest first underneath, so that new
// slots at the top are appended in bulk and a slot's FromEnd is its place.
class TBoardStore {
 public:
  int32_t Count() const { return static_cast<int32_t>(slots_.size()); }
  TMyMsgItem& operator[](int32_t index) { return slots_[slots_.size() - 1 - static_cast<size_t>(index)]; }
  const TMyMsgItem& operator[](int32_t index) const {
    return slots_[slots_.size() - 1 - static_cast<size_t>(index)];
  }
  bool Valid(int32_t index) const { return index >= 0 && index < Count(); }
  // Adds N empty slots at the top (index 0).
  void InsertEmptyAtTop(int32_t n) { slots_.resize(slots_.size() + static_cast<size_t>(n)); }
  void Clear() {
    slots_.clear();
    slots_.shrink_to_fit();
  }

 private:
  std::vector<TMyMsgItem> slots_;  // oldest first
};

// The timing of the board; tests and benchmarks shorten it.
struct TBoardOptions {
  uint32_t PollInterval = 5000;       // ms between two newest pages
  uint32_t ReloginInterval = 300000;  // ms between two periodic logins
  uint32_t IdleStep = 5000;           // ms the idle thread sleeps at most (it is woken for work)
  int32_t FailuresToPause = 4;        // failed cycles in a row that pause the thread
  std::function<uint32_t()> Tick;     // the millisecond tick counter; empty: GetTickCount
};

class TBoard {
 public:
  // The largest total a list may report: a server's total above it fails
  // the merge rather than take the memory of a board that size.
  static constexpr int32_t kMaxTotal = 1000000;
  // Slots one older-page request covers at most.
  static constexpr int32_t kPageSize = 10;

  // Channel, session and host must outlive the board. The thread starts
  // at once, paused.
  TBoard(TSessionChannel& channel, TBoardSession& session, TBoardHost& host, TBoardOptions options = {});
  // Stops the thread and waits for it.
  ~TBoard();
  TBoard(const TBoard&) = delete;
  TBoard& operator=(const TBoard&) = delete;

  // --- starts (owner thread) ---------------------------------------------

  // List mode for City and Category; loads the newest page at once and
  // resumes the thread. The connect's error passes on (the prompt keeps
  // "查询中..."); later failures close the connection and set "列表失败".
  void StartList(int32_t city, int32_t category);
  // Search mode: AllKeys, AnyKeys (GBK, one keyword per CR LF line) are
  // sent with City and Category; a refused search, like any failure, writes
  // three log lines, closes the connection and sets "搜索失败".
  void StartSearch(int32_t city, int32_t category, const std::string& allKeys, const std::string& anyKeys);

  // --- the thread (owner thread) -----------------------------------------

  // Stops the thread: waits until it is idle, running the merges it hands
  // over meanwhile.
  void PauseRefresh();
  void ResumeRefresh();
  bool RefreshPaused() const;
  // Runs the merge the thread handed over, if any (the host's posted call).
  void RunPending();

  // --- the store (owner thread) ------------------------------------------

  const TBoardStore& Store() const { return store_; }
  TBoardStore& Store() { return store_; }
  int32_t Count() const { return store_.Count(); }
  int32_t Total() const { return total_.load(); }
  int64_t NewestKey() const { return newestKey_.load(); }
  int32_t BoardCity() const { return boardCity_.load(); }
  int32_t BoardCategory() const { return boardCategory_.load(); }
  const std::string& AllKeys() const { return allKeys_; }
  const std::string& AnyKeys() const { return anyKeys_; }
  bool SearchMode() const { return searchMode_.load(); }

  // Empties the store; TopIndex and SelIndex go to 0.
  void ClearStore();
  // Total := N; empty slots are added at the top until the store holds N
  // (it never shrinks here); then the prompt. A negative N or one above
  // kMaxTotal raises.
  void SetTotal(int32_t n);
  // The painter met empty slot I: marks up to 10 neighbouring empty slots
  // requested (forward first, then backward) and queues one request.
  void QueueMissing(int32_t index);
  // Slot I must be loaded again (its state changed): requested, and its
  // one-slot request queued twice; the next newest page repaints.
  void RequeueMessage(int32_t index);

  // The merges of a page into the store (owner thread). FromEnd: the
  // older page's request.
  void MergeNew(TBoardPage page);
  void MergeOld(TBoardPage page, int32_t fromEnd);

  // An older page that failed: its slots still requested go back to empty,
  // so that the painter asks for them again.
  void ReleaseRequested(const TPageRequest& request);

  // The queued older-page requests (a copy) and their count.
  std::vector<TPageRequest> PageQueue() const;
  int32_t PendingPages() const { return pendingPages_.load(); }
  uint32_t LastRequestTick() const { return lastRequestTick_.load(); }

  // --- the view (owner thread) -------------------------------------------

  int32_t TopIndex = 0;
  int32_t SelIndex = 0;
  int32_t RowsPerPage = 1;
  // The repaint mark: 1 asks the next newest page to repaint even when it
  // brings no message.
  int32_t RepaintMark = 0;

  // Navigation; each returns whether the view changed (the caller then
  // repaints and calls UpdatePrompt).
  bool FirstPage();
  bool PriorPage();
  bool NextPage();
  bool LastPage();
  bool RowUp();
  bool RowDown();
  // The row R of the visible page was touched.
  bool SelectRow(int32_t row);

  // The status line (UTF-8): "<city> 总数<n>" (list) or "<city> 找到<n>"
  // (search), then "当前<sel+1>" when the total is above 0.
  std::string PromptText() const;
  // Prompt := PromptText(), told to the host.
  void UpdatePrompt();
  const std::string& Prompt() const { return prompt_; }
  void SetPrompt(const std::string& textUtf8, bool now = false);

 private:
  class TStopped {};
  void Execute();  // the thread's loop
  void Preamble();
  void RefreshNew();
  void RefreshOld();
  void ShowRefreshFailure();
  // The thread: hands Task to the owner and waits until it ran; its
  // exception passes on. TStopped when the board is being destroyed.
  void RunOnOwner(std::function<void()> task);
  void WaitForWork();
  // Owner thread: wakes the thread for work just queued.
  void WakeThread();
  uint32_t Now() const;
  bool Elapsed(uint32_t since, uint32_t interval) const;
  // Empty the queue (the starts).
  void ResetQueue();
  bool LoggedInOn(bool newConnection);
  void ResetFor(int32_t city, int32_t category, const std::string& allKeys, const std::string& anyKeys);

  TBoardSession& session_;
  TBoardHost& host_;
  TBoardOptions options_;
  TBoardExchange exchange_;
  // The search of the connection; set up again by itself when the server
  // answers a result request with a reset (a new connection after a
  // fail-over no longer holds it). Set by the owner while the thread is
  // paused, read by the thread afterwards.
  TSearchExchange search_;

  TBoardStore store_;
  std::atomic<int32_t> total_{0};
  std::atomic<int64_t> newestKey_{0};
  std::atomic<int32_t> boardCity_{0};
  std::atomic<int32_t> boardCategory_{bcAll};
  std::atomic<bool> searchMode_{false};
  std::string allKeys_, anyKeys_;
  std::atomic<uint32_t> lastRequestTick_{0};
  std::string prompt_;

  // QueueLock: the page queue and PendingPages' writes.
  mutable std::mutex queueLock_;
  std::deque<TPageRequest> pageQueue_;
  std::atomic<int32_t> pendingPages_{0};

  // The pause handshake and the merge hand-off.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool paused_ = true;  // guarded by mutex_
  bool idle_ = false;   // set by the thread when it saw paused_
  bool stopping_ = false;
  std::function<void()> pending_;  // the merge the thread waits for
  bool mergeDone_ = false;         // MergeDoneEvent
  std::exception_ptr mergeError_;

  std::thread thread_;
};
