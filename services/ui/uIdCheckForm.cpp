/*
 * The identity look-up window. A check passes the number and name through PrepareIdCheck, which
 * either returns a message that stops it or fills the input. The form then goes busy, posts the
 * identity, parses the reply and shows any message; on a match it fetches the photograph and fills
 * the result labels. FormResize lays out the rows from Narrowing, and PlacePhoto sizes the photo
 * panel, small or enlarged, and rescales the picture whenever its box or the picture changes. The
 * event filter on the two fields and the photo label routes Enter and clicks.
 */
#include "services/ui/uIdCheckForm.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include "app/uDM.h"
#include "forms/uWindowSlot.h"
#include "services/uRegions.h"
#include "zrbase/ZRClasses.h"

namespace {

// The photo box in pixels, shared by PlacePhoto and FormResize, where the text labels start at 8 +
// 96 + 12 = 116.
constexpr int kPhotoWidth = 96;
constexpr int kPhotoHeight = 128;
constexpr int kPhotoLeft = 8;
constexpr int kPhotoTop = 44;

// One window for the whole run; Execute, Window and FreeWindow all go through this slot.
TWindowSlot<TfrmIdCheck> frmIdCheck;

QLabel* NewLabel(const char* name, const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(name);
  return label;
}

}  // namespace

