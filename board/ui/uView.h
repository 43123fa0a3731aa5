// The message view "查看信息" and the publisher's details "发布人资料":
// the windows over the plain TMsgView (board/uViewLogic.h).
//
// TfrmView shows one board message: place and category, its state, the
// text, the publisher and time, and the telephone text. For another user's
// message it offers the call (the call window) and the publisher's details;
// for one's own, "标记为成交" and "删除信息". Enter opens the call window
// whoever published the message. The view keeps a copy of the slot it
// shows, so a board rebuilt meanwhile cannot pull it away.
//
// Everything runs on the GUI thread. Exchange errors are shown in an
// information box (a silent abort is not); the refresh has already resumed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board/uViewLogic.h"
#include "forms/uDialog.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class TfrmView : public TfrmDialog {
  Q_OBJECT

 public:
  TfrmView(TMsgView& logic, const TMyMsgItem& slot, QWidget* parent = nullptr);

  QLabel* lblLocAndCat;
  QLabel* lblState;
  QPlainTextEdit* txtContent;
  QLabel* lblUserAndTime;
  QPlainTextEdit* txtTel;
  QPushButton* btnMsgClose;   // "标记为成交"
  QPushButton* btnMsgDelete;  // "删除信息"
  QPushButton* btnCallUser;   // "拔打发布者电话"
  QPushButton* btnViewUser;   // "查看发布者资料"
  QPushButton* btnCancel;     // "取消"

  // The windows this one opens; tests replace them. Call: the call window
  // with the area code (UTF-8, "0" + area number or empty) and the
  // telephone text (UTF-8). ViewUser: the details window for a publisher
  // (GBK). Message: an information box.
  std::function<void(const std::string& area, const std::string& tel)> OnCall;
  std::function<void(const std::string& user)> OnViewUser;
  std::function<void(const std::string& text)> OnMessage;

  const TMyMsgItem& Slot() const { return slot_; }
  bool OwnMessage() const { return own_; }

  void btnCallUserClick();
  void btnViewUserClick();
  void btnMsgCloseClick();
  void btnMsgDeleteClick();

 protected:
  void FormResize() override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ChangeState(uint16_t newState);

  TMsgView& logic_;
  TMyMsgItem slot_;
  bool own_ = false;
  bool counted_ = false;
};

class TUserInfo : public TfrmDialog {
  Q_OBJECT

 public:
  explicit TUserInfo(QWidget* parent = nullptr);

  QLabel *lblUserName, *lblcity, *lblwebsite, *lblpesonSite, *lblUserLevel;
  QLabel *lblTel1, *lblTel2, *lblTel3, *lblTel4;
  QLabel *lblRealName, *lblNickname, *lblCom, *lblAddr, *lblURL;
  QPushButton* btnOK;  // "确定"

  // The user the window was opened for (GBK).
  std::string UserName;

  void Fill(const TPublisherDetails& details);

 protected:
  void FormResize() override;

 private:
  QLabel* Prompt(const char* text);
  QLabel* Value(const char* name);
  std::vector<QLabel*> prompts_;
  std::vector<QFrame*> bevels_;
};

// Shows the view of a slot modally (and counts it); the window is freed
// afterwards.
void ShowView(TMsgView& logic, const TMyMsgItem& slot, QWidget* parent);
// The main window's open command: OpenSelected, then the view; errors in
// an information box. False when nothing was opened.
bool OpenSelectedView(TMsgView& logic, QWidget* parent);
// The details window for a publisher (GBK): asks, fills, shows modally.
void ShowUserInfo(TMsgView& logic, const std::string& user, QWidget* parent);
