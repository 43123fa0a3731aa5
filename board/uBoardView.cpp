/*
 * Keeps a window's cursor over a board (the top row and the selected index) and turns navigation
 * keys into changes of it, each returning whether anything moved. It registers itself as the
 * board's viewer on construction and unregisters in its destructor, so the board must outlive it.
 * It builds the status line from the board's state: the offline retry countdown, the kept page
 * with its age, or the city with its total and selection. It stores that line and tells the host.
 * The two Update*Prompt methods return the ms until the text next changes, or -1 when their state
 * does not apply.
 */
#include "board/uBoardView.h"

#include <algorithm>

#include "board/uBoardCache.h"
#include "refdata/uRefData.h"

TBoardView::TBoardView(TBoard& board, TBoardHost& host) : board_(board), host_(host) {
  board_.SetViewer(this);
}

TBoardView::~TBoardView() {
  board_.SetViewer(nullptr);
}

void TBoardView::SetCursor(int32_t top, int32_t sel) {
  top_ = top;
  sel_ = sel;
}

TMyMsgItem* TBoardView::Selected() {
  TBoardStore& store = board_.Store();
  // Null when the selection lies outside the store's range.
  return store.Valid(sel_) ? &store[sel_] : nullptr;
}

TSlotPlace TBoardView::Place() const {
  // The selected slot's position counted from the oldest end; for example, total 50 and selection
  // 0 give 50.
  return {board_.Total() - sel_, board_.ListedCity(), board_.BoardCategory()};
}

// The search runs downward from the selection first, then upward, so the nearest slot holding the
// key is requeued. The clamp keeps the start in range after the store shrank, and empty slots are
// skipped whatever key they hold.
void TBoardView::Reload(int64_t key) {
  const TBoardStore& store = board_.Store();
  const int32_t count = store.Count();
  const int32_t sel = std::clamp(sel_, 0, count);
  auto holds = [&](int32_t i) { return store[i].LoadState != lsEmpty && store[i].Key == key; };
  for (int32_t i = sel; i < count; ++i) {
    if (holds(i)) return board_.RequeueMessage(i);
  }
  for (int32_t i = sel - 1; i >= 0; --i) {
    if (holds(i)) return board_.RequeueMessage(i);
  }
}

// ------------------------------------------------------------ navigation

bool TBoardView::FirstPage() {
  if (top_ == 0) return false;
  top_ = 0;
  sel_ = 0;
  return true;
}

bool TBoardView::PriorPage() {
  // Moves up one page, stopping at row 0, and selects the new top row; false when already at the
  // top.
  const int32_t t = std::max(top_ - rows_, 0);
  if (t == top_) return false;
  top_ = t;
  sel_ = t;
  return true;
}

bool TBoardView::NextPage() {
  const int32_t t = top_ + rows_;
  // No page may start past the last slot; t equals top_ when rows_ is 0.
  if (t > board_.Count() - 1 || t == top_) return false;
  top_ = t;
  sel_ = t;
  return true;
}

bool TBoardView::LastPage() {
  const int32_t rows = std::max(rows_, 1);
  // The last multiple of rows below the count. For example, count 25 and rows 10 give 20; count 0
  // gives -10, which is refused. The floor of 1 avoids dividing by zero.
  const int32_t t = ((board_.Count() + rows - 1) / rows - 1) * rows;
  if (t < 0 || t == top_) return false;
  top_ = t;
  sel_ = t;
  return true;
}

bool TBoardView::RowUp() {
  const int32_t s = sel_ - 1;
  if (s < 0) return false;
  sel_ = s;
  // Moving above the top scrolls back a whole page, not one row.
  if (top_ > s) top_ = std::max(top_ - rows_, 0);
  return true;
}

bool TBoardView::RowDown() {
  const int32_t s = sel_ + 1;
  if (s > board_.Count() - 1) return false;
  sel_ = s;
  // Moving below the last visible row makes the selected row the new top.
  if (top_ + rows_ - 1 < s) top_ = s;
  return true;
}

bool TBoardView::SelectRow(int32_t row) {
  // Row is relative to the top; rows past the page or past the last slot are refused.
  if (row < 0 || top_ + row > std::min(top_ + rows_ - 1, board_.Count() - 1)) return false;
  sel_ = top_ + row;
  return true;
}

// ------------------------------------------------------------ the status line

std::string TBoardView::PromptText() const {
  if (board_.KeptShown()) return KeptPromptText();
  std::string text(CityName(board_.BoardCity()));
  text += board_.SearchMode() ? " 找到" : " 总数";
  const int32_t total = board_.Total();
  text += std::to_string(total);
  // The selection is shown counting from 1.
  if (total > 0) text += "当前" + std::to_string(sel_ + 1);
  return text;
}

std::string TBoardView::KeptPromptText() const {
  std::string text(CityName(board_.BoardCity()));
  text += " " + KeptAgeText(board_.KeptAge());
  if (board_.ReadOnly()) {
    if (board_.Count() > 0) text += " 当前" + std::to_string(sel_ + 1);
  } else if (const std::string note = board_.KeptNote(); !note.empty()) {
    text += " " + note;
  }
  return text;
}

void TBoardView::UpdatePrompt() {
  SetPrompt(board_.Offline() ? BoardRetryText(board_.RetryIn()) : PromptText());
}

void TBoardView::SetPrompt(const std::string& textUtf8, bool now) {
  prompt_ = textUtf8;
  host_.PromptChanged(now);
}

int32_t TBoardView::UpdateRetryPrompt() {
  if (!board_.Offline()) return -1;
  // The step is at least 1 ms.
  const auto step = static_cast<int64_t>(std::max<uint32_t>(board_.Options().RetryTextStep, 1));
  // A command holds the thread: no try is coming until its resume.
  if (board_.Held()) return static_cast<int32_t>(step);
  const int32_t left = board_.RetryIn();
  SetPrompt(BoardRetryText(left));
  const int64_t change = BoardRetryTextChangesIn(left);
  // A negative change means the text never changes on its own, so the step decides the wait.
  return static_cast<int32_t>(change < 0 ? step : std::min(change, step));
}

int32_t TBoardView::UpdateKeptPrompt() {
  if (!board_.KeptShown()) return -1;
  UpdatePrompt();
  const int64_t step = std::max<uint32_t>(board_.Options().KeptTextStep, 1);
  // The age text is redrawn when it next changes, but no later than the step.
  return static_cast<int32_t>(std::min(KeptAgeTextChangesIn(board_.KeptAge()), step));
}

// ------------------------------------------------------------ the board's word

void TBoardView::StoreCleared() {
  // A cleared store leaves nothing below row 0, so the cursor returns to the top.
  top_ = 0;
  sel_ = 0;
}

void TBoardView::ShowStatus(const std::string& textUtf8, bool now) {
  SetPrompt(textUtf8, now);
}

void TBoardView::UpdateStatus(bool now) {
  SetPrompt(board_.Offline() ? BoardRetryText(board_.RetryIn()) : PromptText(), now);
}

void TBoardView::ShowKeptStatus(bool now) {
  SetPrompt(KeptPromptText(), now);
}