TfrmIdCheck::TfrmIdCheck(TdmMain& dm, QWidget* parent) : TfrmCheckBase(dm, parent) {
  setObjectName("frmIdCheck");
  setWindowTitle("身份证核查");

  pnlInput = new QWidget(this);
  pnlInput->setObjectName("pnlInput");
  lblIdPrompt = NewLabel("lblIdPrompt", "身份证编号", pnlInput);
  txtId = new QLineEdit(pnlInput);
  txtId->setObjectName("txtId");
  // Backspace, the digits and X in either case; nothing else gets in.
  txtId->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9Xx]*"), txtId));
  // The validator limits which characters get in, not how many; this caps the number at 18.
  txtId->setMaxLength(18);
  lblNamePrompt = NewLabel("lblNamePrompt", "姓名", pnlInput);
  txtName = new QLineEdit(pnlInput);
  txtName->setObjectName("txtName");
  btnCheck = new QPushButton("核查", pnlInput);
  btnCheck->setObjectName("btnCheck");
  rdoChinaNet = new QRadioButton("电信", pnlInput);
  rdoChinaNet->setObjectName("rdoChinaNet");
  rdoCncGroup = new QRadioButton("网通", pnlInput);
  rdoCncGroup->setObjectName("rdoCncGroup");
  // Hidden, the buttons still carry the network choice: showEvent sets them from the setting, and
  // checking either one toggles rdoChinaNet, since the two are exclusive in the same panel.
  rdoChinaNet->hide();
  rdoCncGroup->hide();

  pnlPhoto = new QWidget(this);
  pnlPhoto->setObjectName("pnlPhoto");
  pnlPhoto->setAutoFillBackground(true);
  QPalette photoPalette = pnlPhoto->palette();
  photoPalette.setColor(QPalette::Window, kFormColor.darker(130));
  pnlPhoto->setPalette(photoPalette);
  imgPhoto = new QLabel(pnlPhoto);
  imgPhoto->setObjectName("imgPhoto");
  imgPhoto->setAlignment(Qt::AlignCenter);
  // The filter turns a left-button release on the picture into imgPhotoClick.
  imgPhoto->installEventFilter(this);
  lblName = NewLabel("lblName", "", this);
  lblSex = NewLabel("lblSex", "", this);
  lblBirthday = NewLabel("lblBirthday", "", this);
  lblLocationPrompt = NewLabel("lblLocationPrompt", "首办:", this);
  lblLocation = NewLabel("lblLocation", "", this);
  lblIdNoPrompt = NewLabel("lblIdNoPrompt", "编号:", this);
  lblId = NewLabel("lblId", "", this);
  lblLocation->setWordWrap(true);
  lblLocation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblLocationPrompt->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  // btnOK sits in the base's bottom bar and runs the same check as btnCheck.
  btnOK = new QPushButton("核查", pnlbtn);
  btnOK->setObjectName("btnOK");
  cancel = new QPushButton("返回", pnlbtn);
  cancel->setObjectName("cancel");
  for (QPushButton* b : {btnCheck, btnOK, cancel}) b->setAutoDefault(false);

  AttachInputPanel(*txtId, &KeyboardIM, kCodeHints);
  AttachInputPanel(*txtName, &PreferredIM);
  txtId->installEventFilter(this);
  txtName->installEventFilter(this);

  connect(btnCheck, &QPushButton::clicked, this, [this] { btnCheckClick(); });
  connect(btnOK, &QPushButton::clicked, this, [this] { btnCheckClick(); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(rdoChinaNet, &QRadioButton::toggled, this, [this](bool checked) {
    // Written at every toggle, so Client picks up the choice at the next look-up.
    dm_.Config().Update([checked](TSettings& s) { s.IdChkChinaNet = checked; });
  });

  Loaded();
}

void TfrmIdCheck::Execute(TdmMain& dm) {
  frmIdCheck.Open(dm).exec();
}

TfrmIdCheck* TfrmIdCheck::Window() {
  return frmIdCheck.Window();
}

void TfrmIdCheck::FreeWindow() {
  frmIdCheck.Free();
}

void TfrmIdCheck::FormResize() {
  pnlInput->setGeometry(0, 4, width(), 32);
  // The number and the name share what the labels and the button leave
  // (150 and 110 pixels on the 480-pixel base).
  const int fields = 260 + Narrowing();
  const int idWidth = fields * 150 / 260;
  lblIdPrompt->setGeometry(8, 6, 66, 18);
  txtId->setGeometry(74, 4, idWidth, 22);
  lblNamePrompt->setGeometry(82 + idWidth, 6, 30, 18);
  txtName->setGeometry(112 + idWidth, 4, fields - idWidth, 22);
  // The button follows the name field: x = 124 + fields, so 384 on the base layout.
  btnCheck->setGeometry(124 + fields, 2, 59, 26);
  // While busy, the progress panel takes the input row; the bar is widened with it, replacing the
  // 400 pixels set by the base constructor.
  pnlProgress->setGeometry(8, 4, width() - 16, 36);
  pgbMain->setGeometry(0, 20, width() - 16, 14);
  // Placed before the text labels so an enlarged photograph also follows the new window size.
  PlacePhoto();
  const int x = kPhotoLeft + kPhotoWidth + 12;
  const int w = width() - x - 8;
  lblName->setGeometry(x, kPhotoTop, w, 20);
  lblSex->setGeometry(x, kPhotoTop + 22, w, 20);
  lblBirthday->setGeometry(x, kPhotoTop + 44, w, 20);
  lblLocationPrompt->setGeometry(x, kPhotoTop + 68, 36, 20);
  lblLocation->setGeometry(x + 36, kPhotoTop + 68, w - 36, 38);
  lblIdNoPrompt->setGeometry(x, kPhotoTop + 108, 36, 20);
  lblId->setGeometry(x + 36, kPhotoTop + 108, w - 36, 20);
  btnOK->setGeometry(2, 0, 59, 29);
  cancel->setGeometry(RightX(416), 0, 59, 29);
}

void TfrmIdCheck::PlacePhoto() {
  if (enlarged_) {
    // The client area above the bottom bar, less the photograph's margins.
    pnlPhoto->setGeometry(kPhotoLeft, kPhotoTop, width() - 2 * kPhotoLeft,
                          height() - kBarHeight - kPhotoTop - kPhotoLeft);
    // Raised because the text labels are later siblings and would otherwise be drawn over the
    // enlarged picture.
    pnlPhoto->raise();
  } else {
    pnlPhoto->setGeometry(kPhotoLeft, kPhotoTop, kPhotoWidth, kPhotoHeight);
  }
  imgPhoto->setGeometry(0, 0, pnlPhoto->width(), pnlPhoto->height());
  if (photo_.isNull()) {
    imgPhoto->clear();
  } else {
    // Scaling to device pixels and tagging the pixmap keeps the picture sharp on dense screens.
    // For example, a 96 x 128 box at ratio 2 scales the image to fit within 192 x 256, keeping its
    // proportions.
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(
        photo_.scaled(imgPhoto->size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    imgPhoto->setPixmap(pixmap);
  }
}

void TfrmIdCheck::showEvent(QShowEvent* event) {
  // The hidden choice of network mirrors the setting each time the window shows.
  const bool chinaNet = dm_.Config().Value().IdChkChinaNet;
  rdoChinaNet->setChecked(chinaNet);
  rdoCncGroup->setChecked(!chinaNet);
  TfrmCheckBase::showEvent(event);
}

bool TfrmIdCheck::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Both the main Return key and the keypad Enter: in the number field Enter moves to the name,
    // in the name field it runs the check, and anything else goes on to the base filter.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (watched == txtId) {
        txtName->setFocus();
        return true;
      }
      if (watched == txtName) {
        btnCheckClick();
        return true;
      }
    }
  }
  if (watched == imgPhoto && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    imgPhotoClick();
    // The click is consumed here and goes no further.
    return true;
  }
  return TfrmCheckBase::eventFilter(watched, event);
}

