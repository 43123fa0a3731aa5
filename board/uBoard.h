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
// Total, NewestKey, the board's view and every host call live there. The
// owner never waits on the network: a start (StartList, StartSearch) only
// hands its job to the refresh thread, which connects, logs in and fetches
// the first page. The refresh thread makes every board exchange and hands
// each result to the owner: it parks the merge (or the login window a start
// needs), asks the host to run RunPending on the owner thread, and waits
// until it has run (or the board is being destroyed). It holds no lock
// while it waits, and the channel's exchange lock only during an exchange.
// The owner pauses the thread (PauseRefresh) before every exchange of its
// own on the shared connection; while it waits for the thread to go idle it
// runs what the thread hands over and lets the host process its window
// events, and an exchange that outlasts a short grace is cut short
// (TBoardSession::CutExchange; a cut cycle is not a failed one). The thread
// reads the board's city, category, mode, Total, NewestKey, PendingPages
// and LastRequestTick as atomics; the page queue is guarded by QueueLock.
// Destruction sets the stop flag, cuts the exchange in progress and waits
// for the thread.
//
// Failures. After FailuresToPause failed cycles in a row the thread closes
// the connection and pauses itself: the board is offline. It then tries by
// itself, each try one newest page (a new connection logs in first), after
// a step of RetryFirst that doubles with each failed try up to RetryMax; a
// success of any exchange ends the back-off, and the try's merge brings the
// board back (the status line is the list's again, the host is told). While
// offline the status line tells when the next try is due (BoardRetryText;
// the view turns the countdown with UpdateRetryPrompt). The owner's own
// commands go on as ever: a pause holds the tries until the resume, after which the
// thread polls at once; a start ends the offline state, and a start that
// fails leaves its text and its pause with no tries (the user asked for
// that list; the next command starts it again). RetryFirst 0 turns the
// tries off: the pause after failures then shows "网络错误，请重新搜索。"
// and waits for a command.
//
// The view. The cursor over the store, the navigation and the status line
// are the view's (TBoardView, board/uBoardView.h), which the board tells on
// the owner thread when the store is emptied and when its status changes.
//
// A kept page. Before its first list the board may show a page kept from an
// earlier run (ShowKept, board/uBoardCache.h), marked with its age in the
// status line, until the first page of a start replaces it. Read-only, it
// is the offline view of a dead zone: the board then never connects (starts
// and resumes are ignored) and the status line says how old the page is.
// The board hands the newest page of its list to a keeper (SetKeeper) after
// a merge that changed it, at most every KeepInterval, before a start
// replaces the list, and when asked (KeepNow).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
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
// A start found no session on its new connection and the user did not log in.
inline constexpr const char* kBoardNoLoginText = "未登录";
// After a kept page's age: its list is being fetched; no server could be reached.
inline constexpr const char* kBoardUpdatingText = "更新中...";
inline constexpr const char* kBoardUnreachedText = "网络中断";

// The status line of a board that tries again by itself after failures
// (UTF-8), MsLeft ms before the next try: "网络中断，12秒后重试", and
// "网络中断，重试中..." once the try is due or under way. The seconds are
// rounded up to whole seconds within the last 10, to 5 within the last
// minute and to 10 above, so that a countdown changes its text 26
// times in a step of two minutes instead of 120. At most 13 characters: it
// fits the status line as the list's does.
std::string BoardRetryText(int64_t msLeft);
// Ms until BoardRetryText(MsLeft - passed) differs from BoardRetryText(MsLeft);
// -1 when it never does (the try is due).
int64_t BoardRetryTextChangesIn(int64_t msLeft);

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
  // Any thread: cuts the exchange in progress short (its reads and writes
  // fail at once; the connection is lost); nothing when none runs.
  virtual void CutExchange() = 0;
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
  void CutExchange() override;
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
  // Owner thread: the status text of the board's view changed
  // (TBoardView::Prompt()); Now: show it at once.
  virtual void PromptChanged(bool now) { (void)now; }
  // Owner thread: the store was emptied (the view is back at row 0).
  virtual void StoreCleared() {}
  // Owner thread: the thread paused itself after failing cycles (again
  // after each failed try of its own).
  virtual void RefreshFailed() {}
  // Owner thread: the board went offline (it paused itself after failures
  // and tries again by itself; Offline() true) or left that state (a page
  // arrived, or a start took over; false).
  virtual void OfflineChanged(bool offline) { (void)offline; }
  // Owner thread: a try was scheduled (on going offline and after each
  // failed try); the status line shows the new countdown. An owner that
  // keeps the countdown going calls its view's UpdateRetryPrompt now and
  // again after the time it returns.
  virtual void RetryScheduled() {}
  // Owner thread: PauseRefresh is waiting for the thread (true) or done.
  // While busy, user input must not start another command (the window
  // drops it), but the window goes on painting.
  virtual void SetBusy(bool busy) { (void)busy; }
  // Owner thread: handle the window events that are pending (painting,
  // timers, posted calls) and return. PauseRefresh calls it while it
  // waits, so that the window stays painted; an owner without events
  // leaves it empty.
  virtual void ProcessEvents() {}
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

