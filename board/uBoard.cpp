#include "board/uBoard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "refdata/uRefData.h"
#include "zrbase/ZRSysUtils.h"
#include "zrbase/ZRTick.h"
#include "zrbase/uLog.h"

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
  const TConfig::TCredentials credentials = dm_.Config().Credentials();
  ::Login(dm_, credentials.Username, credentials.Password);
}

uint32_t TDmBoardSession::LoginTick() const {
  return dm_.Session()->LoginTick;
}

void TDmBoardSession::Disconnect() {
  TTcpClient& client = dm_.TcpClient();
  auto lock = client.LockExchange();
  if (TZRTCPMSClientHandler* handler = client.Handler()) handler->Disconnect();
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
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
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

void TBoard::Execute() {
  int32_t failures = 0;  // failed cycles in a row; only a success resets it
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      if (paused_) {
        idle_ = true;
        cv_.notify_all();
        // A resume clears Idle: even when a pause follows before this
        // thread wakes, it passes here again and tells the pause it is idle.
        cv_.wait(lock, [this] { return stopping_ || !paused_ || !idle_; });
        continue;
      }
      idle_ = false;
    }
    try {
      if (Elapsed(lastRequestTick_.load(), options_.PollInterval)) {
        Preamble();
        lastRequestTick_ = Now();
        RefreshNew();
        failures = 0;
      } else if (pendingPages_.load() > 0) {
        Preamble();
        lastRequestTick_ = Now();
        RefreshOld();
        failures = 0;
      } else {
        WaitForWork();
      }
    } catch (const TStopped&) {
      break;
    } catch (...) {
      if (++failures >= options_.FailuresToPause) {
        try {
          session_.Disconnect();
        } catch (...) {
        }
        try {
          RunOnOwner([this] { ShowRefreshFailure(); });
        } catch (const TStopped&) {
          break;
        } catch (...) {
        }
        std::lock_guard lock(mutex_);
        paused_ = true;
      }
    }
  }
  std::lock_guard lock(mutex_);
  idle_ = true;
  cv_.notify_all();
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
  RunOnOwner([this, page] { MergeNew(std::move(*page)); });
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
  RunOnOwner([this, page, fromEnd = request.FromEnd] { MergeOld(std::move(*page), fromEnd); });
}

