#include "client/uLoginForm.h"

#include <time.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "forms/uErrorGuard.h"
#include "forms/uWindowSlot.h"
#include "forms/udeclare.h"
#include "services/ui/uTestNetForm.h"
#include "services/ui/uUpgradeForm.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr int32_t kUnixDay0 = 25569;
// The weekly upgrade check runs when more days than this have passed.
constexpr int32_t kUpgradeCheckDays = 7;

QLabel* NewLabel(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  return label;
}

QString FromGbk(const std::string& gbk) {
  return QString::fromStdString(GbkToUtf8(gbk));
}

TWindowSlot<TfrmLogin> frmLogin;

// The password field shows "*" for every character.
class TPasswordStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

int32_t TodayDayNumber() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return static_cast<int32_t>((static_cast<int64_t>(now) + local.tm_gmtoff) / 86400) + kUnixDay0;
}

// ------------------------------------------------------------------ window

TfrmLogin::TfrmLogin(TdmMain& dm, QWidget* parent) : TfrmDialog(parent), dm_(dm) {
  setObjectName("frmLogin");
  setWindowTitle("登陆");

  // A labelled edit: its label sits just above it.
  lblUsername = NewLabel("用户名", this);
  txtUsername = new QLineEdit(this);
  txtUsername->setObjectName("txtUsername");
  lblPassword = NewLabel("密码", this);
  txtPassword = new QLineEdit(this);
  txtPassword->setObjectName("txtPassword");
  txtPassword->setEchoMode(QLineEdit::Password);
  auto* passwordStyle = new TPasswordStyle;
  passwordStyle->setParent(txtPassword);
  txtPassword->setStyle(passwordStyle);

  lblLogin = NewLabel("正在登陆...", this);
  lblLogin->setObjectName("lblLogin");
  QFont bold = lblLogin->font();
  bold.setBold(true);
  lblLogin->setFont(bold);
  lblLogin->setAlignment(Qt::AlignCenter);
  lblLogin->hide();

  chkSaveLogin = new QCheckBox("记住用户名密码", this);
  chkSaveLogin->setObjectName("chkSaveLogin");
  chkIP = new QCheckBox("使用备用服务器", this);
  chkIP->setObjectName("chkIP");
  edtIP = new QLineEdit(this);
  edtIP->setObjectName("edtIP");
  edtIP->hide();

  btnLogin = new QPushButton("登录", pnlbtn);
  btnLogin->setObjectName("btnLogin");
  btnNetCheck = new QPushButton("网络检测", pnlbtn);
  btnNetCheck->setObjectName("btnNetCheck");
  btnUpgrade = new QPushButton("程序升级", pnlbtn);
  btnUpgrade->setObjectName("btnUpgrade");
  btnCancel = new QPushButton("退出", pnlbtn);
  btnCancel->setObjectName("btnCancel");
  // The offer of a dead zone, in the window's body below the boxes.
  lblOffline = NewLabel(kOfflineNoteText, this);
  lblOffline->setObjectName("lblOffline");
  lblOffline->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lblOffline->hide();
  btnOffline = new QPushButton(kOfflineButtonText, this);
  btnOffline->setObjectName("btnOffline");
  btnOffline->hide();
  for (QPushButton* b : {btnLogin, btnNetCheck, btnUpgrade, btnCancel, btnOffline}) b->setAutoDefault(false);

  setTabOrder(txtUsername, txtPassword);

  // Window creation: the controls show the settings.
  const TConfig& config = dm_.Config();
  txtUsername->setText(FromGbk(config.Username()));
  txtPassword->setText(FromGbk(config.Password()));
  chkSaveLogin->setChecked(config.SaveLogin());
  chkIP->setChecked(config.UseReserveIP());
  edtIP->setText(FromGbk(config.ReserveIP()));
  edtIP->setVisible(chkIP->isChecked());

  for (QLineEdit* field : {txtUsername, txtPassword, edtIP}) AttachInputPanel(*field, &KeyboardIM);
  txtUsername->installEventFilter(this);
  txtPassword->installEventFilter(this);

  connect(chkSaveLogin, &QCheckBox::clicked, this,
          [this] { dm_.Config().SetSaveLogin(chkSaveLogin->isChecked()); });
  connect(chkIP, &QCheckBox::clicked, this, [this] {
    edtIP->setVisible(chkIP->isChecked());
    dm_.Config().SetUseReserveIP(chkIP->isChecked());
  });
  connect(btnLogin, &QPushButton::clicked, this, [this] { mnuOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(btnOffline, &QPushButton::clicked, this, [this] { btnOfflineClick(); });
  connect(btnUpgrade, &QPushButton::clicked, this, [this] {
    if (!OnUpgrade) return;
    OnUpgrade();
    BringToFront();
  });
  OnNetCheck = [this] { TfrmChecknet::Execute(NetCheckOptions(dm_.Deploy())); };
  connect(btnNetCheck, &QPushButton::clicked, this, [this] {
    if (OnNetCheck) OnNetCheck();
  });

  Loaded();
}

void TfrmLogin::UseUpgradeWindow() {
  OnUpgrade = [this] {
    if (TfrmUpgrade::Execute(dm_) == TUpgradeEnd::Restart) done(QDialog::Rejected);
  };
  UpgradeFailure = [] {
    const TfrmUpgrade* upgrade = TfrmUpgrade::Window();
    return upgrade ? upgrade->LastFailure : TUpgradeFailure::None;
  };
}

TfrmLogin::~TfrmLogin() {
  stopRequested_ = true;
  WaitForLoginThread();
}

void TfrmLogin::FormResize() {
  // The layout of the 480-pixel base; the labels of the two edits sit
  // 16 pixels above them. The column keeps to the centre of a narrower
  // window, the last bar button to its right edge.
  lblUsername->setGeometry(CentreX(167), 48 - 16, 147, 14);
  txtUsername->setGeometry(CentreX(167), 48, 147, 22);
  lblPassword->setGeometry(CentreX(167), 101 - 16, 147, 14);
  txtPassword->setGeometry(CentreX(167), 101, 147, 22);
  lblLogin->setGeometry(CentreX(167), 88, 147, 24);
  chkSaveLogin->setGeometry(CentreX(181), 136, 118, 18);
  chkIP->setGeometry(CentreX(181), 162, 118, 18);
  edtIP->setGeometry(CentreX(167), 184, 147, 22);
  // Beside each other, so that they fit above the bar of the 285-pixel
  // window also when the spare server's address shows; the text beside the
  // button gives up width in a narrower window.
  btnOffline->setGeometry(CentreX(167), 214, 147, 29);
  lblOffline->setGeometry(ScaledX(17), 214, CentreX(167) - 10 - ScaledX(17), 29);
  btnLogin->setGeometry(2, 0, 59, 29);
  btnNetCheck->setGeometry(ScaledX(144), 0, 59, 29);
  btnUpgrade->setGeometry(ScaledX(288), 0, 64, 29);
  btnCancel->setGeometry(RightX(416), 0, 59, 29);
}

bool TfrmLogin::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (watched == txtUsername) {
        txtUsernameKeyPress();
        return true;
      }
      if (watched == txtPassword) {
        txtPasswordKeyPress();
        return true;
      }
    }
  }
  return TfrmDialog::eventFilter(watched, event);
}

