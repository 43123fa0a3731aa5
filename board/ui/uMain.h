// The main window: the board as an owner-drawn list of two-line rows, the
// navigation column, the bottom bar with the main commands and the status
// line, and the main menu. The board's data (store, refresh thread, pages)
// is TBoard (board/uBoard.h); this window is its owner and host: merges run
// here, handed over by the refresh thread through a queued call.
//
// Commands whose windows live elsewhere are hooks (std::function members):
// an empty hook does nothing, so other windows are wired with one line each
// (OnView, OnSearch, OnPublish, OnCheckId, OnUpgrade, OnAbout, OnLoginDialog).
//
// A kept page (board/uBoardCache.h): ShowKept puts the page kept from an
// earlier run on the board before the first list, marked with its age in
// the status line, until the first page replaces it; ShowOffline makes the
// window the offline view of a dead zone: the kept page read-only under a
// band that says so, every command that needs the network disabled, and
// nothing sent. Tapping a kept offer shows what was kept of it in a box.
//
// Everything here runs on the GUI thread.
#pragma once

#include <QDateTime>
#include <QFont>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/uBoard.h"
#include "board/uBoardCache.h"
#include "board/uBoardView.h"
#include "forms/uBase.h"

class QLabel;
class QMenu;
class QMenuBar;
class QPushButton;
class QTimer;
class TfrmMain;

// The telephone texts of a row for the status codes a server sends in place
// of a number (UTF-8).
inline constexpr const char* kRowTelHidden = "请点击查看电话";
inline constexpr const char* kRowTelLevel = "您的用户级别不能查看这个电话";
inline constexpr const char* kRowTelLimit = "点击查看次数已超过限制值";
inline constexpr const char* kRowDeleted = "信息已删除";
inline constexpr const char* kRowClosed = "[已成交]";
inline constexpr const char* kExitQuestion = "确定要退出吗?";

// The row's second line for a telephone text (GBK): the status codes "$1",
// "$2", "$3" become their texts; anything else is shown as it is (UTF-8).
std::string RowTelText(const std::string& telGbk);
// The row's time for a publication time (MS-DOS packing): "[hh:nn]" on the
// day Today, "[昨天hh:nn]" for any earlier day.
std::string RowTimeText(uint32_t pubTime, const QDate& today);
// The box of a kept offer (UTF-8): its place and kind, its text, its
// telephone text as the row shows it, its publisher and time.
std::string KeptOfferText(const TMyMsgItem& slot);
// The band of the offline view (UTF-8): "离线浏览 · <age>保存的信息 · 不联网".
std::string OfflineBandText(int64_t ageMs);
// The font of the board's rows before the person changes its size.
QFont BoardRowFont();
// The texts the rows of Items paint (their kind marks, contents, telephone
// texts and the digits of their times): what a glyph warmer renders ahead
// of the board's first paint.
QStringList BoardRowTexts(const std::vector<TMyMsgItem>& items);

// The board: a box the window paints and whose touches it handles.
class TBoardBox : public QWidget {
  Q_OBJECT

 public:
  TBoardBox(TfrmMain& owner, QWidget* parent);
  int Tag = 0;  // the repaint mark lives on the board (TBoard::AskRepaint)

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  TfrmMain& owner_;
  bool pressed_ = false;
};

class TfrmMain : public TfrmBase, public TBoardHost {
  Q_OBJECT

 public:
  // Channel and session must outlive the window. HomeCity: the list shown
  // first (and by 返回 when no list was started).
  TfrmMain(TSessionChannel& channel, TBoardSession& session, int32_t homeCity, TBoardOptions options = {},
           QWidget* parent = nullptr);
  // Stops the refresh thread first (it may be waiting for a merge).
  ~TfrmMain() override;

  TBoard& Board() { return *board_; }
  // The cursor, the navigation and the status line over the board.
  TBoardView& View() { return *view_; }

  // Before the window is first shown: Kept (AgeMs old) on the board until
  // the first list's page replaces it.
  void ShowKept(const TKeptBoard& kept, int64_t ageMs);
  // Before the window is first shown: the offline view of Kept (AgeMs old).
  void ShowOffline(const TKeptBoard& kept, int64_t ageMs);
  bool OfflineView() const { return board_->ReadOnly(); }

  // --- controls (the tests' and the tour's handles on the window)
  QMenuBar* mnuMain;
  QLabel* lblOffline;  // the offline view's band, hidden otherwise
  TBoardBox* pbxMsg;
  TPaintBox* btnExtend;
  TPaintBox* btnFirst;
  TPaintBox* btnPre;
  TPaintBox* btnNext;
  TPaintBox* btnLast;
  TPaintBox* btnSmaller;
  QPushButton* btnNewMsgs;  // "发布"
  QPushButton* btnCheckId;  // "验证"
  QPushButton* btnList;     // "浏览"
  QPushButton* btnSearch;   // "搜索"
  QLabel* lblPrompt;
  QPushButton* btnBack;  // "返回", hidden at start
  TPaintBox* btnClose;
  QTimer* tmrMinChk;
  QTimer* tmrRetry;  // while the board is offline: the next turn of the status line's countdown
  QAction* mnuCheckId;
  QAction* MenuItem1;  // program upgrade
  QAction* mnuAbout;
  QAction* mnuExit;
  QAction* mnuNewFreight;  // Tag 10
  QAction* mnuNewVehicle;  // Tag 20
  QAction* mnuList;
  QAction* mnuSearch;

