#include "board/uBoard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/uBoardCache.h"
#include "zrbase/ZRSysUtils.h"
#include "zrbase/ZRTick.h"
#include "zrbase/uLog.h"

namespace {

// The granularity of the seconds shown when S whole seconds are left.
int64_t RetryGrain(int64_t s) {
  return s <= 10 ? 1 : s <= 60 ? 5 : 10;
}

// The seconds shown MsLeft (> 0) ms before the try.
int64_t RetrySecondsShown(int64_t msLeft) {
  const int64_t s = (msLeft + 999) / 1000;
  const int64_t grain = RetryGrain(s);
  return (s + grain - 1) / grain * grain;
}

}  // namespace

std::string BoardRetryText(int64_t msLeft) {
  if (msLeft <= 0) return "网络中断，重试中...";
  return "网络中断，" + std::to_string(RetrySecondsShown(msLeft)) + "秒后重试";
}

int64_t BoardRetryTextChangesIn(int64_t msLeft) {
  if (msLeft <= 0) return -1;
  const int64_t shown = RetrySecondsShown(msLeft);
  // The next value shown below this one: the grain of the range it ends.
  const int64_t next = shown - RetryGrain(shown);
  return msLeft - next * 1000;
}

// ------------------------------------------------------------ data module

bool TDmBoardSession::Connect() {
  // The board logs in on a connection it opens itself (a refusal must reach
  // the login window), so the client's silent re-login stands aside here.
  TLoginScope scope;
  bool newConnection = false;
  dm_.TcpClient().EnsureConnected(newConnection);
  return newConnection;
}

bool TDmBoardSession::Relogin() {
  return ::Relogin(dm_);
}

void TDmBoardSession::Login() {
  const TSettings settings = dm_.Config().Value();  // the user name and password read together
  ::Login(dm_, settings.Username, settings.Password);
}

uint32_t TDmBoardSession::LoginTick() const {
  return dm_.Session()->LoginTick;
}

void TDmBoardSession::Disconnect() {
  TTcpClient& client = dm_.TcpClient();
  auto lock = client.LockExchange();
  if (TZRTCPMSClientHandler* handler = client.Handler()) handler->Disconnect();
}

void TDmBoardSession::CutExchange() {
  // No exchange lock: the exchange to cut holds it.
  dm_.TcpClient().CutExchange();
}

std::string TDmBoardSession::ServerAddress() const {
  TTcpClient& client = dm_.TcpClient();
  auto lock = client.LockExchange();
  TZRTCPMSClientHandler* handler = client.Handler();
  return handler ? handler->Current() : std::string();
}

void TDmBoardSession::SetListCity(int32_t city) {
  dm_.ListCity = city;
}
void TDmBoardSession::SetListStartTick(uint32_t tick) {
  dm_.ListStartTick = tick;
}

// ------------------------------------------------------------------ board

TBoard::TBoard(TSessionChannel& channel, TBoardSession& session, TBoardHost& host, TBoardOptions options)
    : session_(session), host_(host), options_(std::move(options)), exchange_(channel), search_(channel) {
  thread_ = std::thread([this] { Execute(); });
}

TBoard::~TBoard() {
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cut = cycling_;
    cut_ = cut;
  }
  cv_.notify_all();
  // The thread may be connecting or reading from a server that does not
  // answer: the window closes now, not when that ends by itself.
  if (cut) {
    try {
      session_.CutExchange();
    } catch (...) {
    }
  }
  thread_.join();
}

uint32_t TBoard::Now() const {
  return options_.Tick ? options_.Tick() : GetTickCount();
}

// The plain difference of two ticks taken as a signed number: right after
// the counter wraps, a tick from before the wrap reads as in the future.
bool TBoard::Elapsed(uint32_t since, uint32_t interval) const {
  return static_cast<int32_t>(Now() - since) > static_cast<int64_t>(interval);
}

// ------------------------------------------------------------ the thread

namespace {

// Tells the board that its thread is in a cycle's exchanges (a pause that
// waits too long may cut them), for the cycle's lifetime.
class TCycleMark {
 public:
  TCycleMark(std::mutex& mutex, bool& cycling) : mutex_(mutex), cycling_(cycling) { Set(true); }
  ~TCycleMark() { Set(false); }
  TCycleMark(const TCycleMark&) = delete;
  TCycleMark& operator=(const TCycleMark&) = delete;

