// The login window (the window half of the login; app/uLogin.h is the
// plain half): the user name and password, the saved-login and spare-server
// boxes, and the bar with 登录 / 网络检测 / 程序升级 / 退出.
//
// A login runs one of two ways:
//   LoginNow      on the user-interface thread (Enter in the password field),
//                 without the spare-server step;
//   TLoginThread  from the login button: the exchange runs on the thread,
//                 every step that reads or changes the window, shows a
//                 message or opens a window is handed to the user-interface
//                 thread as a blocking call (the modal window's loop serves
//                 it).
// At most one login thread runs. Closing the window asks it to stop: a
// thread that finds the request when its exchange returns ends without
// touching the window. The window is not destroyed while its thread runs
// (the destructor waits, serving the thread's pending calls).
//
// A dead zone: when an attempt finds no server (no connection, or the
// exchange failed) and the user has a kept board (HasKeptBoard), the window
// offers 离线浏览; it checks the typed password against the verifier kept
// with the board (OpenKeptBoard, offline) and closes with Cancel and
// OfflineChosen set, and the program shows the kept board read-only. Not
// offered in re-login mode (the main window is already there).
//
// One window per program: ShowLoginDialog creates it on first use and
// FreeWindow destroys it at the end of the program.
#pragma once

#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "forms/uDialog.h"
#include "services/uUpgrade.h"

// The offer of a dead zone (UTF-8), and why it may not open.
inline constexpr const char* kOfflineNoteText = "无法连接服务器";
inline constexpr const char* kOfflineButtonText = "离线浏览";
inline constexpr const char* kOfflineNoneText = "没有可以离线浏览的信息。";
inline constexpr const char* kOfflineWrongPasswordText = "密码不正确，不能离线浏览。";

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TdmMain;
class TLoginThread;

class TfrmLogin : public TfrmDialog {
  Q_OBJECT

 public:
  explicit TfrmLogin(TdmMain& dm, QWidget* parent = nullptr);
  // The window, null before the first ShowLoginDialog and after FreeWindow
  // (at the end of the program).
  static TfrmLogin* Window();
  static void FreeWindow();
  // Waits for a running login thread first.
  ~TfrmLogin() override;

  QLabel* lblUsername;
  QLineEdit* txtUsername;
  QLabel* lblPassword;
  QLineEdit* txtPassword;
  QLabel* lblLogin;
  QCheckBox* chkSaveLogin;
  QCheckBox* chkIP;
  QLineEdit* edtIP;
  QPushButton* btnLogin;
  QPushButton* btnNetCheck;
  QPushButton* btnUpgrade;
  QPushButton* btnCancel;
  QLabel* lblOffline;       // "无法连接服务器", with btnOffline
  QPushButton* btnOffline;  // "离线浏览", shown after an attempt found no server

  // False until the window is shown a second time.
  bool IsRelogin = false;
  // Set when a login started from this window succeeded.
  bool LoginOk = false;

  // The windows this one opens that live elsewhere. Upgrade: the upgrade
  // window (btnUpgrade, and the weekly check before a login; while it is
  // empty the button does nothing and the weekly check is skipped);
  // UpgradeFailure: why its last check did not complete (empty: not
  // known), told when the weekly check holds a login back. NetCheck: the
  // network diagnostics (btnNetCheck; set to the diagnostics window with
  // the deployment's tables). Message and Disclaimer replace the
  // information box and the disclaimer window when set (tests record them).
  std::function<void()> OnUpgrade;
  std::function<TUpgradeFailure()> UpgradeFailure;
  std::function<void()> OnNetCheck;
  std::function<void(const std::string&)> OnMessage;
  std::function<void()> OnDisclaimer;
  // The kept boards (board/uBoardCache.h), set by the program. User and
  // Password are GBK. HasKeptBoard: whether User has a kept board to offer.
  // OpenKeptBoard: opens it when Password checks (nothing is sent); empty
  // when it did, else the text to show (UTF-8). OnLoggedIn: a login of User
  // with Password succeeded (on the thread that ran it, before the window
  // closes).
  std::function<bool(const std::string& user)> HasKeptBoard;
  std::function<std::string(const std::string& user, const std::string& password)> OpenKeptBoard;
  std::function<void(const std::string& user, const std::string& password)> OnLoggedIn;
  // The user chose the offline view (the window closed with Cancel).
  bool OfflineChosen = false;

  // Joins 程序升级 and the weekly check to the upgrade window (TfrmUpgrade):
  // OnUpgrade opens it and, when the relay has taken over, closes this
  // window with Cancel (the program ends); UpgradeFailure reads how its
  // last check ended.
  void UseUpgradeWindow();

  // Busy: the fields and boxes hidden, 登录 and 程序升级 disabled, the
  // "正在登陆..." label shown; 退出 stays usable.
  void SetBusy(bool busy);
  // The login on the user-interface thread (SetBusy around it). No server
  // reachable: the error passes on.
  void LoginNow();
  // mnuOKClick: SetBusy(true), then the login thread.
  void mnuOKClick();
  // An attempt of User found no server: 离线浏览 is offered when User has a
  // kept board (not in re-login mode).
  void OfferOffline(const std::string& user);
  // 离线浏览: the typed password checked against the kept verifier; the
  // window closes with OfflineChosen, or tells why not.
  void btnOfflineClick();
  // Shows or hides the offer (the note and 离线浏览).
  void ShowOfflineOffer(bool show);
  // Whether a login thread runs.
  bool LoginThreadRunning() const;
  // Serves the user-interface calls of a running login thread until it has
  // ended (the thread was asked to stop or will end by itself).
  void WaitForLoginThread();

  // FormClose: every way of closing (OK, Cancel, the close command) asks a
  // running login thread to stop and hides the input panel.
  void done(int result) override;

 protected:
  void FormResize() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class TLoginThread;
  // The login steps; Threaded: run by the login thread.
  void LoginSteps(bool threaded);
  // Runs Step on the user-interface thread (directly when already there);
  // from the login thread, waits for it. False when the login thread was
  // asked to stop (Step did not run).
  bool Sync(const std::function<void()>& step);
  void ShowMessage(const std::string& text, bool threaded);
  void ShowDisclaimer();
  // The key handlers of the two fields.
  void txtUsernameKeyPress();
  void txtPasswordKeyPress();

  TdmMain& dm_;
  std::unique_ptr<TLoginThread> loginThread_;
  std::atomic<bool> stopRequested_{false};
};

// The login thread: the login steps of its window, once. Stack 4 MiB.
class TLoginThread : public QThread {
  Q_OBJECT

 public:
  static constexpr unsigned kStackSize = 4194304;
  explicit TLoginThread(TfrmLogin& form);

 protected:
  void run() override;

 private:
  TfrmLogin& form_;
};

// Shows the login window modally (created on first use; on later showings
// IsRelogin is set and the upgrade button is not offered). True when it
// closed with OK after a successful login. Prepare runs once, right after
// the window is created (the program sets the hooks to its other windows).
bool ShowLoginDialog(TdmMain& dm, const std::function<void(TfrmLogin&)>& prepare = {});

// Today's day number (whole days since 1899-12-30, local time).
int32_t TodayDayNumber();
