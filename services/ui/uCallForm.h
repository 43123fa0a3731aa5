// The call window "拔打电话": the numbers of an offer's telephone text,
// mobile numbers first, the area code or number prefix and the IP-call
// prefix, and the companion dialer's progress reports.
//
// The rules are the plain functions of services/uCall.h; the number goes to
// the dialer over platform/DialerLinkQt.h, whose reports arrive on the GUI
// thread while the window is open (after it has closed they have no
// receiver). A state report 0 or 255 dials the next number of the list when
// the selected row is not the last one.
//
// Unlike the dialer's own window messages, a dial that no dialer took (none
// running, or no reply within 5 s) says so in the status line, and a number
// longer than the dialer takes is refused there, never cut.
#pragma once

#include <QAction>
#include <string>

#include "forms/uDialog.h"
#include "platform/DialerLink.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class TConfig;
class TDialerLinkQt;

class TfrmCall : public TfrmDialog {
  Q_OBJECT

 public:
  // Opening: the settings' IP prefix, the area code AreaCode (UTF-8; the
  // first number's own area code replaces it) and the numbers of TelText
  // (UTF-8). DialerPath: the dialer's socket.
  TfrmCall(TConfig& config, const std::string& areaCode, const std::string& telText,
           std::string dialerPath = DialerSocketPath(), QWidget* parent = nullptr);
  ~TfrmCall() override;

  // Creates the window, shows it modally and frees it; the dialog's result.
  static int Execute(TConfig& config, const std::string& areaCode, const std::string& telText,
                     QWidget* parent = nullptr);

  QWidget* pnlPre;
  QCheckBox* chkPre;  // "区号/号头"
  QLineEdit* txtPre;
  QCheckBox* chkIP;  // "IP电话" (hidden)
  QLineEdit* txtIP;
  QListWidget* lstPhone;
  QPushButton* btnCall;
  QLabel* lbStatus;
  QPushButton* btncancel;
  QAction* mnuOK;      // "拔打"
  QAction* mnuCancel;  // "返回": closes without telling the dialer

  // Dials the selected row (btnCall, mnuOK, a double click, Enter in the
  // list); nothing without a selected row.
  void Dial();
  // A state report of the dialer.
  void DialerState(int state);
  // A click on a row: chkPre follows whether it is a local number.
  void lstPhoneClick();

  // FormClose: the IP settings go back to the settings.
  void done(int result) override;

 protected:
  void FormResize() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void DialerClosed();

  TConfig& config_;
  TDialerLinkQt* link_;
  bool callUnderWay_ = false;
};
