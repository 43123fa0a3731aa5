/*
 * Builds the two licence look-up windows on one shared frame: TfrmLicenceBase makes the province
 * list, the check button, the bar's 操作 menu and its network pair, and each subclass adds its own
 * fields, layout and btnCheckClick. Every check goes through RunCheck, which first runs the
 * subclass's validator. A refusal shows its message and focuses the field it names; only an empty
 * answer lets the exchange post the form through Client() and show the parsed reply. The network
 * choice is written to the settings when a menu item is triggered and read back into the menu on
 * each showEvent. Each window sits in a file-level TWindowSlot that its static Execute, Window and
 * FreeWindow go through.
 */
#include "services/ui/UDriverCheck.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "app/uDM.h"
#include "forms/uWindowSlot.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// One slot per window type; the static Execute, Window and FreeWindow of each class reach their
// window only through it.
TWindowSlot<Tfrmdrivercheck> frmDriverCheck;
TWindowSlot<TfrmCarNoCheck> frmCarNoCheck;

// The label is parented to the given panel, so Qt deletes it with the window; its text is taken as
// UTF-8.
QLabel* NewLabel(const char* name, const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(name);
  return label;
}

QLineEdit* NewEdit(const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  return edit;
}

// toStdString gives UTF-8, so every field value starts as UTF-8 and is converted to GBK only where
// a post asks for it.
std::string Text(const QLineEdit* edit) {
  return edit->text().toStdString();
}

}  // namespace

// ------------------------------------------------------------- the frame

TfrmLicenceBase::TfrmLicenceBase(TdmMain& dm, QWidget* parent) : TfrmCheckBase(dm, parent) {
  pnlInput = new QWidget(this);
  pnlInput->setObjectName("pnlInput");
  lblProvince = NewLabel("lblProvince", "地区", pnlInput);
  cboProvince = new QComboBox(pnlInput);
  cboProvince->setObjectName("cboProvince");
  // Items are added in Provinces() order, so a combo index is also an index into Provinces(),
  // which Province() relies on.
  for (const TProvince& p : Provinces()) cboProvince->addItem(QString::fromStdString(p.Name));
  // No province is chosen at first: the validators get index -1 until the user picks one.
  cboProvince->setCurrentIndex(-1);
  btnCheck = new QPushButton("核查", pnlInput);
  btnCheck->setObjectName("btnCheck");

  btnMenu = new QPushButton("操作", pnlbtn);
  btnMenu->setObjectName("btnMenu");
  cancel = new QPushButton("返回", pnlbtn);
  cancel->setObjectName("cancel");
  // Without auto-default a focused or default button does not take Enter from the fields; the
  // driver window routes Enter itself in eventFilter.
  for (QPushButton* b : {btnCheck, btnMenu, cancel}) b->setAutoDefault(false);

  mnuOperate = new QMenu(this);
  mnuOperate->setObjectName("mnuOperate");
  // A QActionGroup is exclusive by default, so checking one network unchecks the other and
  // mnuChinaNet alone tells the choice.
  auto* group = new QActionGroup(this);
  mnuChinaNet = mnuOperate->addAction("电信");
  mnuCncGroup = mnuOperate->addAction("网通");
  for (QAction* a : {mnuChinaNet, mnuCncGroup}) {
    a->setCheckable(true);
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this] {
      const bool chinaNet = mnuChinaNet->isChecked();
      // True is stored for 电信 and false for 网通, read after the trigger has already moved the check
      // mark.
      dm_.Config().Update([chinaNet](TSettings& s) { s.IdChkChinaNet = chinaNet; });
    });
  }
  mnuOperate->addSeparator();
  mnuCheck = mnuOperate->addAction("核查");
  QAction* mnuBack = mnuOperate->addAction("返回");

  connect(btnCheck, &QPushButton::clicked, this, [this] { btnCheckClick(); });
  connect(mnuCheck, &QAction::triggered, this, [this] { btnCheckClick(); });
  connect(mnuBack, &QAction::triggered, this, [this] { done(QDialog::Rejected); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(btnMenu, &QPushButton::clicked, this, [this] {
    // The menu opens upwards from the bar.
    const QSize size = mnuOperate->sizeHint();
    // The popup's top-left is moved up by the menu's height, so its bottom edge meets the button's
    // top; a menu 80 pixels high opens at the button's y minus 80.
    mnuOperate->popup(btnMenu->mapToGlobal(QPoint(0, -size.height())));
  });
}

void TfrmLicenceBase::FormResize() {
  // The progress panel is inset 8 pixels on each side; in a window 480 wide it and its bar are 464
  // wide.
  pnlProgress->setGeometry(8, 4, width() - 16, 36);
  pgbMain->setGeometry(0, 20, width() - 16, 14);
  btnMenu->setGeometry(2, 0, 59, 29);
  cancel->setGeometry(RightX(416), 0, 59, 29);
}

void TfrmLicenceBase::showEvent(QShowEvent* event) {
  const bool chinaNet = dm_.Config().Value().IdChkChinaNet;
  // setChecked does not emit triggered, so loading the stored choice here does not write the
  // settings back.
  mnuChinaNet->setChecked(chinaNet);
  mnuCncGroup->setChecked(!chinaNet);
  TfrmCheckBase::showEvent(event);
}

const TProvince* TfrmLicenceBase::Province() const {
  const int i = cboProvince->currentIndex();
  // Returns null for index -1 (nothing chosen) and for any index outside Provinces().
  return i >= 0 && i < static_cast<int>(Provinces().size()) ? &Provinces()[static_cast<size_t>(i)] : nullptr;
}

void TfrmLicenceBase::RunCheck(const std::function<std::string()>& validate,
                               const std::function<void()>& exchange) {
  btnCheck->setEnabled(false);
  SyncButtonCaptions();
  // The exchange, the status and the busy state are reached only when the validator returns an
  // empty string; a refusal skips straight to re-enabling.
  if (const std::string stop = validate(); stop.empty()) {
    SetStatus(IdCheckText::kChecking);
    pgbMain->setValue(0);
    SetBusy(pnlInput, true);
    try {
      exchange();
    } catch (const std::exception&) {
      ShowMessage(IdCheckText::kNoNetwork, true);
    }
    SetBusy(pnlInput, false);
  }
  // Enabled again on every way out, also after a refused entry.
  btnCheck->setEnabled(true);
  SyncButtonCaptions();
}

// ------------------------------------------------------- driving licence

Tfrmdrivercheck::Tfrmdrivercheck(TdmMain& dm, QWidget* parent) : TfrmLicenceBase(dm, parent) {
  setObjectName("frmdrivercheck");
  setWindowTitle("驾驶证核查");
  lblId = NewLabel("lblId", "身份证编号", pnlInput);
  txtId = NewEdit("txtId", pnlInput);
  // Only digits and X or x can be typed; the length is left to CheckDriverInput.
  txtId->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9Xx]*"), txtId));
  lblName = NewLabel("lblName", "司机姓名", pnlInput);
  txtName = NewEdit("txtName", pnlInput);
  AttachInputPanel(*txtId, &KeyboardIM, kCodeHints);
  AttachInputPanel(*txtName, &PreferredIM);
  // The filter makes Enter move from the number to the name, and from the name start the check.
  txtId->installEventFilter(this);
  txtName->installEventFilter(this);
  Loaded();
}