void TBoard::ShowRefreshFailure() {
  SetPrompt(kBoardNetworkErrorText);
  host_.RefreshFailed();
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
  {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  cv_.notify_all();  // the thread may be sleeping until its next poll
  host_.SetBusy(true);
  for (;;) {
    RunPending();
    std::unique_lock lock(mutex_);
    if (idle_) break;
    cv_.wait_for(lock, std::chrono::milliseconds(options_.IdleStep),
                 [this] { return idle_ || pending_ != nullptr; });
    if (idle_) break;
  }
  host_.SetBusy(false);
}

void TBoard::ResumeRefresh() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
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

// A start on a connection the session just opened logs in again first, or
// else asks the login window. False when the user declined (the refresh
// then stays paused).
bool TBoard::LoggedInOn(bool newConnection) {
  if (!newConnection) return true;
  bool loggedIn = false;
  try {
    loggedIn = session_.Relogin();
  } catch (const ELogin&) {
  }
  return loggedIn || host_.LoginDialog();
}

// Empties the board for a new list (no keywords) or search.
void TBoard::ResetFor(int32_t city, int32_t category, const std::string& allKeys,
                      const std::string& anyKeys) {
  ClearStore();
  ResetQueue();
  boardCity_ = city;
  boardCategory_ = category;
  allKeys_ = allKeys;
  anyKeys_ = anyKeys;
  searchMode_ = !(allKeys.empty() && anyKeys.empty());
  lastRequestTick_ = Now();
  total_ = 0;
  newestKey_ = 0;
}

void TBoard::StartList(int32_t city, int32_t category) {
  SetPrompt(kBoardQueryingText, true);
  PauseRefresh();
  const bool newConnection = session_.Connect();  // its error passes on
  try {
    if (!LoggedInOn(newConnection)) return;
    ResetFor(city, category, {}, {});
    MergeNew(exchange_.FetchNew(city, category, 0, 0));
    session_.SetListCity(city);
    session_.SetListStartTick(Now());
    ResumeRefresh();
  } catch (const std::exception&) {
    try {
      session_.Disconnect();
    } catch (...) {
    }
    SetPrompt(kBoardListFailedText);
  }
}

void TBoard::StartSearch(int32_t city, int32_t category, const std::string& allKeys,
                         const std::string& anyKeys) {
  SetPrompt(kBoardQueryingText, true);
  PauseRefresh();
  const bool newConnection = session_.Connect();  // its error passes on
  try {
    if (!LoggedInOn(newConnection)) return;
    ResetFor(city, category, allKeys, anyKeys);
    session_.SetListCity(0);
    if (!search_.Set(TSearchQuery{city, category, allKeys, anyKeys}))
      throw EAbort(Utf8ToGbk("服务器拒绝了搜索条件 ") + std::to_string(search_.LastResult()));
    MergeNew(search_.FetchNew(0));
    ResumeRefresh();
  } catch (const std::exception& e) {
    const auto* ex = dynamic_cast<const Exception*>(&e);
    const std::string message = ex ? ex->Message() : std::string(e.what());
    AppLog.WriteEntry(message);
    AppLog.WriteEntry(GbkToUtf8(message));
    try {
      AppLog.WriteEntry(session_.ServerAddress());
      session_.Disconnect();
    } catch (...) {
    }
    SetPrompt(kBoardSearchFailedText);
  }
}

// ------------------------------------------------------------ the store

void TBoard::ClearStore() {
  store_.Clear();
  TopIndex = 0;
  SelIndex = 0;
  host_.StoreCleared();
}

void TBoard::SetTotal(int32_t n) {
  if (n < 0 || n > kMaxTotal) throw Exception(Utf8ToGbk("信息总数超界: ") + std::to_string(n));
  total_ = n;
  if (store_.Count() < n) store_.InsertEmptyAtTop(n - store_.Count());
  UpdatePrompt();
}

void TBoard::MergeNew(TBoardPage page) {
  if (page.Reset) ClearStore();
  SetTotal(page.Total);
  const int32_t n = static_cast<int32_t>(page.Items.size());
  if (n > 0 && !searchMode_.load()) newestKey_ = page.Items.front().Key;
  for (int32_t i = 0; i < n && i < store_.Count(); ++i)
    store_[i] = std::move(page.Items[static_cast<size_t>(i)]);
  if (n > 0 || RepaintMark == 1) {
    RepaintMark = 0;
    host_.BoardChanged();
  }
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
  RepaintMark = 1;
}

std::vector<TPageRequest> TBoard::PageQueue() const {
  std::lock_guard lock(queueLock_);
  return {pageQueue_.begin(), pageQueue_.end()};
}

// ------------------------------------------------------------ the view

bool TBoard::FirstPage() {
  if (TopIndex == 0) return false;
  TopIndex = 0;
  SelIndex = 0;
  return true;
}

bool TBoard::PriorPage() {
  const int32_t t = std::max(TopIndex - RowsPerPage, 0);
  if (t == TopIndex) return false;
  TopIndex = t;
  SelIndex = t;
  return true;
}

bool TBoard::NextPage() {
  const int32_t t = TopIndex + RowsPerPage;
  if (t > Count() - 1 || t == TopIndex) return false;
  TopIndex = t;
  SelIndex = t;
  return true;
}

bool TBoard::LastPage() {
  const int32_t rows = std::max(RowsPerPage, 1);
  const int32_t t = ((Count() + rows - 1) / rows - 1) * rows;
  if (t < 0 || t == TopIndex) return false;
  TopIndex = t;
  SelIndex = t;
  return true;
}

bool TBoard::RowUp() {
  const int32_t s = SelIndex - 1;
  if (s < 0) return false;
  SelIndex = s;
  if (TopIndex > s) TopIndex = std::max(TopIndex - RowsPerPage, 0);
  return true;
}

bool TBoard::RowDown() {
  const int32_t s = SelIndex + 1;
  if (s > Count() - 1) return false;
  SelIndex = s;
  if (TopIndex + RowsPerPage - 1 < s) TopIndex = s;
  return true;
}

bool TBoard::SelectRow(int32_t row) {
  if (row < 0 || TopIndex + row > std::min(TopIndex + RowsPerPage - 1, Count() - 1)) return false;
  SelIndex = TopIndex + row;
  return true;
}

std::string TBoard::PromptText() const {
  std::string text(CityName(boardCity_.load()));
  text += searchMode_.load() ? " 找到" : " 总数";
  text += std::to_string(total_.load());
  if (total_.load() > 0) text += "当前" + std::to_string(SelIndex + 1);
  return text;
}

void TBoard::UpdatePrompt() {
  SetPrompt(PromptText());
}

void TBoard::SetPrompt(const std::string& textUtf8, bool now) {
  prompt_ = textUtf8;
  host_.PromptChanged(now);
}