void TfrmLogin::txtUsernameKeyPress() {
  txtPassword->setFocus();
}

void TfrmLogin::txtPasswordKeyPress() {
  // The application's error display for what the steps do not catch (no
  // server could be reached): the error's own message.
  RunGuarded([this] { LoginNow(); }, [this](const std::string& text) { ShowMessage(text, false); });
}

void TfrmLogin::SetBusy(bool busy) {
  txtUsername->setVisible(!busy);
  lblUsername->setVisible(!busy);
  txtPassword->setVisible(!busy);
  lblPassword->setVisible(!busy);
  chkSaveLogin->setVisible(!busy);
  chkIP->setVisible(!busy);
  edtIP->setVisible(chkIP->isChecked() && !busy);
  btnLogin->setEnabled(!busy);
  btnUpgrade->setEnabled(!busy);
  lblLogin->setVisible(busy);
  SyncButtonCaptions();
  // A new attempt takes the offer back until it fails in its turn.
  if (busy) ShowOfflineOffer(false);
}

void TfrmLogin::ShowOfflineOffer(bool show) {
  lblOffline->setVisible(show);
  if (TPaintBox* twin = TwinOf(*btnOffline)) twin->setVisible(show);
}

void TfrmLogin::OfferOffline(const std::string& user) {
  if (IsRelogin || !HasKeptBoard || !HasKeptBoard(user)) return;
  ShowOfflineOffer(true);
}