// Keeps the newest page of a list for a dead zone (board/uBoardCache.h).
class TBoardKeeper {
 public:
  virtual ~TBoardKeeper() = default;
  // Owner thread: Store is City's list in Category as the board shows it.
  virtual void Keep(const TBoardStore& store, int32_t city, int32_t category) = 0;
};

// What the board tells the view over it (TBoardView, board/uBoardView.h),
// on the owner thread.
class TBoardViewer {
 public:
  virtual ~TBoardViewer() = default;
  // The store was emptied: the view is back at row 0.
  virtual void StoreCleared() = 0;
  // The status line := Text (UTF-8), the board's own words: a start under
  // way, its failure, a network error. Now: shown at once.
  virtual void ShowStatus(const std::string& textUtf8, bool now) = 0;
  // The status line := the view's own: the list's, the countdown while
  // offline, a kept page's age.
  virtual void UpdateStatus(bool now) = 0;
  // The status line := the kept page's age and note, offline or not.
  virtual void ShowKeptStatus(bool now) = 0;
};

// The timing of the board; tests and benchmarks shorten it.
struct TBoardOptions {
  uint32_t PollInterval = 5000;       // ms between two newest pages
  uint32_t ReloginInterval = 300000;  // ms between two periodic logins
  uint32_t IdleStep = 120000;         // ms the idle thread sleeps at most (it is woken for work and
                                      // sleeps until the next poll or try; another Tick: shorter)
  int32_t FailuresToPause = 4;        // failed cycles in a row that pause the thread
  uint32_t RetryFirst = 5000;         // ms from that pause to the first try by itself; 0: no tries
  uint32_t RetryMax = 120000;         // the longest step (each failed try doubles the step)
  uint32_t RetryTextStep = 10000;     // ms between two updates of the countdown at most (another Tick: less)
  uint32_t PauseGrace = 500;          // ms a pause lets the exchange in progress end before cutting it
  uint32_t EventStep = 10;            // ms between two turns of the owner's events while a pause waits
  uint32_t KeepInterval = 60000;      // ms between two keeps of a changing list at least
  uint32_t KeptTextStep = 60000;      // ms between two updates of a kept page's age at most
  std::function<uint32_t()> Tick;     // the millisecond tick counter; empty: GetTickCount
};

class TBoard : public TBoardPause {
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
  ~TBoard() override;
  TBoard(const TBoard&) = delete;
  TBoard& operator=(const TBoard&) = delete;

  // --- starts (owner thread) ---------------------------------------------

  // List mode for City and Category. Shows "查询中...", stops the cycle in
  // progress and hands the start to the thread, then returns: the thread
  // connects, logs in again on a new connection (asking the owner for the
  // login window when there is no session), fetches the newest page and
  // hands it over; its merge empties the board for the new list, so the
  // old list stays until then. Every end leaves its text: the page's
  // status line; the connect error's own message; "未登录" when the user
  // did not log in; "列表失败" for any later failure (the connection is
  // closed). Only a success resumes the refresh. A start cut by a pause
  // runs again when the refresh resumes.
  void StartList(int32_t city, int32_t category);
  // Search mode for Query (a query with no keywords lists its city, as
  // StartList does); a refused search, like any failure after the connect,
  // writes three log lines, closes the connection and sets "搜索失败".
  void StartSearch(const TSearchQuery& query);
  // A start is under way (from StartList/StartSearch until its end).
  bool Starting() const;
  // For owners without an event loop (the command line, tests, benchmarks):
  // waits until the start has ended, running what the thread hands over.
  void AwaitStart();

  // --- the thread (owner thread) -----------------------------------------