void Tfrmdrivercheck::Execute(TdmMain& dm) {
  frmDriverCheck.Open(dm).exec();
}

Tfrmdrivercheck* Tfrmdrivercheck::Window() {
  return frmDriverCheck.Window();
}

void Tfrmdrivercheck::FreeWindow() {
  frmDriverCheck.Free();
}

void Tfrmdrivercheck::FormResize() {
  TfrmLicenceBase::FormResize();
  pnlInput->setGeometry(0, 0, width(), height() - kBarHeight);
  const int x = 120;
  lblProvince->setGeometry(x, 20, 200, 16);
  cboProvince->setGeometry(x, 36, 200, 22);
  lblId->setGeometry(x, 70, 200, 16);
  txtId->setGeometry(x, 86, 200, 22);
  lblName->setGeometry(x, 120, 200, 16);
  txtName->setGeometry(x, 136, 200, 22);
  btnCheck->setGeometry(x + 70, 180, 59, 26);
}

bool Tfrmdrivercheck::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (watched == txtId) {
        txtName->setFocus();
        return true;
      }
      if (watched == txtName) {
        // click() goes through the same clicked connection as a mouse press, and returning true
        // keeps the key from reaching the field or the dialog.
        btnCheck->click();
        return true;
      }
    }
  }
  return TfrmLicenceBase::eventFilter(watched, event);
}

void Tfrmdrivercheck::btnCheckClick() {
  // The texts are read once before RunCheck; both lambdas capture them by reference, which is
  // valid because RunCheck calls them before returning.
  const std::string id = Text(txtId);
  const std::string name = Text(txtName);
  RunCheck(
      [&]() -> std::string {
        const std::string stop = CheckDriverInput(cboProvince->currentIndex(), id, name);
        if (!stop.empty()) {
          ShowMessage(stop, true);
          // The field to focus is chosen by the refusal text: no region focuses the province list,
          // a bad number the ID field, and any other refusal the name field.
          QWidget* field = stop == IdCheckText::kDriverNoRegion    ? static_cast<QWidget*>(cboProvince)
                           : stop == IdCheckText::kDriverBadNumber ? txtId
                                                                   : txtName;
          field->setFocus();
        }
        return stop;
      },
      [&] {
        // Reached only after the validator returned empty; the name is sent as GBK and the ID as
        // typed, and the reply's message is shown as it comes.
        const std::string reply = Client().PostDriver(*Province(), id, Utf8ToGbk(name));
        ShowMessage(ParseLicenceReply(reply).Message, true);
      });
}

