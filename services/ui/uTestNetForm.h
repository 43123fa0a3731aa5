// The network diagnostics window (the window half; services/uTestNet.h runs
// the checks): two buttons that each start one sequence of checks, a close
// button and a log that is never cleared.
//
// A sequence runs on a thread of its own, so the window keeps answering
// while a silent peer holds a check for up to half a minute. Each check's
// two lines are appended as soon as that check has finished; both sequence
// buttons stay disabled until the sequence has ended; the close button
// always works. Closing asks the sequence to stop: the running check ends
// on its own, its lines are dropped with the window, and no further check
// starts.
//
// The window is never destroyed while its thread runs: its destructor asks
// the sequence to stop and waits. Execute does not wait: a window closed
// during a sequence is handed over and deletes itself once the sequence has
// ended (WaitForChecknetWindows waits for those at the end of the program).
#pragma once

#include <QThread>
#include <atomic>
#include <memory>

#include "forms/uDialog.h"
#include "services/uTestNet.h"

class QPlainTextEdit;
class QPushButton;

class TfrmChecknet : public TfrmDialog {
  Q_OBJECT

 public:
  explicit TfrmChecknet(TNetCheckOptions options, QWidget* parent = nullptr);
  ~TfrmChecknet() override;

  QPushButton* btnCheckNormal;  // "普通网络检查"
  QPushButton* btnCheckQPT;     // "驿途网络检查"
  QPushButton* btnCancel;       // "关闭"
  QPlainTextEdit* MemoLog;

  // Creates the window when none exists, shows it modally and frees it
  // (also when showing raised).
  static void Execute(const TNetCheckOptions& options);
  // The window while Execute shows it, else null.
  static TfrmChecknet* Window();

  // The normal sequence, the service sequence; nothing while one runs.
  void btnCheckNormalClick();
  void btnCheckQPTClick();
  void btnCancelClick();

  // Whether a sequence runs (its thread has not ended yet).
  bool Running() const;
  // Serves the window's events until the running sequence has ended and its
  // lines are in the log.
  void WaitForSequence();

  // Every way of closing asks a running sequence to stop.
  void done(int result) override;

 protected:
  void FormResize() override;

 private:
  void Start(TNetCheckSequence sequence);
  void Append(const TNetCheckResult& result);
  // The thread has ended: the buttons come back, or a window that was
  // closed meanwhile goes.
  void SequenceEnded();
  void SetRunning(bool running);

  TNetCheck check_;  // used only by the thread while one runs
  std::unique_ptr<QThread> thread_;
  std::atomic<bool> stop_{false};
  bool running_ = false;
  bool deleteWhenEnded_ = false;

  friend void WaitForChecknetWindows();
};

// Serves events until every window closed during a sequence has gone.
void WaitForChecknetWindows();