  // Stops the thread: waits until it is idle, running what it hands over
  // and the host's ProcessEvents meanwhile (the host is busy). An exchange
  // still running after PauseGrace is cut short (and again after each
  // further PauseGrace). Called again while it waits (a second command from
  // the events it processes), it raises a silent EAbort.
  void PauseRefresh() override;
  // Lets the thread go on (an offline board polls at once). Ignored while
  // PauseRefresh waits: the command that paused resumes when it is done.
  void ResumeRefresh() override;
  // The thread is paused: by the owner, after a failed start, or after
  // failures (offline, trying by itself).
  bool RefreshPaused() const;
  // Runs the merge the thread handed over, if any (the host's posted call).
  void RunPending();

  // --- offline after failures (owner thread) -------------------------------

  // The thread paused itself after failures and tries again by itself.
  bool Offline() const { return offline_; }
  // Ms until the next try (0: due or under way, or not offline).
  int32_t RetryIn() const;
  // The step (ms) that the next try waits after the last failure.
  uint32_t RetryStep() const { return offline_ ? retryStep_ : 0; }
  // The owner holds the thread paused for a command (PauseRefresh until
  // ResumeRefresh): no try comes until the resume.
  bool Held() const;

  // --- a kept page (owner thread) ----------------------------------------

  // Shows Items (a kept page of City's list in Category, newest first, all
  // loaded) AgeMs old, in place of what the board holds, until the first
  // page of a start replaces it. ReadOnly: the board never connects from
  // now on (starts and resumes are ignored). Call it before the first start.
  void ShowKept(int32_t city, int32_t category, std::vector<TMyMsgItem> items, int64_t ageMs, bool readOnly);
  // A kept page is shown.
  bool KeptShown() const { return kept_.has_value(); }
  // The board is the offline view: it never connects.
  bool ReadOnly() const { return readOnly_; }
  // How old the kept page is now (ms); 0 when none is shown.
  int64_t KeptAge() const;
  // What follows a kept page's age in the status line (UTF-8): "更新中..."
  // while the start runs, its failure after it failed ("网络中断" when no
  // server could be reached); empty otherwise.
  std::string KeptNote() const { return kept_ ? kept_->Note : std::string(); }

  // Keeper must outlive the board (null: none).
  void SetKeeper(TBoardKeeper* keeper) { keeper_ = keeper; }
  // Hands the list shown to the keeper now (not a search, not a kept page).
  void KeepNow();

  // The view told of the store's and the status line's changes (null:
  // none); the view attaches itself.
  void SetViewer(TBoardViewer* viewer) { viewer_ = viewer; }
  const TBoardOptions& Options() const { return options_; }

  // Any thread: the address of the server in use (empty: no connection);
  // it waits for an exchange under way.
  std::string ServerAddress() const { return session_.ServerAddress(); }

  // --- the store (owner thread) ------------------------------------------

  const TBoardStore& Store() const { return store_; }
  TBoardStore& Store() { return store_; }
  int32_t Count() const { return store_.Count(); }
  int32_t Total() const { return total_.load(); }
  int64_t NewestKey() const { return newestKey_.load(); }
  int32_t BoardCity() const { return boardCity_.load(); }
  int32_t BoardCategory() const { return boardCategory_.load(); }
  bool SearchMode() const { return searchMode_.load(); }
  // The list or search a start put on the board (empty before the first,
  // and for a kept page).
  const TSearchQuery& Query() const { return query_; }
  // The city whose list a start put on the board: 0 in search mode, for a
  // kept page and before the first start. The session is told the same
  // (TBoardSession::SetListCity) for the usage report.
  int32_t ListedCity() const { return listedCity_.load(); }

  // Empties the store (the view goes back to row 0).
  void ClearStore();
  // Total := N; empty slots are added at the top until the store holds N
  // (it never shrinks here); then the status line. A negative N or one above
  // kMaxTotal raises.
  void SetTotal(int32_t n);
  // The painter met empty slot I: marks up to 10 neighbouring empty slots
  // requested (forward first, then backward) and queues one request.
  void QueueMissing(int32_t index);
  // Slot I must be loaded again (its state changed): requested, and its
  // one-slot request queued twice; the next newest page repaints.
  void RequeueMessage(int32_t index);
  // The next newest page repaints even when it brings no message.
  void AskRepaint() { repaintAsked_ = true; }
  bool RepaintAsked() const { return repaintAsked_; }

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

