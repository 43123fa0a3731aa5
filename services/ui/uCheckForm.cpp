/*
 * Shared machinery of the look-up windows: the constructor builds a hidden progress panel
 * (caption, status label, bar 0 to 100) that SetBusy swaps in for a caller's input panel while
 * disabling the window. Progress gives a download two callbacks that feed SetStatus and the bar.
 * Client builds a look-up client from Settings plus the user and network read from the
 * configuration at each call. ShowMessage sends text to OnMessage when set, else to a titled or
 * plain information box.
 */
#include "services/ui/uCheckForm.h"

#include <QLabel>
#include <QProgressBar>

#include "app/uDM.h"

TfrmCheckBase::TfrmCheckBase(TdmMain& dm, QWidget* parent)
    : TfrmDialog(parent), Settings(IdCheckSettingsFrom(dm.Deploy())), dm_(dm) {
  pnlProgress = new QWidget(this);
  pnlProgress->setObjectName("pnlProgress");
  lblCheck = new QLabel("核查处理:", pnlProgress);
  lblCheck->setObjectName("lblCheck");
  lblStatus = new QLabel(pnlProgress);
  lblStatus->setObjectName("lblStatus");
  pgbMain = new QProgressBar(pnlProgress);
  pgbMain->setObjectName("pgbMain");
  pgbMain->setRange(0, 100);
  pgbMain->setValue(0);
  lblCheck->setGeometry(0, 0, 70, 18);
  lblStatus->setGeometry(70, 0, 300, 18);
  pgbMain->setGeometry(0, 20, 400, 14);
  pnlProgress->hide();
}

void TfrmCheckBase::SetBusy(QWidget* inputPanel, bool busy) {
  inputPanel->setVisible(!busy);
  pnlProgress->setVisible(busy);
  setEnabled(!busy);
  repaint();
}

void TfrmCheckBase::SetStatus(const std::string& text) {
  lblStatus->setText(QString::fromStdString(text));
  lblStatus->repaint();
}

THttpProgress TfrmCheckBase::Progress() {
  return {[this](const std::string& text) { SetStatus(text); },
          [this](int64_t position, int64_t max) {
            // The bar counts in whole per cent, so any length fits its int range.
            pgbMain->setValue(max > 0 ? static_cast<int>(position * 100 / max) : 0);
            pgbMain->repaint();
          }};
}

TIdCheckClient TfrmCheckBase::Client() const {
  // Read at each call, so a network choice changed since the window opened applies to the next
  // look-up.
  const TSettings settings = dm_.Config().Value();
  return TIdCheckClient(Settings, settings.Username, settings.IdChkChinaNet);
}

void TfrmCheckBase::ShowMessage(const std::string& text, bool titled) {
  if (OnMessage) {
    OnMessage(text, titled);
  } else if (titled) {
    TitledInfoBox(text);
  } else {
    InfoBox(text);
  }
}
