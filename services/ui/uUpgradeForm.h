// The upgrade window (the window half of the upgrade; services/uUpgrade.h
// is the plain half): the weekly-check notice, the version line, and the
// progress panel of a check or download under way.
//
// Opening it (Execute) starts the check by itself 500 ms after the window
// shows (TmrUpdate); 升级 runs it again, 返回 closes the window. While a
// check runs the window is disabled and the progress panel shows the status
// text and the bytes downloaded; the check blocks the user-interface thread
// and repaints only those two.
//
// When the program's folder is not the user's to write (a system package),
// the window says so under the version line, and a check that finds a newer
// version reports it instead of downloading it.
//
// One window per program: Execute creates it on first use and
// FreeWindow destroys it at the end of the program.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "forms/uDialog.h"
#include "services/uUpgrade.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class TdmMain;

class TfrmUpgrade : public TfrmDialog {
  Q_OBJECT

 public:
  explicit TfrmUpgrade(TdmMain& dm, QWidget* parent = nullptr);
  ~TfrmUpgrade() override;

  // Creates the window on first use, enables TmrUpdate, sets the version
  // line and shows the window modally. Restart: the relay has taken over and
  // the program must end now (the caller closes its windows).
  static TUpgradeEnd Execute(TdmMain& dm);
  // The window, null before the first Execute and after FreeWindow.
  static TfrmUpgrade* Window();
  static void FreeWindow();

  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLabel* lblVersion;
  // Shown for a system package (UpdatedByPackageManager): the package
  // manager, not this window, puts a new release in place.
  QLabel* lblPackage;
  QWidget* pnlProgress;
  QLabel* lblUpgrade;
  QLabel* lblStatus;
  QProgressBar* pgbMain;
  QPushButton* btnOK;
  QPushButton* cancel;
  QTimer* TmrUpdate;

  // How the last check ended (CloseWindow before the first), and why it did
  // not complete (None before the first; the login's weekly check tells it).
  TUpgradeEnd LastEnd = TUpgradeEnd::CloseWindow;
  TUpgradeFailure LastFailure = TUpgradeFailure::None;

  // For tests: replace the information box, the question and the download
  // (empty: the real ones), and watch the progress after each repaint.
  std::function<void(const std::string&)> OnMessage;
  std::function<bool(const std::string&)> OnConfirm;
  TUpgradeDownloader Download;
  std::function<void(int64_t position, int64_t maximum)> OnProgress;

  // The version line from the running program's version record, and the
  // package notice when the package manager updates this installation.
  void SetVersionLine();
  // The check: busy state, status "正在连接网络...", the check, busy state
  // off (also on an error); closes the window when the check says so.
  void btnOKClick();

 protected:
  void FormResize() override;

 private:
  class TView;
  void SetBusy(bool busy);

  TdmMain& dm_;
};