 private:
  void Set(bool value) {
    std::lock_guard lock(mutex_);
    cycling_ = value;
  }
  std::mutex& mutex_;
  bool& cycling_;
};

}  // namespace

void TBoard::Execute() {
  int32_t failures = 0;  // failed cycles in a row; only a success resets it
  uint32_t step = 0;     // the back-off after failures; only a success resets it
  bool tryDue = false;   // the back-off passed: one newest page, whatever its time
  for (;;) {
    std::optional<TStartJob> start;
    uint64_t serial = 0;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      if (paused_) {
        idle_ = true;
        cut_ = false;
        cv_.notify_all();
        if (!healing_ || held_) {
          // A resume clears Idle: even when a pause follows before this
          // thread wakes, it passes here again and tells the pause it is idle.
          cv_.wait(lock, [this] { return stopping_ || !paused_ || !idle_; });
          continue;
        }
        // Offline: sleeps until the try is due (at most IdleStep at a time,
        // the tick may be another clock), a command holds the thread, or
        // the end; then lifts its own pause for one newest page.
        const int64_t left = static_cast<int32_t>(tryAt_ - Now());
        if (left > 0) {
          cv_.wait_for(
              lock,
              std::chrono::milliseconds(std::min<int64_t>(left, std::max<uint32_t>(options_.IdleStep, 1))),
              [this] { return stopping_ || !paused_ || !idle_ || held_; });
          continue;
        }
        paused_ = false;
        healing_ = false;
        tryDue = true;
      }
      idle_ = false;
      if (start_) {
        start = start_;
        serial = startSerial_;
      }
    }
    try {
      const bool poll =
          std::exchange(tryDue, false) || Elapsed(lastRequestTick_.load(), options_.PollInterval);
      if (start) {
        TCycleMark mark(mutex_, cycling_);
        if (RunStart(*start, serial)) {
          failures = 0;
          step = 0;
        }
      } else if (poll) {
        TCycleMark mark(mutex_, cycling_);
        Preamble();
        lastRequestTick_ = Now();
        RefreshNew();
        failures = 0;
        step = 0;
      } else if (pendingPages_.load() > 0) {
        TCycleMark mark(mutex_, cycling_);
        Preamble();
        lastRequestTick_ = Now();
        RefreshOld();
        failures = 0;
        step = 0;
      } else {
        WaitForWork();
      }
    } catch (const TStopped&) {
      break;
    } catch (...) {
      // A cycle a pause cut short is not a failed one: the thread goes
      // idle and takes up its work (a start too) when it is resumed.
      if (WasCut()) continue;
      if (++failures >= options_.FailuresToPause) {
        try {
          session_.Disconnect();
        } catch (...) {
        }
        const bool retry = options_.RetryFirst > 0;
        if (retry) {
          const uint64_t next = step == 0 ? options_.RetryFirst : static_cast<uint64_t>(step) * 2;
          step = static_cast<uint32_t>(
              std::min<uint64_t>(next, std::max(options_.RetryMax, options_.RetryFirst)));
        }
        const uint32_t due = Now() + step;
        try {
          if (retry) {
            RunOnOwner([this, due, s = step] { ShowRetry(due, s); });
          } else {
            RunOnOwner([this] { ShowRefreshFailure(); });
          }
        } catch (const TStopped&) {
          break;
        } catch (...) {
        }
        std::lock_guard lock(mutex_);
        paused_ = true;
        // A command that paused the thread meanwhile holds it: no tries
        // until its resume.
        healing_ = retry && !held_;
        tryAt_ = due;
      }
    }
  }
  std::lock_guard lock(mutex_);
  idle_ = true;
  cv_.notify_all();
}

bool TBoard::WasCut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

// Sleeps until the next newest page is due, an older page is queued, a
// pause or the end is asked for, or IdleStep passed; so an idle board wakes
// about once per poll rather than many times a second.
void TBoard::WaitForWork() {
  const int64_t sinceRequest = static_cast<int32_t>(Now() - lastRequestTick_.load());
  const int64_t untilPoll =
      std::max<int64_t>(static_cast<int64_t>(options_.PollInterval) + 1 - sinceRequest, 1);
  const int64_t ms = std::min<int64_t>(untilPoll, options_.IdleStep);
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms),
               [this] { return stopping_ || paused_ || pendingPages_.load() > 0; });
}