// ------------------------------------------------------- vehicle licence

TfrmCarNoCheck::TfrmCarNoCheck(TdmMain& dm, QWidget* parent) : TfrmLicenceBase(dm, parent) {
  setObjectName("frmCarNoCheck");
  setWindowTitle("行驶证核查");
  lblChepai = NewLabel("lblChepai", "车牌号", pnlInput);
  edtChepai = NewEdit("edtChepai", pnlInput);
  // Characters up to code 128 only: the plate's letters and digits.
  edtChepai->setValidator(new QRegularExpressionValidator(QRegularExpression("[\\x01-\\x7F]*"), edtChepai));
  lblCarType = NewLabel("lblCarType", "车辆类型", pnlInput);
  cboCarType = new QComboBox(pnlInput);
  cboCarType->setObjectName("cboCarType");
  for (const char* type : kCarTypes) cboCarType->addItem(QString::fromUtf8(type));
  // The first car type is preselected, unlike the province.
  cboCarType->setCurrentIndex(0);
  lblShibie = NewLabel("lblShibie", "车架号后四位", pnlInput);
  edtShibie = NewEdit("edtShibie", pnlInput);
  lblFadong = NewLabel("lblFadong", "发动机号后四位", pnlInput);
  edtFadong = NewEdit("edtFadong", pnlInput);
  for (QLineEdit* e : {edtChepai, edtShibie, edtFadong}) AttachInputPanel(*e, &KeyboardIM, kCodeHints);
  connect(cboProvince, &QComboBox::currentIndexChanged, this, [this] {
    // When the index becomes -1 Province() is null and the label keeps its previous prefix.
    if (const TProvince* p = Province()) lblChepai->setText(QString::fromStdString(p->PlatePrefix));
  });
  Loaded();
}

void TfrmCarNoCheck::Execute(TdmMain& dm) {
  frmCarNoCheck.Open(dm).exec();
}

TfrmCarNoCheck* TfrmCarNoCheck::Window() {
  return frmCarNoCheck.Window();
}

void TfrmCarNoCheck::FreeWindow() {
  frmCarNoCheck.Free();
}

void TfrmCarNoCheck::FormResize() {
  TfrmLicenceBase::FormResize();
  pnlInput->setGeometry(0, 0, width(), height() - kBarHeight);
  // Two columns of 190 pixels; a narrower window narrows them and their
  // margins.
  const bool narrow = Narrowing() < 0;
  // Example: narrow at width 300 gives c = min(190, 135) = 135, x1 = 10 and x2 = 155; otherwise
  // the columns are 190 wide at 40 and 250.
  const int c = narrow ? std::min(190, (width() - 30) / 2) : 190;
  const int x1 = narrow ? 10 : 40;
  const int x2 = narrow ? x1 + c + 10 : 250;
  lblProvince->setGeometry(x1, 14, c, 16);
  cboProvince->setGeometry(x1, 30, c, 22);
  lblChepai->setGeometry(x2, 14, c, 16);
  edtChepai->setGeometry(x2, 30, c, 22);
  lblCarType->setGeometry(x1, 64, c, 16);
  cboCarType->setGeometry(x1, 80, c, 22);
  lblShibie->setGeometry(x2, 64, c, 16);
  edtShibie->setGeometry(x2, 80, c, 22);
  lblFadong->setGeometry(x1, 114, c, 16);
  edtFadong->setGeometry(x1, 130, c, 22);
  btnCheck->setGeometry(x2, 128, 59, 26);
}

void TfrmCarNoCheck::btnCheckClick() {
  const std::string plate = Text(edtChepai);
  const std::string engine = Text(edtFadong);
  const std::string frame = Text(edtShibie);
  RunCheck(
      [&]() -> std::string {
        const std::string stop = CheckCarInput(cboProvince->currentIndex(), plate, engine, frame);
        if (!stop.empty()) {
          ShowMessage(stop, true);
          QWidget* field =
              stop == IdCheckText::kCarNoRegion ? static_cast<QWidget*>(cboProvince)
              : stop == IdCheckText::kCarNoPlate || stop == IdCheckText::kCarPlateLength   ? edtChepai
              : stop == IdCheckText::kCarNoEngine || stop == IdCheckText::kCarEngineLength ? edtFadong
                                                                                           : edtShibie;
          field->setFocus();
        }
        return stop;
      },
      [&] {
        // The engine and frame numbers are converted to GBK, while the plate and the car type's
        // shown text are sent unconverted.
        const std::string reply = Client().PostCar(*Province(), plate, Utf8ToGbk(engine), Utf8ToGbk(frame),
                                                   cboCarType->currentText().toStdString());
        const TLicenceReply r = ParseLicenceReply(reply);
        ShowMessage(r.Message, true);
        // A reply that is not accepted brings the window forward after its message.
        if (!r.Accepted) BringToFront();
      });
}