 private:
  class TStopped {};
  // A start: the list (no keywords) or search the board switches to.
  using TStartJob = TSearchQuery;
  void Start(TStartJob job);
  // The thread: runs a start; true when its first page was merged. Its
  // failures end it (text shown, thread paused); a cut passes on.
  bool RunStart(const TStartJob& job, uint64_t serial);
  // The thread: the start Serial ended (Failure: its text, the thread
  // pauses; Unreached: no server could be reached).
  void EndStart(uint64_t serial, const std::string& failure, bool unreached = false);
  // The thread: a new connection of a start logs in again, or else the
  // owner opens the login window. False when the user did not log in.
  bool LoggedInAgain();
  // Owner thread: the first page of a start arrived.
  void ApplyStart(const TStartJob& job, TBoardPage page);
  // The exchange that failed was cut short by a pause.
  bool WasCut() const;
  // Owner thread: a pause that waits too long cuts the exchange in progress.
  void CutCycle();
  void Execute();  // the thread's loop
  void Preamble();
  void RefreshNew();
  // Refresh thread: Page is a poll's answer that leaves the board as it
  // is (no offer, the same total, nothing asked of the next merge).
  bool ChangesNothing(const TBoardPage& page) const;
  void RefreshOld();
  void ShowRefreshFailure();
  // Owner thread: the thread paused itself after failures and tries again
  // at tick Due, Step ms after the failure.
  void ShowRetry(uint32_t due, uint32_t step);
  // Owner thread: the board is no longer offline; Prompt: the status line
  // returns to the list's.
  void LeaveOffline(bool prompt);
  // Owner thread: a newest or older page of the thread was merged.
  void AfterRefresh();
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
  // Owner thread: a merge changed the list; the keeper gets it when the
  // last keep is KeepInterval old.
  void KeepChanged();
  void ResetFor(const TSearchQuery& query);
  // Owner thread: the status line := Text (the board's own words), or the
  // view's own (UpdateStatus); the view tells the host.
  void ShowStatus(const std::string& textUtf8, bool now = false);
  void UpdateStatus(bool now = false);

  TBoardSession& session_;
  TBoardHost& host_;
  TBoardOptions options_;
  TBoardExchange exchange_;
  // The search of the connection; set up again by itself when the server
  // answers a result request with a reset (a new connection after a
  // fail-over no longer holds it). Used by the thread only (a start sets
  // it up).
  TSearchExchange search_;

  TBoardStore store_;
  std::atomic<int32_t> total_{0};
  std::atomic<int64_t> newestKey_{0};
  std::atomic<int32_t> boardCity_{0};
  std::atomic<int32_t> boardCategory_{bcAll};
  std::atomic<bool> searchMode_{false};
  std::atomic<int32_t> listedCity_{0};
  TSearchQuery query_;
  std::atomic<uint32_t> lastRequestTick_{0};
  TBoardViewer* viewer_ = nullptr;  // owner thread
  // Written on the owner thread; the refresh thread reads both to tell a
  // poll that brings nothing the owner needs to see.
  std::atomic<bool> repaintAsked_{false};
  // Owner thread: offline after failures, the next try's tick and its step.
  std::atomic<bool> offline_{false};
  uint32_t retryDue_ = 0;
  uint32_t retryStep_ = 0;
  // Owner thread: the kept page shown, and the keeper.
  struct TKept {
    int64_t AgeMs = 0;     // its age when shown
    uint32_t ShownAt = 0;  // the tick it was shown at
    std::string Note;      // what follows the age in the status line (not read-only)
  };
  std::optional<TKept> kept_;
  bool readOnly_ = false;
  TBoardKeeper* keeper_ = nullptr;
  bool keepDirty_ = false;  // a merge changed the list since the last keep
  bool keptOnce_ = false;   // the list was kept at least once
  uint32_t lastKeepTick_ = 0;

  // QueueLock: the page queue and PendingPages' writes.
  mutable std::mutex queueLock_;
  std::deque<TPageRequest> pageQueue_;
  std::atomic<int32_t> pendingPages_{0};

  // The pause handshake and the merge hand-off.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool paused_ = true;    // guarded by mutex_
  bool held_ = false;     // the owner paused the thread (PauseRefresh until ResumeRefresh)
  bool healing_ = false;  // the pause is the thread's own after failures: it tries at tryAt_
  uint32_t tryAt_ = 0;    // the tick of that try
  bool idle_ = false;     // set by the thread when it saw paused_
  bool stopping_ = false;
  std::function<void()> pending_;  // the merge the thread waits for
  bool mergeDone_ = false;         // MergeDoneEvent
  std::exception_ptr mergeError_;
  std::optional<TStartJob> start_;  // the start waiting for the thread or under way
  uint64_t startSerial_ = 0;        // counts the starts
  bool cycling_ = false;            // the thread is in a cycle's exchanges
  bool cut_ = false;                // a pause cut the cycle in progress
  bool waiting_ = false;            // owner thread: PauseRefresh waits

  std::thread thread_;
};