void TBoard::WakeThread() {
  // Taking the lock orders the change before the thread's test of its
  // wait condition, so the notification cannot fall between the two.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

// The connection preamble: a new connection logs in again with the
// session's credentials; an old one logs in with the saved ones once the
// last login is older than the re-login interval. The thread never opens
// the login window: no session is a failed cycle.
void TBoard::Preamble() {
  if (session_.Connect()) {
    if (!session_.Relogin()) throw ELoginRequired();
  } else if (Elapsed(session_.LoginTick(), options_.ReloginInterval)) {
    session_.Login();
  }
}

void TBoard::RefreshNew() {
  auto page = std::make_shared<TBoardPage>(
      searchMode_.load()
          ? search_.FetchNew(total_.load())
          : exchange_.FetchNew(boardCity_.load(), boardCategory_.load(), total_.load(), newestKey_.load()));
  // Most polls of a quiet list bring nothing: the owner thread is left
  // asleep (a wake-up costs more than the poll on a small processor).
  if (ChangesNothing(*page)) return;
  RunOnOwner([this, page] {
    MergeNew(std::move(*page));
    AfterRefresh();
  });
}

bool TBoard::ChangesNothing(const TBoardPage& page) const {
  return page.Items.empty() && !page.Reset && page.Total == total_.load() && !offline_.load() &&
         !repaintAsked_.load();
}

void TBoard::RefreshOld() {
  TPageRequest request;
  {
    std::lock_guard lock(queueLock_);
    if (pageQueue_.empty()) return;
    request = pageQueue_.front();
    pageQueue_.pop_front();
    pendingPages_ = static_cast<int32_t>(pageQueue_.size());
  }
  lastRequestTick_ = Now();
  std::shared_ptr<TBoardPage> page;
  try {
    page = std::make_shared<TBoardPage>(
        searchMode_.load()
            ? search_.FetchOld(request.FromEnd, request.Count)
            : exchange_.FetchOld(boardCity_.load(), boardCategory_.load(), request.FromEnd, request.Count));
  } catch (...) {
    // The slots go back to empty, so the painter asks for them again
    // instead of leaving them blank until the next start.
    RunOnOwner([this, request] { ReleaseRequested(request); });
    throw;
  }
  RunOnOwner([this, page, fromEnd = request.FromEnd] {
    MergeOld(std::move(*page), fromEnd);
    AfterRefresh();
  });
}

void TBoard::ShowRefreshFailure() {
  ShowStatus(kBoardNetworkErrorText);
  host_.RefreshFailed();
}

void TBoard::ShowRetry(uint32_t due, uint32_t step) {
  retryDue_ = due;
  retryStep_ = step;
  const bool entered = !offline_;
  offline_ = true;
  UpdateStatus();
  host_.RefreshFailed();
  if (entered) host_.OfflineChanged(true);
  host_.RetryScheduled();
}

void TBoard::AfterRefresh() {
  // The network is back: the merge has the list's status line.
  LeaveOffline(true);
}

void TBoard::LeaveOffline(bool prompt) {
  if (!offline_) return;
  offline_ = false;
  if (prompt) UpdateStatus();
  host_.OfflineChanged(false);
}

int32_t TBoard::RetryIn() const {
  if (!offline_) return 0;
  return std::max<int32_t>(static_cast<int32_t>(retryDue_ - Now()), 0);
}

bool TBoard::Held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void TBoard::RunOnOwner(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) throw TStopped();
  pending_ = std::move(task);
  mergeDone_ = false;
  mergeError_ = nullptr;
  lock.unlock();
  cv_.notify_all();  // a PauseRefresh waiting on the owner runs it
  host_.PostPending();
  lock.lock();
  cv_.wait(lock, [this] { return mergeDone_ || stopping_; });
  if (!mergeDone_) {
    pending_ = nullptr;  // the owner will find nothing to run
    throw TStopped();
  }
  if (mergeError_) std::rethrow_exception(std::exchange(mergeError_, nullptr));
}

void TBoard::RunPending() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    task = std::exchange(pending_, nullptr);
  }
  if (!task) return;
  std::exception_ptr error;
  try {
    task();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    mergeDone_ = true;
    mergeError_ = error;
  }
  cv_.notify_all();
}