void TfrmLogin::btnOfflineClick() {
  if (LoginThreadRunning()) return;
  std::string user, password;
  if (!LoginTexts(txtUsername->text().toStdString(), txtPassword->text().toStdString(), user, password)) {
    ShowMessage(std::string(kLoginIncompleteText), false);
    BringToFront();
    return;
  }
  const std::string refusal = OpenKeptBoard ? OpenKeptBoard(user, password) : std::string(kOfflineNoneText);
  if (!refusal.empty()) {
    ShowMessage(refusal, false);
    BringToFront();
    return;
  }
  OfflineChosen = true;
  done(QDialog::Rejected);
}

void TfrmLogin::done(int result) {
  // A login under way (on the thread or here) stops at its next step.
  stopRequested_ = true;
  ShowSIP(false);
  TfrmDialog::done(result);
}

void TfrmLogin::ShowMessage(const std::string& text, bool threaded) {
  if (OnMessage) {
    OnMessage(text);
  } else if (threaded) {
    TitledInfoBox(text);
  } else {
    InfoBox(text);
  }
}

void TfrmLogin::ShowDisclaimer() {
  if (OnDisclaimer) {
    OnDisclaimer();
    return;
  }
  Tfrmdeclare disclaimer(this);
  disclaimer.exec();
}

// ------------------------------------------------------------ login steps

bool TfrmLogin::Sync(const std::function<void()>& step) {
  if (QThread::currentThread() == thread()) {
    step();
    return true;
  }
  if (stopRequested_) return false;
  bool ran = false;
  QMetaObject::invokeMethod(
      this,
      [&] {
        if (stopRequested_) return;
        step();
        ran = true;
      },
      Qt::BlockingQueuedConnection);
  return ran;
}

