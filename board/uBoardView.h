// The view over a board (board/uBoard.h): the cursor over its store (the
// first row shown, the selected row, the rows a page holds), the navigation
// and the status line. The main window and the command-line watch each
// keep one over their board; the board tells it when the store is emptied
// (the cursor goes back to row 0) and when its status changes, and the view
// tells the board's host that the status line changed (PromptChanged).
// Its selection is what the message view (board/uViewLogic.h) opens.
//
// The status line is the board's own words while a start runs or after it
// failed ("查询中...", "列表失败", the connect's message), the countdown while
// the board is offline, a kept page's age, and otherwise the list's:
// "<city> 总数<n>" (list) or "<city> 找到<n>" (search), then "当前<sel+1>".
//
// Everything here runs on the board's owner thread.
#pragma once

#include <cstdint>
#include <string>

#include "board/uBoard.h"
#include "board/uViewLogic.h"

class TBoardView final : public TBoardViewer, public TSelectedSlot {
 public:
  // Board and host must outlive the view; the view attaches itself to the
  // board until it is destroyed.
  TBoardView(TBoard& board, TBoardHost& host);
  ~TBoardView() override;
  TBoardView(const TBoardView&) = delete;
  TBoardView& operator=(const TBoardView&) = delete;

  TBoard& Board() { return board_; }
  const TBoard& Board() const { return board_; }

  // --- the cursor -----------------------------------------------------------

  int32_t TopIndex() const { return top_; }
  int32_t SelIndex() const { return sel_; }
  int32_t RowsPerPage() const { return rows_; }
  void SetRowsPerPage(int32_t rows) { rows_ = rows; }
  // The first row shown and the selection as given (a test's or a restored
  // view; no check against the store).
  void SetCursor(int32_t top, int32_t sel);
  // TSelectedSlot: the selected slot (null when the selection is outside
  // the store); its place: the position Total - SelIndex in the list the
  // board's start put there (ListedCity, 0 for a search) and its category.
  TMyMsgItem* Selected() override;
  TSlotPlace Place() const override;
  // The slot that holds Key (loaded or reloading) is loaded again
  // (TBoard::RequeueMessage). Newer offers push a message away from the
  // top, so the search starts at the selection and goes towards the oldest
  // end first; nothing when no slot holds it.
  void Reload(int64_t key) override;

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

  // --- the status line (UTF-8) ----------------------------------------------

  // The list's status line, or a kept page's while one is shown.
  std::string PromptText() const;
  // Prompt := PromptText() (the countdown while offline), told to the host.
  void UpdatePrompt();
  const std::string& Prompt() const { return prompt_; }

  // While the board is offline, the status line := BoardRetryText(RetryIn())
  // (not while the owner holds the thread paused for a command). Returns
  // the ms after which to call it again (when the text changes, at most
  // RetryTextStep), or -1 when the board is not offline.
  int32_t UpdateRetryPrompt();
  // While a kept page is shown, the status line := its age and note.
  // Returns the ms after which to call it again (when the age's text
  // changes, at most KeptTextStep), or -1 when no kept page is shown.
  int32_t UpdateKeptPrompt();

 private:
  // TBoardViewer
  void StoreCleared() override;
  void ShowStatus(const std::string& textUtf8, bool now) override;
  void UpdateStatus(bool now) override;
  void ShowKeptStatus(bool now) override;

  // A kept page's status line: "<city> <age>", then its note (" 更新中...",
  // a failure), or " 当前<n>" in the offline view.
  std::string KeptPromptText() const;
  void SetPrompt(const std::string& textUtf8, bool now = false);

  TBoard& board_;
  TBoardHost& host_;
  int32_t top_ = 0;
  int32_t sel_ = 0;
  int32_t rows_ = 1;
  std::string prompt_;
};