void TBoard::PauseRefresh() {
  // A command started from the events processed below while another one
  // waits here: the first one has the connection; the second is dropped.
  if (waiting_) throw EAbort("The board is pausing for another command");
  {
    std::lock_guard lock(mutex_);
    paused_ = true;
    held_ = true;
  }
  cv_.notify_all();  // the thread may be sleeping until its next poll
  waiting_ = true;
  host_.SetBusy(true);
  struct TEnd {
    TBoard& board;
    ~TEnd() {
      board.waiting_ = false;
      board.host_.SetBusy(false);
    }
  } end{*this};
  const auto step = std::chrono::milliseconds(std::max<uint32_t>(options_.EventStep, 1));
  const auto grace = std::chrono::milliseconds(options_.PauseGrace);
  auto cutAt = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool handedOver = false;
    {
      std::unique_lock lock(mutex_);
      if (idle_) break;
      if (!pending_) cv_.wait_for(lock, step, [this] { return idle_ || pending_ != nullptr; });
      if (idle_) break;
      handedOver = pending_ != nullptr;
    }
    if (handedOver) {
      // What the thread hands over may open a window (the login window of
      // a start): the user's input goes to it meanwhile.
      host_.SetBusy(false);
      RunPending();
      host_.SetBusy(true);
    }
    host_.ProcessEvents();
    const auto now = std::chrono::steady_clock::now();
    if (now >= cutAt) {
      CutCycle();
      cutAt = now + grace;
    }
  }
}

void TBoard::CutCycle() {
  {
    std::lock_guard lock(mutex_);
    if (idle_ || !cycling_) return;
    cut_ = true;
  }
  session_.CutExchange();
}

void TBoard::ResumeRefresh() {
  if (waiting_ || readOnly_) return;
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
    held_ = false;
    healing_ = false;
    // Idle is told again only by a pass that sees the next pause.
    idle_ = false;
  }
  cv_.notify_all();
}

bool TBoard::RefreshPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

// ------------------------------------------------------------ the starts

void TBoard::ResetQueue() {
  std::lock_guard lock(queueLock_);
  pageQueue_.clear();
  pendingPages_ = 0;
}

// Empties the board for a new list (no keywords) or search.
void TBoard::ResetFor(const TSearchQuery& query) {
  ClearStore();
  ResetQueue();
  boardCity_ = query.City;
  boardCategory_ = query.Category;
  query_ = query;
  searchMode_ = !query.IsList();
  lastRequestTick_ = Now();
  total_ = 0;
  newestKey_ = 0;
  kept_.reset();
  // The new list is kept as soon as its first page is in.
  keptOnce_ = false;
  keepDirty_ = false;
}

void TBoard::StartList(int32_t city, int32_t category) {
  Start({city, category, {}, {}});
}

void TBoard::StartSearch(const TSearchQuery& query) {
  Start(query);
}

void TBoard::Start(TStartJob job) {
  if (readOnly_) return;
  // The user takes over from the tries: the start tells its own end.
  LeaveOffline(false);
  if (kept_) {
    kept_->Note = kBoardUpdatingText;
    if (viewer_) viewer_->ShowKeptStatus(true);
  } else {
    ShowStatus(kBoardQueryingText, true);
  }
  // Called from the events a pause processes (a start posted earlier): the
  // start waits for that command, which resumes the thread when done.
  const bool inPause = waiting_;
  if (!inPause) PauseRefresh();
  {
    std::lock_guard lock(mutex_);
    start_ = std::move(job);
    ++startSerial_;
  }
  if (!inPause) ResumeRefresh();
}

bool TBoard::Starting() const {
  std::lock_guard lock(mutex_);
  return start_.has_value();
}

void TBoard::AwaitStart() {
  const auto step = std::chrono::milliseconds(std::max<uint32_t>(options_.EventStep, 1));
  for (;;) {
    RunPending();
    std::unique_lock lock(mutex_);
    // A start held by a pause does not end before the resume.
    if (!start_ || paused_) return;
    cv_.wait_for(lock, step, [this] { return !start_ || pending_ != nullptr; });
  }
}