void TfrmLogin::LoginSteps(bool threaded) {
  // 1-2: the typed texts.
  std::string user, password, spareAddress;
  bool complete = false, useSpare = false;
  if (!Sync([&] {
        repaint();
        complete =
            LoginTexts(txtUsername->text().toStdString(), txtPassword->text().toStdString(), user, password);
        useSpare = chkIP->isChecked();
        spareAddress = Utf8ToGbk(edtIP->text().toStdString());
        if (!complete) {
          ShowMessage(std::string(kLoginIncompleteText), threaded);
          BringToFront();
        }
      }))
    return;
  if (!complete) return;

  // 3: the spare server (the login thread only).
  if (threaded && useSpare) UseSpareServer(dm_, spareAddress);

  // 4: the weekly upgrade check.
  if (OnUpgrade && TodayDayNumber() - dm_.Config().UpgradeCheck() > kUpgradeCheckDays) {
    bool stop = true;
    if (!Sync([&] {
          OnUpgrade();
          BringToFront();
          // A window closed meanwhile (the upgrade handed over to the
          // relay and the program ends) stops the login too.
          if (stopRequested_) return;
          stop = TodayDayNumber() - dm_.Config().UpgradeCheck() > kUpgradeCheckDays;
          if (stop) {
            // Nothing is sent: the user learns why, and what to try.
            ShowMessage(LoginWaitsForUpgradeText(UpgradeFailure ? UpgradeFailure() : TUpgradeFailure::None),
                        threaded);
            BringToFront();
          } else {
            repaint();
          }
        }))
      return;
    if (stop) return;
  }

  // 5-6: connect (its errors pass on) and log in. No server: the offer of
  // the kept board.
  TLoginOutcome outcome;
  try {
    outcome = LoginOnce(dm_, user, password);
  } catch (...) {
    if (!(threaded && stopRequested_)) Sync([&] { OfferOffline(user); });
    throw;
  }
  if (threaded && stopRequested_) return;
  if (outcome.Kind == TLoginOutcome::lkOk && OnLoggedIn) {
    try {
      OnLoggedIn(user, password);
    } catch (...) {
      // The kept boards are a help, never a reason to refuse a login.
    }
  }

  // 6-7: the disclaimer on the first day, the window closing; or the text.
  Sync([&] {
    if (outcome.Kind == TLoginOutcome::lkOk) {
      if (outcome.FirstDay) ShowDisclaimer();
      if (dm_.LoggedIn()) {
        LoginOk = true;
        done(QDialog::Accepted);
      }
    } else {
      if (outcome.Kind == TLoginOutcome::lkNetworkError) OfferOffline(user);
      ShowMessage(outcome.Message, threaded);
      BringToFront();
    }
  });
}

void TfrmLogin::LoginNow() {
  stopRequested_ = false;
  SetBusy(true);
  try {
    LoginSteps(false);
  } catch (...) {
    SetBusy(false);
    throw;
  }
  SetBusy(false);
}

void TfrmLogin::mnuOKClick() {
  if (LoginThreadRunning()) return;
  SetBusy(true);
  if (loginThread_) loginThread_->wait();
  stopRequested_ = false;
  loginThread_ = std::make_unique<TLoginThread>(*this);
  loginThread_->start();
}

bool TfrmLogin::LoginThreadRunning() const {
  return loginThread_ && !loginThread_->isFinished();
}

void TfrmLogin::WaitForLoginThread() {
  if (!loginThread_) return;
  while (!loginThread_->wait(QDeadlineTimer(10))) QCoreApplication::processEvents();
  loginThread_.reset();
}

// ------------------------------------------------------------ login thread

TLoginThread::TLoginThread(TfrmLogin& form) : form_(form) {
  setStackSize(kStackSize);
}

void TLoginThread::run() {
  try {
    form_.LoginSteps(true);
  } catch (...) {
    // No server could be reached: the attempt ends without a message.
  }
  form_.Sync([this] { form_.SetBusy(false); });
}

// ------------------------------------------------------------ the dialog

bool ShowLoginDialog(TdmMain& dm, const std::function<void(TfrmLogin&)>& prepare) {
  TfrmLogin* login = frmLogin.Window();
  if (!login) {
    login = &frmLogin.Open(dm);
    if (prepare) prepare(*login);
  } else {
    login->IsRelogin = true;
    login->btnUpgrade->hide();
    if (TPaintBox* twin = login->TwinOf(*login->btnUpgrade)) twin->hide();
    // A thread stopped by an earlier close ends without touching the window.
    login->WaitForLoginThread();
    login->SetBusy(false);
    login->ShowOfflineOffer(false);
  }
  login->LoginOk = false;
  login->OfflineChosen = false;
  const int result = login->exec();
  return result == QDialog::Accepted && login->LoginOk;
}

TfrmLogin* TfrmLogin::Window() {
  return frmLogin.Window();
}

void TfrmLogin::FreeWindow() {
  frmLogin.Free();
}
