// What the three look-up windows share (identity, driving licence, vehicle
// licence): the progress panel that replaces the input panel while a
// look-up runs, the busy state, the look-up settings and the user, and the
// message hook tests use in place of the information boxes.
//
// A look-up is synchronous: it runs on the user-interface thread while the
// window is disabled; only the status label and the progress bar repaint.
// Each exchange is bounded by the look-up settings' time limits.
#pragma once

#include <functional>
#include <string>

#include "forms/uDialog.h"
#include "services/uIdCheck.h"

class QLabel;
class QProgressBar;
class TdmMain;

class TfrmCheckBase : public TfrmDialog {
  Q_OBJECT

 public:
  // The progress panel (hidden when idle).
  QWidget* pnlProgress;
  QLabel* lblCheck;
  QLabel* lblStatus;
  QProgressBar* pgbMain;

  // Where the look-ups go: from the data module's deployment when the window
  // is made; tests may shorten the time limits.
  TIdCheckSettings Settings;
  // Replaces the information boxes when set (UTF-8 text, titled or not).
  std::function<void(const std::string& text, bool titled)> OnMessage;

 protected:
  TfrmCheckBase(TdmMain& dm, QWidget* parent);

  // Busy: the input panel hidden, the progress panel shown, the window
  // disabled; and back.
  void SetBusy(QWidget* inputPanel, bool busy);
  // The status label's text, repainted at once.
  void SetStatus(const std::string& text);
  // Status label and progress bar for a download.
  THttpProgress Progress();
  // A look-up client for the user and network chosen now.
  TIdCheckClient Client() const;
  void ShowMessage(const std::string& text, bool titled = false);

  TdmMain& dm_;
};