  // --- view values (the store's are on the board, the cursor on its view):
  // a row's height, its two lines' tops, the category column's width
  int RowHeight() const { return rowHeight_; }
  int Line1Top() const { return line1Top_; }
  int Line2Top() const { return line2Top_; }
  int CategoryWidth() const { return categoryWidth_; }
  QFont BoardFont() const { return boardFont_; }

  // --- hooks: empty hooks do nothing
  std::function<void(int32_t index)> OnView;        // open the selected message
  std::function<void()> OnSearch;                   // the search window
  std::function<void(int tag)> OnPublish;           // 0 the bar button, 10 freight, 20 vehicle
  std::function<void()> OnCheckId;                  // the identity-card check
  std::function<void()> OnUpgrade;                  // the upgrade window
  std::function<void()> OnAbout;                    // the About box
  std::function<bool()> OnLoginDialog;              // the login window in re-login mode
  std::function<bool(int32_t& city)> OnCitySelect;  // empty: the city selection window
  std::function<bool()> OnConfirmExit;              // empty: the question box
  std::function<void(const std::string&)> OnError;  // empty: an information box
  std::function<void(const std::string&)> OnInfo;   // a kept offer's box; empty: an information box
  // The foreground test of the background check (empty: the application
  // is active) and today's date for the rows' times (empty: the clock).
  std::function<bool()> IsForeground;
  std::function<QDate()> Today;

  // --- commands
  // Paints the board's rows (the board box's paint).
  void pbxMsgPaint(QPainter& painter);
  // Text size: Larger for btnExtend, else btnSmaller.
  void TextSize(bool larger);
  // One row down (as the down key and the menu do); repaints and rewrites
  // the status line when the view changed.
  void GoDown();
  void OpenSelected();
  void btnBackClick();
  void btnSearchClick();
  void mnuSearchClick();
  void tmrMinChkTimer();
  // The platform's word that the program entered (True) or left the
  // foreground: the background count ticks every second only while it is out.
  void ForegroundChanged(bool foreground);
  int MinChkTag() const { return minChkTag_; }
  // The first list (the message the window posts itself when shown).
  void StartFirstList();
  // The login window in re-login mode (OnLoginDialog); true when the user
  // logged in. The board asks for it, and so do the commands' exchanges.
  bool LoginDialog() override;
  // A pause waits for the refresh thread: the user's input is dropped.
  bool Busy() const { return inputBlock_ != nullptr; }

  // FormClose: every way of closing lets the refresh thread go on (it ends
  // with the window).
  void done(int result) override;

 protected:
  void FormResize() override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class TBoardBox;  // its resize and touches are the window's

  // TBoardHost: the board's owner
  void PostPending() override;
  void BoardChanged() override;
  void PromptChanged(bool now) override;
  void StoreCleared() override;
  void OfflineChanged(bool offline) override;
  void RetryScheduled() override;
  // While busy, the user's input to every window of the program is dropped
  // (not queued: a second tap starts nothing later), while they paint.
  void SetBusy(bool busy) override;
  void ProcessEvents() override;

  // The board box's handlers.
  void pbxMsgResize();
  void pbxMsgMouseDown(int y);
  void pbxMsgClick();
  // Navigation commands; each repaints and rewrites the status line when the
  // view changed.
  void GoFirst();
  void GoPrior();
  void GoNext();
  void GoLast();
  void GoUp();
  void btnListClick();
  void btnCloseClick();

  TPaintBox* NewNavButton(const char* name, int image, int y, std::function<void()> click);
  void AfterNavigation(bool changed);
  void ShowError(const std::string& text);
  void RunCommand(const std::function<void()>& command);
  // A command that needs the network: nothing in the offline view.
  void RunNetCommand(const std::function<void()>& command);
  // The countdown's turn: the status line now, the timer for the next.
  void RetryCountdown();
  // A kept page's age moved on: its status line and band.
  void KeptTick();

  // The window's other parts.
  QLabel* lblTopLine;
  QWidget* pnlNav;
  TPaintBox* Image1;
  QLabel* lblBottomLine;
  QTimer* tmrKept;  // while a kept page is shown: the next change of its age
  QMenu* mnuSystem;
  QMenu* mnuInfo;
  QAction* mnuView;
  QAction* mnuDown;
  QAction* mnuUp;
  QAction* mnuNext;
  QAction* mnuPre;
  QAction* mnuFirst;
  QAction* mnuLast;

  int32_t homeCity_;
  QObject* inputBlock_ = nullptr;  // the application's input filter while busy
  QFont boardFont_;
  int rowHeight_ = 30;
  int line1Top_ = 0;
  int line2Top_ = 13;
  int categoryWidth_ = 18;
  int minChkTag_ = 0;
  bool firstShow_ = true;
  std::unique_ptr<TBoard> board_;  // destroyed first, after its view
  std::unique_ptr<TBoardView> view_;
};
