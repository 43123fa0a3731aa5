/*
 * A dialling dialog fills a list with the phone numbers found in a text. The chosen number, with
 * an optional area code and IP prefix, is handed to a dialler process over TDialerLinkQt. The
 * dialler's state reports come back as signals that update the status line and can move on to the
 * next number in the list. callUnderWay_ records whether a delivered call is still running, so a
 * closed dialler is reported only then. The IP-phone choice and prefix are read from the settings
 * on opening and written back in done, whichever way the dialog closes.
 */
#include "services/ui/uCallForm.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>

#include "app/uConfig.h"
#include "platform/DialerLinkQt.h"
#include "services/uCall.h"
#include "zrbase/ZRSysUtils.h"

namespace {

constexpr int kRowHeight = 36;
// Rows 0, 2, 4… use kEvenRowColor and the others kOddRowColor, unless selected.
const QColor kEvenRowColor{221, 238, 255};
const QColor kOddRowColor{238, 255, 221};

// The rows of lstPhone: alternating colours unless selected, the number 2
// pixels from the left edge in the list's font.
class TPhoneRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const bool selected = option.state & QStyle::State_Selected;
    // save and restore keep this row's pen and font from carrying over to the next row the view
    // paints.
    painter->save();
    if (selected) {
      painter->fillRect(option.rect, option.palette.color(QPalette::Highlight));
      painter->setPen(option.palette.color(QPalette::HighlightedText));
    } else {
      painter->fillRect(option.rect, index.row() % 2 == 0 ? kEvenRowColor : kOddRowColor);
      painter->setPen(Qt::black);
    }
    painter->setFont(option.font);
    painter->drawText(option.rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(Qt::DisplayRole).toString());
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The default width is kept; only the height is fixed at kRowHeight.
    return {QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight};
  }
};

std::string TextOf(const QLineEdit& edit) {
  return edit.text().toStdString();
}

}  // namespace

TfrmCall::TfrmCall(TConfig& config, const std::string& areaCode, const std::string& telText,
                   std::string dialerPath, QWidget* parent)
    : TfrmDialog(parent), config_(config) {
  setObjectName("frmCall");
  setWindowTitle("拔打电话");

  pnlPre = new QWidget(this);
  pnlPre->setObjectName("pnlPre");
  chkPre = new QCheckBox("区号/号头", pnlPre);
  chkPre->setObjectName("chkPre");
  // This default text is always replaced on opening, by the areaCode argument or by the code found
  // in the text.
  txtPre = new QLineEdit("0755", pnlPre);
  txtPre->setObjectName("txtPre");
  chkIP = new QCheckBox("IP电话", pnlPre);
  chkIP->setObjectName("chkIP");
  // chkIP and txtIP stay hidden, but Dial still reads them and done still saves them.
  chkIP->hide();
  txtIP = new QLineEdit("12593", pnlPre);
  txtIP->setObjectName("txtIP");
  txtIP->hide();

  lstPhone = new QListWidget(this);
  lstPhone->setObjectName("lstPhone");
  QFont bold = lstPhone->font();
  bold.setBold(true);
  lstPhone->setFont(bold);
  lstPhone->setItemDelegate(new TPhoneRowDelegate(lstPhone));
  lstPhone->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  btnCall = new QPushButton("拨打", pnlbtn);
  btnCall->setObjectName("btnCall");
  lbStatus = new QLabel(pnlbtn);
  lbStatus->setObjectName("lbStatus");
  btncancel = new QPushButton("取消", pnlbtn);
  btncancel->setObjectName("btncancel");
  for (QPushButton* b : {btnCall, btncancel}) b->setAutoDefault(false);

  mnuOK = new QAction("拔打", this);
  mnuOK->setObjectName("mnuOK");
  mnuCancel = new QAction("返回", this);
  mnuCancel->setObjectName("mnuCancel");
  addAction(mnuOK);
  addAction(mnuCancel);

  // Parented to the dialog, so Qt deletes the link with it.
  link_ = new TDialerLinkQt(std::move(dialerPath), kDialerTimeoutMs, this);
  connect(link_, &TDialerLinkQt::StateReport, this, &TfrmCall::DialerState);
  connect(link_, &TDialerLinkQt::DialerClosed, this, &TfrmCall::DialerClosed);

  connect(btnCall, &QPushButton::clicked, this, [this] { Dial(); });
  connect(mnuOK, &QAction::triggered, this, [this] { Dial(); });
  connect(lstPhone, &QListWidget::itemDoubleClicked, this, [this] { Dial(); });
  connect(lstPhone, &QListWidget::itemClicked, this, [this] { lstPhoneClick(); });
  connect(btncancel, &QPushButton::clicked, this, [this] {
    // The 取消 button cancels through the link before closing; the menu's 返回 only closes.
    link_->Cancel();
    done(QDialog::Rejected);
  });
  connect(mnuCancel, &QAction::triggered, this, [this] { done(QDialog::Rejected); });
  lstPhone->installEventFilter(this);
  // An area code and a dialling prefix: digits.
  AttachInputPanel(*txtPre, nullptr, kCountHints);
  AttachInputPanel(*txtIP, nullptr, kCountHints);

  // Opening.
  lbStatus->clear();
  const TSettings settings = config_.Value();
  chkIP->setChecked(settings.UseIpPhone);
  // The stored prefix is GBK and is shown as UTF-8; done converts it back.
  txtIP->setText(QString::fromStdString(GbkToUtf8(settings.IpPhonePre)));
  chkPre->setChecked(false);
  txtPre->setText(QString::fromStdString(areaCode));
  const TPhoneNumbers numbers = ExtractPhoneNumbers(telText);
  // An area code found in the text wins over the areaCode argument; an empty one leaves the
  // argument in place.
  if (!numbers.AreaCode.empty()) txtPre->setText(QString::fromStdString(numbers.AreaCode));
  lstPhone->clear();
  for (const std::string& n : numbers.Numbers) lstPhone->addItem(QString::fromStdString(n));
  // Selecting the first row lets Dial work without a click, but chkPre is set from a number only
  // on a click, so it stays unchecked for this row.
  if (lstPhone->count() > 0) lstPhone->setCurrentRow(0);

  Loaded();
}