bool TBoard::RunStart(const TStartJob& job, uint64_t serial) {
  bool connected = false;
  try {
    const bool newConnection = session_.Connect();
    connected = true;
    if (newConnection && !LoggedInAgain()) {
      EndStart(serial, kBoardNoLoginText);
      return false;
    }
    TBoardPage page;
    if (!job.IsList()) {
      if (!search_.Set(job))
        throw EAbort(Utf8ToGbk("服务器拒绝了搜索条件 ") + std::to_string(search_.LastResult()));
      page = search_.FetchNew(0);
    } else {
      page = exchange_.FetchNew(job.City, job.Category, 0, 0);
    }
    auto shared = std::make_shared<TBoardPage>(std::move(page));
    RunOnOwner([this, job, shared] { ApplyStart(job, std::move(*shared)); });
  } catch (const TStopped&) {
    throw;
  } catch (const std::exception& e) {
    if (WasCut()) throw;
    const auto* ex = dynamic_cast<const Exception*>(&e);
    const std::string message = ex ? ex->Message() : std::string(e.what());
    std::string failure = job.IsList() ? kBoardListFailedText : kBoardSearchFailedText;
    if (!connected) {
      // No server could be reached: the connect's own words.
      const std::string own = ex ? ex->MessageUtf8() : message;
      if (!own.empty()) failure = own;
    } else if (!job.IsList()) {
      AppLog.WriteEntry(message);
      AppLog.WriteEntry(GbkToUtf8(message));
      try {
        AppLog.WriteEntry(session_.ServerAddress());
      } catch (...) {
      }
    }
    try {
      session_.Disconnect();
    } catch (...) {
    }
    EndStart(serial, failure, !connected);
    return false;
  }
  EndStart(serial, {});
  return true;
}

bool TBoard::LoggedInAgain() {
  bool loggedIn = false;
  try {
    loggedIn = session_.Relogin();
  } catch (const ELogin&) {
    // Refused: the login window tells why.
  }
  if (loggedIn) return true;
  auto answer = std::make_shared<bool>(false);
  RunOnOwner([this, answer] { *answer = host_.LoginDialog(); });
  return *answer;
}

void TBoard::ApplyStart(const TStartJob& job, TBoardPage page) {
  // What the list shown gained since its last keep, before it goes.
  if (keepDirty_) KeepNow();
  ResetFor(job);
  // The listed city is the board's; the session holds a copy for the usage report.
  listedCity_ = job.IsList() ? job.City : 0;
  session_.SetListCity(listedCity_.load());
  MergeNew(std::move(page));
  if (job.IsList()) session_.SetListStartTick(Now());
}

void TBoard::EndStart(uint64_t serial, const std::string& failure, bool unreached) {
  if (!failure.empty()) {
    RunOnOwner([this, serial, failure, unreached] {
      bool current = false;
      {
        std::lock_guard lock(mutex_);
        current = startSerial_ == serial;
      }
      if (!current) return;
      if (kept_) {
        // The kept page stays, with its age: the connect's own words would
        // not fit beside it.
        kept_->Note = unreached ? kBoardUnreachedText : failure;
        if (viewer_) viewer_->ShowKeptStatus(false);
      } else {
        ShowStatus(failure);
      }
    });
  }
  {
    std::lock_guard lock(mutex_);
    // A newer start asked for meanwhile goes on.
    if (startSerial_ == serial) {
      start_.reset();
      if (!failure.empty()) paused_ = true;
    }
  }
  cv_.notify_all();
}

// ------------------------------------------------------------ the store

void TBoard::ClearStore() {
  store_.Clear();
  if (viewer_) viewer_->StoreCleared();
  host_.StoreCleared();
}

void TBoard::SetTotal(int32_t n) {
  if (n < 0 || n > kMaxTotal) throw Exception(Utf8ToGbk("信息总数超界: ") + std::to_string(n));
  total_ = n;
  if (store_.Count() < n) store_.InsertEmptyAtTop(n - store_.Count());
  UpdateStatus();
}

void TBoard::MergeNew(TBoardPage page) {
  if (page.Reset) ClearStore();
  SetTotal(page.Total);
  const int32_t n = static_cast<int32_t>(page.Items.size());
  if (n > 0 && !searchMode_.load()) newestKey_ = page.Items.front().Key;
  for (int32_t i = 0; i < n && i < store_.Count(); ++i)
    store_[i] = std::move(page.Items[static_cast<size_t>(i)]);
  if (n > 0 || repaintAsked_) {
    repaintAsked_ = false;
    host_.BoardChanged();
  }
  if (!searchMode_.load() && (n > 0 || page.Reset)) KeepChanged();
}

void TBoard::MergeOld(TBoardPage page, int32_t fromEnd) {
  if (page.Reset) ClearStore();
  if (page.Items.empty()) return;
  const int64_t base = static_cast<int64_t>(store_.Count()) - fromEnd;
  for (size_t k = 0; k < page.Items.size(); ++k) {
    const int64_t index = base + static_cast<int64_t>(k);
    if (index >= 0 && index < store_.Count()) store_[static_cast<int32_t>(index)] = std::move(page.Items[k]);
  }
  host_.BoardChanged();
  // Kept with the next keep (a page that continues the top adds to it).
  keepDirty_ = true;
}

