/*
 * The upgrade window: a fixed notice, the version line, a progress panel, and buttons to upgrade
 * or go back. Execute opens the one window, resets LastEnd and LastFailure, and starts TmrUpdate
 * so the check begins by itself shortly after showing, then returns LastEnd once the modal run
 * ends. btnOKClick builds the options and hooks from the data module and deployment, then runs
 * TUpgradeCheck through TView. TView puts status, progress, messages and questions on this window,
 * or on OnProgress, OnMessage and OnConfirm when those are set. The window closes unless the check
 * ends with StayOpen.
 */
#include "services/ui/uUpgradeForm.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "app/uDM.h"
#include "forms/uErrorGuard.h"
#include "forms/uWindowSlot.h"
#include "zrbase/ZRFVI.h"
#include "zrbase/ZRSysUtils.h"

namespace {

TWindowSlot<TfrmUpgrade> frmUpgrade;

QLabel* NewLabel(const char* text, QWidget* parent) {
  return new QLabel(QString::fromUtf8(text), parent);
}

}  // namespace

// What the check shows, on this window's controls.
class TfrmUpgrade::TView : public TUpgradeView {
 public:
  explicit TView(TfrmUpgrade& form) : form_(form) {}
  void SetStatus(const std::string& text) override {
    form_.lblStatus->setText(QString::fromStdString(text));
    form_.lblStatus->repaint();
  }
  void SetProgress(int64_t position, int64_t maximum) override {
    // The bar counts in ints; a program is far smaller than that.
    form_.pgbMain->setMaximum(static_cast<int>(std::min<int64_t>(maximum, INT32_MAX)));
    form_.pgbMain->setValue(static_cast<int>(std::min<int64_t>(position, INT32_MAX)));
    // Repainted when what it shows changes (a percent), not for each piece
    // of 1024 bytes: a 20 MB download would otherwise spend its time painting.
    const int percent = maximum > 0 ? static_cast<int>(position * 100 / maximum) : 0;
    if (percent != shownPercent_ || maximum != shownMaximum_) {
      shownPercent_ = percent;
      shownMaximum_ = maximum;
      form_.pgbMain->repaint();
    }
    // The hook gets the raw 64-bit values, not the clamped ones.
    if (form_.OnProgress) form_.OnProgress(position, maximum);
  }
  void Inform(const std::string& text) override {
    if (form_.OnMessage)
      form_.OnMessage(text);
    else
      form_.InfoBox(text);
  }
  bool Confirm(const std::string& text) override {
    if (form_.OnConfirm) return form_.OnConfirm(text);
    // Only Yes confirms; any other answer counts as no.
    return QMessageBox::question(&form_, QString(), QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }
  void BringToFront() override { form_.BringToFront(); }

 private:
  TfrmUpgrade& form_;
  // -1 makes the first report of each run repaint.
  int shownPercent_ = -1;
  int64_t shownMaximum_ = -1;
};

TfrmUpgrade::TfrmUpgrade(TdmMain& dm, QWidget* parent) : TfrmDialog(parent), dm_(dm) {
  setObjectName("frmUpgrade");
  setWindowTitle("程序升级");

  Label1 = NewLabel("为保证程序能正常使用，要求每周至少检", this);
  Label2 = NewLabel("查一次程序升级！", this);
  Label3 = NewLabel("注意: 程序升级是通过本机网络进行的，", this);
  Label4 = NewLabel("如果本机当前网络的流量费用比较高，建", this);
  Label5 = NewLabel("议您在接入到其它费用较低的网络时再使", this);
  Label6 = NewLabel("用本功能。", this);
  lblVersion = NewLabel("当前版本:", this);
  lblVersion->setObjectName("lblVersion");
  lblPackage = new QLabel(QString::fromUtf8(UpgradeText::kPackageManaged), this);
  lblPackage->setObjectName("lblPackage");
  lblPackage->hide();

  pnlProgress = new QWidget(this);
  pnlProgress->setObjectName("pnlProgress");
  lblUpgrade = NewLabel("进行升级:", pnlProgress);
  lblStatus = NewLabel("", pnlProgress);
  lblStatus->setObjectName("lblStatus");
  pgbMain = new QProgressBar(pnlProgress);
  pgbMain->setObjectName("pgbMain");
  pgbMain->setTextVisible(true);
  // The percentage in dark text: the window's light text would vanish on
  // the bar's light groove.
  QPalette bar = pgbMain->palette();
  bar.setColor(QPalette::Text, Qt::black);
  bar.setColor(QPalette::WindowText, Qt::black);
  bar.setColor(QPalette::HighlightedText, Qt::black);
  pgbMain->setPalette(bar);
  pgbMain->setRange(0, 100);
  pgbMain->setValue(0);
  pnlProgress->hide();

  btnOK = new QPushButton("升级", pnlbtn);
  btnOK->setObjectName("btnOK");
  cancel = new QPushButton("返回", pnlbtn);
  cancel->setObjectName("cancel");
  for (QPushButton* b : {btnOK, cancel}) b->setAutoDefault(false);

  TmrUpdate = new QTimer(this);
  TmrUpdate->setObjectName("TmrUpdate");
  // Repeating, but the handler stops it at the first timeout, so each start gives one automatic
  // check.
  TmrUpdate->setInterval(500);
  TmrUpdate->setSingleShot(false);

  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  // Fires once after the window shows: the check starts by itself.
  connect(TmrUpdate, &QTimer::timeout, this, [this] {
    TmrUpdate->stop();
    btnOKClick();
  });

  Loaded();
}

TfrmUpgrade::~TfrmUpgrade() = default;

void TfrmUpgrade::FormResize() {
  // The layout of the 480-pixel base: a column of 360 pixels in the middle;
  // a narrower window keeps its margins and narrows the column.
  const int left = ScaledX(60);
  // For example, with left at 50 and Narrowing() at -40, the column is 360 - 40 - 20 = 300 pixels.
  const int column = 360 + Narrowing() - 2 * (left - 60);
  int y = 24;
  for (QLabel* l : {Label1, Label2, Label3, Label4, Label5, Label6}) {
    l->setGeometry(left, y, column, 20);
    y += 22;
  }
  lblVersion->setGeometry(left, y + 14, column, 20);
  // The package notice, when shown, right under the version line.
  lblPackage->setGeometry(left, y + 40, column, 20);
  // The progress panel moves 26 pixels down when the package notice is shown.
  const int panel = lblPackage->isHidden() ? y + 46 : y + 72;
  pnlProgress->setGeometry(left, panel, column, 64);
  lblUpgrade->setGeometry(0, 0, 72, 20);
  lblStatus->setGeometry(76, 0, column - 76, 20);
  pgbMain->setGeometry(0, 28, column, 22);
  btnOK->setGeometry(2, 0, 59, 29);
  cancel->setGeometry(RightX(416), 0, 59, 29);
}

void TfrmUpgrade::SetVersionLine() {
  const TZRFileVerInfo v(dm_.ExePath());
  lblVersion->setText(
      QString::fromStdString(UpgradeVersionLine(v.Major, v.Minor, v.Release, dm_.BuildNumber())));
  lblPackage->setVisible(UpdatedByPackageManager(dm_.ExePath()));
  // Laid out again because the panel's position depends on whether the package notice is visible.
  FormResize();
}

void TfrmUpgrade::SetBusy(bool busy) {
  pnlProgress->setVisible(busy);
  setEnabled(!busy);
  SyncButtonCaptions();
  repaint();
}

void TfrmUpgrade::btnOKClick() {
  // The previous run's status and bar are reset, including a maximum that SetProgress changed.
  lblStatus->clear();
  pgbMain->setRange(0, 100);
  pgbMain->setValue(0);
  SetBusy(true);
  // A fresh view per run, so its repaint cache starts anew.
  TView view(*this);
  view.SetStatus("正在连接网络...");

  TUpgradeCheck::TOptions options;
  options.BuildNumber = dm_.BuildNumber();
  options.ExePath = dm_.ExePath();
  options.CertificateFile = dm_.Deploy().PublisherCertificate;
  options.Port = dm_.Deploy().UpgradePort;
  std::vector<std::string> args;
  for (const QString& a : QCoreApplication::arguments()) args.push_back(a.toStdString());
  options.RelayArgs = RelayKeptArgs(args);
  options.PackageManaged = UpdatedByPackageManager(dm_.ExePath());
  TUpgradeCheck::THooks hooks;
  hooks.ServerAddress = [this] { return ServerInUse(dm_); };
  // A Download set beforehand replaces the HTTP downloader, whose time limit comes from the
  // deployment.
  hooks.Download = Download ? Download : HttpUpgradeDownloader(static_cast<int32_t>(dm_.Deploy().UpgradeCheckMs));
  hooks.Today = [] { return UpgradeToday(); };
  hooks.SetUpgradeCheck = [this](int32_t day) {
    dm_.Config().Update([day](TSettings& s) { s.UpgradeCheck = day; });
  };

  TUpgradeEnd end = TUpgradeEnd::StayOpen;
  TUpgradeCheck check(options, hooks);
  // An error caught by the guard goes to view.Inform; end then stays StayOpen, so the window
  // remains.
  RunGuarded([&] { end = check.Run(view); }, [&view](const std::string& text) { view.Inform(text); });
  // Re-enabled before done, so the window is usable again if it stays open.
  SetBusy(false);
  LastEnd = end;
  LastFailure = check.Failure();
  // Restart closes as accepted; any other end but StayOpen closes as rejected.
  if (end != TUpgradeEnd::StayOpen) done(end == TUpgradeEnd::Restart ? QDialog::Accepted : QDialog::Rejected);
}

TUpgradeEnd TfrmUpgrade::Execute(TdmMain& dm) {
  TfrmUpgrade& f = frmUpgrade.Open(dm);
  // Reset so that leaving with the back button before any check returns CloseWindow.
  f.LastEnd = TUpgradeEnd::CloseWindow;
  f.LastFailure = TUpgradeFailure::None;
  // A panel left visible by an earlier run is hidden again.
  f.pnlProgress->hide();
  f.TmrUpdate->start();
  f.SetVersionLine();
  f.exec();
  // Stopped in case the window closed before the timer fired.
  f.TmrUpdate->stop();
  return f.LastEnd;
}

TfrmUpgrade* TfrmUpgrade::Window() {
  return frmUpgrade.Window();
}

void TfrmUpgrade::FreeWindow() {
  frmUpgrade.Free();
}