TfrmCall::~TfrmCall() = default;

int TfrmCall::Execute(TConfig& config, const std::string& areaCode, const std::string& telText,
                      QWidget* parent) {
  // The form lives on the stack for the duration of exec, whose result is returned.
  TfrmCall form(config, areaCode, telText, DialerSocketPath(), parent);
  return form.exec();
}

void TfrmCall::FormResize() {
  const int w = width();
  pnlPre->setGeometry(0, 0, w, 30);
  chkPre->setGeometry(4, 4, 96, 22);
  txtPre->setGeometry(102, 4, 90, 22);
  chkIP->setGeometry(206, 4, 76, 22);
  txtIP->setGeometry(284, 4, 90, 22);
  // The list fills the space between the 30-pixel prefix panel and the bar.
  lstPhone->setGeometry(0, 30, w, height() - 30 - kBarHeight);
  btnCall->setGeometry(2, 0, 59, 29);
  lbStatus->setGeometry(66, 0, w - 132, 29);
  btncancel->setGeometry(w - 61, 0, 59, 29);
}

bool TfrmCall::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lstPhone && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      Dial();
      return true;
    }
  }
  return TfrmDialog::eventFilter(watched, event);
}

void TfrmCall::lstPhoneClick() {
  QListWidgetItem* item = lstPhone->currentItem();
  if (!item) return;
  chkPre->setChecked(NeedsAreaCode(item->text().toStdString()));
}

void TfrmCall::Dial() {
  QListWidgetItem* item = lstPhone->currentItem();
  // With no row selected Dial does nothing.
  if (!item) return;
  const std::string number = ComposeDialNumber(item->text().toStdString(), chkPre->isChecked(),
                                               TextOf(*txtPre), chkIP->isChecked(), TextOf(*txtIP));
  lbStatus->setText(QString::fromUtf8(kDialingText.data(), kDialingText.size()) +
                    QString::fromStdString(number));
  // The status first shows the dialling text and the number, and a failure replaces it; only a
  // delivered number marks a call as under way.
  switch (link_->Dial(number)) {
    case TDialResult::Delivered:
      callUnderWay_ = true;
      break;
    case TDialResult::TooLong:
      lbStatus->setText(QString::fromUtf8(kNumberTooLongText.data(), kNumberTooLongText.size()));
      break;
    case TDialResult::NoDialer:
    case TDialResult::NoAnswer:
      lbStatus->setText(QString::fromUtf8(kNoDialerText.data(), kNoDialerText.size()));
      break;
  }
}

void TfrmCall::DialerState(int state) {
  const std::string_view text = CallStateText(state);
  // A state with no text is ignored entirely: no status, no flag change and no move to the next
  // number.
  if (text.empty()) return;
  lbStatus->setText(QString::fromUtf8(text.data(), text.size()));
  if (state == csNotConnected || state == csBadNumber || state == csEnded) callUnderWay_ = false;
  if (!CallStateDialsNext(state)) return;
  const int row = lstPhone->currentRow();
  // The next number is dialled only if one exists: with 3 rows and row 2 current, row + 1 = 3 is
  // not below the count of 3, so dialling stops.
  if (row < 0 || row + 1 >= lstPhone->count()) return;
  lstPhone->setCurrentRow(row + 1);
  Dial();
}

void TfrmCall::DialerClosed() {
  // A closed dialler is reported only while a delivered call has not yet been ended by a state
  // report.
  if (!callUnderWay_) return;
  callUnderWay_ = false;
  lbStatus->setText(QString::fromUtf8(kDialerGoneText.data(), kDialerGoneText.size()));
}

void TfrmCall::done(int result) {
  const bool useIp = chkIP->isChecked();
  // The prefix is trimmed and stored as GBK, and it is saved on every close, also on 取消.
  const std::string ip = Utf8ToGbk(txtIP->text().trimmed().toStdString());
  config_.Update([&](TSettings& s) {
    s.UseIpPhone = useIp;
    s.IpPhonePre = ip;
  });
  TfrmDialog::done(result);
}