void TBoard::QueueMissing(int32_t index) {
  if (!store_.Valid(index)) return;
  const int32_t count = store_.Count();
  int32_t fromEnd = count - index;
  int32_t n = 1;
  store_[index].LoadState = lsRequested;
  for (int32_t j = index + 1; j < count && n < kPageSize; ++j) {
    if (store_[j].LoadState != lsEmpty) break;
    store_[j].LoadState = lsRequested;
    ++n;
  }
  for (int32_t j = index - 1; j >= 0 && n < kPageSize; --j) {
    if (store_[j].LoadState != lsEmpty) break;
    store_[j].LoadState = lsRequested;
    ++fromEnd;
    ++n;
  }
  {
    std::lock_guard lock(queueLock_);
    pageQueue_.push_back({fromEnd, n});
    pendingPages_ = static_cast<int32_t>(pageQueue_.size());
  }
  WakeThread();
}

void TBoard::ReleaseRequested(const TPageRequest& request) {
  const int64_t base = static_cast<int64_t>(store_.Count()) - request.FromEnd;
  bool released = false;
  for (int64_t index = base; index < base + request.Count; ++index) {
    if (index < 0 || index >= store_.Count()) continue;
    TMyMsgItem& slot = store_[static_cast<int32_t>(index)];
    if (slot.LoadState != lsRequested) continue;
    slot.LoadState = lsEmpty;
    released = true;
  }
  if (released) host_.BoardChanged();
}

void TBoard::RequeueMessage(int32_t index) {
  if (!store_.Valid(index)) return;
  store_[index].LoadState = lsRequested;
  const TPageRequest request{store_.Count() - index, 1};
  {
    std::lock_guard lock(queueLock_);
    pageQueue_.push_back(request);
    pageQueue_.push_back(request);
    pendingPages_ = static_cast<int32_t>(pageQueue_.size());
  }
  WakeThread();
  repaintAsked_ = true;
}

std::vector<TPageRequest> TBoard::PageQueue() const {
  std::lock_guard lock(queueLock_);
  return {pageQueue_.begin(), pageQueue_.end()};
}

// ------------------------------------------------------------ the view

void TBoard::ShowStatus(const std::string& textUtf8, bool now) {
  if (viewer_) viewer_->ShowStatus(textUtf8, now);
}

void TBoard::UpdateStatus(bool now) {
  if (viewer_) viewer_->UpdateStatus(now);
}

// ------------------------------------------------------------ a kept page

void TBoard::ShowKept(int32_t city, int32_t category, std::vector<TMyMsgItem> items, int64_t ageMs,
                      bool readOnly) {
  readOnly_ = readOnly_ || readOnly;
  ClearStore();
  ResetQueue();
  boardCity_ = city;
  boardCategory_ = category;
  query_ = {};
  searchMode_ = false;
  total_ = 0;
  newestKey_ = 0;
  store_.InsertEmptyAtTop(static_cast<int32_t>(items.size()));
  for (int32_t i = 0; i < store_.Count(); ++i) {
    store_[i] = std::move(items[static_cast<size_t>(i)]);
    store_[i].LoadState = lsLoaded;
  }
  kept_ = TKept{ageMs, Now(), Starting() ? kBoardUpdatingText : ""};
  host_.BoardChanged();
  UpdateStatus();
}

int64_t TBoard::KeptAge() const {
  if (!kept_) return 0;
  return kept_->AgeMs + static_cast<int32_t>(Now() - kept_->ShownAt);
}

void TBoard::KeepChanged() {
  keepDirty_ = true;
  if (!keeper_) return;
  if (keptOnce_ && !Elapsed(lastKeepTick_, options_.KeepInterval)) return;
  KeepNow();
}

void TBoard::KeepNow() {
  if (!keeper_ || kept_ || searchMode_.load() || boardCity_.load() == 0) return;
  keepDirty_ = false;
  keptOnce_ = true;
  lastKeepTick_ = Now();
  try {
    keeper_->Keep(store_, boardCity_.load(), boardCategory_.load());
  } catch (...) {
    // A keep that failed leaves the board as it is; the keeper logs why.
  }
}