void TfrmIdCheck::imgPhotoClick() {
  enlarged_ = !enlarged_;
  PlacePhoto();
}

void TfrmIdCheck::btnCheckClick() {
  TIdCheckInput input;
  // A non-empty result stops the check with that message before any network request is made.
  const std::string stop =
      PrepareIdCheck(txtId->text().toStdString(), txtName->text().toStdString(), CurrentYear(), input);
  if (!stop.empty()) {
    ShowMessage(stop);
    return;
  }
  SetStatus(IdCheckText::kChecking);
  pgbMain->setValue(0);
  SetBusy(pnlInput, true);
  // Any std::exception from the request or the parsing becomes the failure message; SetBusy(false)
  // then runs on either path.
  try {
    const TIdReply reply = ParseIdReply(Client().PostIdentity(input));
    if (!reply.Message.empty()) ShowMessage(reply.Message);
    // Only a match changes the result area; any other reply leaves the previous result in place.
    if (reply.Kind == TIdReplyKind::Match) ShowMatch(input, reply.PhotoOnRecord);
  } catch (const std::exception&) {
    ShowMessage(IdCheckText::kFailed);
  }
  SetBusy(pnlInput, false);
}

void TfrmIdCheck::ShowMatch(const TIdCheckInput& input, bool photoOnRecord) {
  // Cleared first so that a failed or missing download leaves an empty box, not the previous
  // person's picture.
  photo_ = QImage();
  PlacePhoto();
  if (photoOnRecord) {
    // Repainted so the cleared box shows before the synchronous download begins.
    repaint();
    TMemoryStream bytes;
    // The download reports through the status label and the bar; when FetchPhoto returns false the
    // photograph stays empty.
    if (Client().FetchPhoto(input.Id, bytes, Progress())) {
      QImage image;
      // A picture that does not decode is left out; the rest of the result stays.
      if (image.loadFromData(reinterpret_cast<const uchar*>(bytes.Memory()),
                             static_cast<int>(bytes.GetSize()), "JPEG"))
        photo_ = std::move(image);
      PlacePhoto();
    }
  }
  // The labels come from the number and name as entered, read against the built-in region table,
  // not from the reply.
  const TIdPerson person = DescribeIdNumber(input.Id, input.Name, TRegionTable::BuiltIn());
  lblName->setText(QString::fromStdString(person.Name));
  lblSex->setText(QString::fromStdString(person.Sex));
  lblBirthday->setText(QString::fromStdString(person.Birthday));
  SetStatus(IdCheckText::kFindingRegion);
  lblLocation->setText(QString::fromStdString(person.Location));
  lblId->setText(QString::fromStdString(person.Id));
}
