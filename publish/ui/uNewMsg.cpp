/*
 * Builds and lays out the compose window: the city buttons on top, one set of offer controls, a
 * preview label, and the telephone check boxes above the button panel. Every offer control calls
 * the recompose callback given to CreateOfferControls when its text changes, and SetCity calls
 * ComposeText after a city change. On OK, the interval check and MakeOffer's checks run on the
 * preview label's text, and the window closes as accepted only when both pass. ShowComposer then
 * fills TComposed through the same TextGbk and BuildTelephoneText, so the text returned is the one
 * that was checked.
 */
#include "publish/ui/uNewMsg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "pickers/uCitySel.h"
#include "pickers/uTextSel.h"
#include "refdata/uRefData.h"

namespace {

constexpr int kMargin = 4;
constexpr int kRow = 28;
// The top panel holds one row with a margin above and below: 28 + 2*4 = 36 pixels. The telephone
// panel holds two rows, 56 pixels.
constexpr int kMakerHeight = kRow + 2 * kMargin;
constexpr int kTelHeight = 2 * kRow;
constexpr int kPreviewHeight = 48;

// Session values come in GBK, and the check boxes need them as a UTF-8 QString.
QString FromGbk(const std::string& gbk) {
  return QString::fromStdString(GbkToUtf8(gbk));
}

// setAutoDefault(false) keeps focus on the button from making it the one Enter presses in the
// dialog.
QPushButton* NewButton(const QString& name, const char* caption, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

// The window edits use the same limits that CheckOfferFields enforces.
QLineEdit* NewEdit(const QString& name, int maxChars, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setMaxLength(maxChars);
  return e;
}

QLabel* NewLabel(const char* text, QWidget* parent) {
  return new QLabel(QString::fromUtf8(text), parent);
}

}  // namespace

// --------------------------------------------------------- offer controls

TOfferFields TOfferControls::Fields() const {
  // From, To and ToCity keep their defaults here; Compose fills them from the city buttons.
  TOfferFields f;
  f.Goods = btnFreight->text().toStdString();
  f.Quantity = txtNumber->text().toStdString();
  f.Unit = cboUnit->currentText().toStdString();
  f.Length = edtLen->text().toStdString();
  f.Vehicle = btnVehicle->text().toStdString();
  f.Count = txtCount->text().toStdString();
  f.Extra = edtExt->text().toStdString();
  return f;
}

// The extra-information field keeps its text. Index 0 of the unit box is the first entry of
// QuantityUnits.
void TOfferControls::Reset() {
  btnFreight->setText("货");
  txtNumber->clear();
  cboUnit->setCurrentIndex(0);
  edtLen->clear();
  btnVehicle->setText("车");
  txtCount->clear();
}

// Object names carry suffix, so each set of controls has distinct names. The three small edits,
// the extra edit, the unit box and both picker buttons all call recompose.
TOfferControls TfrmNewMsg::CreateOfferControls(QWidget* parent, const QString& suffix,
                                               std::function<void()> recompose) {
  TOfferControls c;
  c.lblHas = NewLabel("有", parent);
  c.lblNeed = NewLabel("求", parent);
  c.btnFreight = NewButton("btnFreight" + suffix, "货", parent);
  c.txtNumber = NewEdit("txtNumber" + suffix, kMaxSmallFieldChars, parent);
  c.cboUnit = new QComboBox(parent);
  c.cboUnit->setObjectName("cboUnit" + suffix);
  for (std::string_view unit : QuantityUnits())
    c.cboUnit->addItem(QString::fromUtf8(unit.data(), unit.size()));
  c.edtLen = NewEdit("edtLen" + suffix, kMaxSmallFieldChars, parent);
  c.lblUnit = NewLabel("米", parent);
  c.lblUnit->setObjectName("lblUnit" + suffix);
  c.btnVehicle = NewButton("btnVehicle" + suffix, "车", parent);
  c.txtCount = NewEdit("txtCount" + suffix, kMaxSmallFieldChars, parent);
  c.lblVehicle = NewLabel("辆", parent);
  c.lblExt = NewLabel("附加信息", parent);
  c.edtExt = NewEdit("edtExt" + suffix, kMaxExtraChars, parent);

  // A quantity and a length may have a decimal point; a count has none.
  for (QLineEdit* e : {c.txtNumber, c.edtLen, c.txtCount}) {
    AttachInputPanel(*e, &KeyboardIM, e == c.txtCount ? kCountHints : kDecimalHints);
    // The lambda holds its own copy of recompose, so the callback stays valid after this function
    // returns.
    connect(e, &QLineEdit::textChanged, this, [recompose] { recompose(); });
  }
  AttachInputPanel(*c.edtExt, &PreferredIM);
  connect(c.edtExt, &QLineEdit::textChanged, this, [recompose] { recompose(); });
  connect(c.cboUnit, &QComboBox::currentIndexChanged, this, [recompose] { recompose(); });
  // The buttons are captured by pointer rather than through c, a local that is returned by value.
  QPushButton* goods = c.btnFreight;
  QPushButton* vehicle = c.btnVehicle;
  connect(goods, &QPushButton::clicked, this, [this, goods, recompose] {
    std::string text;
    // The caption changes only when the picker returns true; BringToFront runs either way.
    if (TfrmTextSel::Execute("货", GoodsKinds(), text, this)) {
      goods->setText(QString::fromStdString(text));
      SyncButtonCaptions();
      recompose();
    }
    BringToFront();
  });
  connect(vehicle, &QPushButton::clicked, this, [this, vehicle, recompose] {
    std::string text;
    if (TfrmTextSel::Execute("车", VehicleKinds(), text, this)) {
      vehicle->setText(QString::fromStdString(text));
      SyncButtonCaptions();
      recompose();
    }
    BringToFront();
  });
  return c;
}

// For freight, the goods row is on top; for a vehicle offer, the vehicle row is. This follows the
// order of the kind's text. The extra-information row is always third: with top 40, the rows sit
// at 40, 72 and 104.
void TfrmNewMsg::PlaceOfferControls(const TOfferControls& c, int32_t kind, int left, int top, int width) {
  const int step = kRow + kMargin;
  // "有 <goods> <quantity><unit>" and "求 <length>米 <vehicle> <count>辆",
  // in the order of the kind's text.
  const int goodsRow = kind == mcFreight ? top : top + step;
  const int vehicleRow = kind == mcFreight ? top + step : top;
  (kind == mcFreight ? c.lblHas : c.lblNeed)->setGeometry(left, goodsRow, 20, kRow);
  c.btnFreight->setGeometry(left + 22, goodsRow, 110, kRow);
  c.txtNumber->setGeometry(left + 138, goodsRow + 2, 70, kRow - 4);
  c.cboUnit->setGeometry(left + 212, goodsRow + 2, 70, kRow - 4);
  (kind == mcFreight ? c.lblNeed : c.lblHas)->setGeometry(left, vehicleRow, 20, kRow);
  c.edtLen->setGeometry(left + 22, vehicleRow + 2, 50, kRow - 4);
  c.lblUnit->setGeometry(left + 74, vehicleRow, 18, kRow);
  c.btnVehicle->setGeometry(left + 94, vehicleRow, 110, kRow);
  c.txtCount->setGeometry(left + 210, vehicleRow + 2, 50, kRow - 4);
  c.lblVehicle->setGeometry(left + 262, vehicleRow, 20, kRow);
  c.lblExt->setGeometry(left, top + 2 * step, 64, kRow);
  // Below a width of 126 the edit stays 60 pixels wide; e.g. a width of 100 would give 34, so 60
  // is used.
  c.edtExt->setGeometry(left + 66, top + 2 * step + 2, std::max(60, width - 66), kRow - 4);
}

// ------------------------------------------------------------------ window

TfrmNewMsg::TfrmNewMsg(QWidget* parent) : TfrmDialog(parent) {
  // btnOK and cancel are parented to pnlbtn, so it must already be set when this constructor runs.
  setWindowTitle("发布信息");
  pnlMaker = new QWidget(this);
  pnlMaker->setObjectName("pnlMaker");
  Label1 = NewLabel("发布到：", pnlMaker);
  btnCityPut = NewButton("btnCityPut", "发布城市", pnlMaker);
  btnCityFrom = NewButton("btnCityFrom", "出发城市", pnlMaker);
  lblCityTo = NewLabel("->", pnlMaker);
  btnCityTo = NewButton("btnCityTo", "到达城市", pnlMaker);

  pnlPreView = new QWidget(this);
  pnlPreView->setObjectName("pnlPreView");
  lblContent = new QLabel(pnlPreView);
  lblContent->setObjectName("lblContent");
  lblContent->setWordWrap(true);
  lblContent->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblContent->setTextFormat(Qt::PlainText);

  pnlTel = new QWidget(this);
  pnlTel->setObjectName("pnlTel");
  chkTel1 = new QCheckBox("Tel1", pnlTel);
  chkTel1->setObjectName("chkTel1");
  // Tel1 always goes with an offer, so its box is checked and cannot be changed.
  chkTel1->setChecked(true);
  chkTel1->setEnabled(false);
  chkTel2 = new QCheckBox("Tel2", pnlTel);
  chkTel2->setObjectName("chkTel2");
  chkMobile = new QCheckBox("Mobile", pnlTel);
  chkMobile->setObjectName("chkMobile");
  chkCompany = new QCheckBox("Company", pnlTel);
  chkCompany->setObjectName("chkCompany");

  btnOK = NewButton("btnOK", "确定", pnlbtn);
  cancel = NewButton("cancel", "取消", pnlbtn);

  // Each city button passes itself, and SetCity picks the tag to set by comparing that pointer.
  for (QPushButton* b : {btnCityPut, btnCityFrom, btnCityTo})
    connect(b, &QPushButton::clicked, this, [this, b] { CityClick(b); });
  connect(btnOK, &QPushButton::clicked, this, [this] { mnuOKClick(); });
  // Cancel closes the window as rejected, so ShowComposer returns false.
  connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
}

// The departure is the board's city. When the user's home city differs from it, the home city
// becomes the destination, and its caption goes through the destination rule. Boxes for empty
// values are unchecked and disabled and show a generic caption.
void TfrmNewMsg::InitCommon(int32_t boardCity, const TComposeContext& context) {
  context_ = context;
  const TSession& s = context_.Session;
  CityFromTag = boardCity;
  btnCityFrom->setText(QString::fromUtf8(std::string(CityName(boardCity))));
  if (s.HomeCity != boardCity) {
    CityToTag = s.HomeCity;
    btnCityTo->setText(QString::fromUtf8(std::string(CityName(s.HomeCity))));
    DestinationCaption();
  } else {
    CityToTag = 0;
    btnCityTo->setText("到达城市");
  }
  chkTel1->setText(FromGbk(s.Tel1));
  const struct {
    QCheckBox* box;
    const std::string& value;
    const char* none;
  } boxes[] = {{chkTel2, s.Tel2, "电话2"}, {chkMobile, s.Mobile, "手机"}, {chkCompany, s.Company, "单位"}};
  for (const auto& b : boxes) {
    if (!b.value.empty()) {
      b.box->setText(FromGbk(b.value));
      b.box->setEnabled(true);
    } else {
      b.box->setText(QString::fromUtf8(b.none));
      b.box->setChecked(false);
      b.box->setEnabled(false);
    }
  }
  SyncButtonCaptions();
}

// The :: prefix calls the free function of the same name; without it the member would call itself.
void TfrmNewMsg::DestinationCaption() {
  btnCityTo->setText(
      QString::fromStdString(::DestinationCaption(CityFromTag, CityToTag, btnCityTo->text().toStdString())));
}

// Only the tag of the matching button changes. The destination rule is then reapplied, which
// rewrites only the destination caption, and the text is recomposed.
void TfrmNewMsg::SetCity(QPushButton* button, int32_t city) {
  if (button == btnCityPut) CityPutTag = city;
  if (button == btnCityFrom) CityFromTag = city;
  if (button == btnCityTo) CityToTag = city;
  button->setText(QString::fromUtf8(std::string(CityName(city))));
  DestinationCaption();
  SyncButtonCaptions();
  ComposeText();
}

void TfrmNewMsg::CityClick(QPushButton* button) {
  // A cancelled picker leaves the city and its tag unchanged.
  int32_t city = 0;
  if (TfrmCitySel::Execute(city, this)) SetCity(button, city);
  BringToFront();
}

std::string TfrmNewMsg::BuildTelephoneText() const {
  TTelChoice choice;
  choice.Tel2 = chkTel2->isChecked();
  choice.Mobile = chkMobile->isChecked();
  choice.Company = chkCompany->isChecked();
  return ::BuildTelephoneText(context_.Session, choice);
}

bool TfrmNewMsg::PublishIntervalElapsed() {
  // A context without an interval check imposes no interval.
  if (!context_.IntervalElapsed || context_.IntervalElapsed()) return true;
  InfoBox(std::string(kPublishTooSoonText));
  BringToFront();
  return false;
}

// Runs MakeOffer for its checks and GBK conversion only. The kind passed does not affect the text,
// and EOfferText passes to the caller.
std::string TfrmNewMsg::TextGbk() const {
  return MakeOffer(mcFreight, CityFromTag, CityPutTag, CityToTag, lblContent->text().toStdString(),
                   BuildTelephoneText())
      .Text;
}

void TfrmNewMsg::mnuOKClick() {
  Accepted = PublishIntervalElapsed();
  if (!Accepted) return;
  try {
    // The returned text is dropped; only whether the call throws matters here.
    TextGbk();
  } catch (const EOfferText& e) {
    // What the request cannot carry is said before anything is sent.
    Accepted = false;
    InfoBox(e.MessageUtf8());
    BringToFront();
    return;
  }
  done(QDialog::Accepted);
}

// The city captions go in as shown, so a destination caption widened by the rule also appears in
// the text.
std::string TfrmNewMsg::Compose(int32_t kind, const TOfferControls& c) const {
  TOfferFields f = c.Fields();
  f.From = btnCityFrom->text().toStdString();
  f.To = btnCityTo->text().toStdString();
  f.ToCity = CityToTag;
  return ::ComposeText(kind, f);
}

bool TfrmNewMsg::ShowComposer(int32_t kind, TComposed& result) {
  SyncButtonCaptions();
  ComposeText();
  // Cleared before exec, so any close other than a passed OK counts as cancelled.
  Accepted = false;
  if (exec() != QDialog::Accepted || !Accepted) return false;
  // Cleared so that the text of the other kind stays empty.
  result = {};
  FillResult(result, kind);
  return true;
}

void TfrmNewMsg::FillResult(TComposed& composed, int32_t kind) const {
  composed.PutCity = CityPutTag;
  composed.FromCity = CityFromTag;
  composed.ToCity = CityToTag;
  (kind == mcVehicle ? composed.VehicleText : composed.FreightText) = TextGbk();
  composed.Tel = BuildTelephoneText();
}

void TfrmNewMsg::FormResize() {
  const int w = width();
  const int h = height() - pnlbtn->height();
  pnlMaker->setGeometry(0, 0, w, kMakerHeight);
  Label1->setGeometry(kMargin, kMargin, 64, kRow);
  // The three city buttons share what another width adds or takes.
  const int share = Narrowing() / 3;
  btnCityPut->setGeometry(70, kMargin, 100 + share, kRow);
  btnCityFrom->setGeometry(178 + share, kMargin, 110 + share, kRow);
  lblCityTo->setGeometry(290 + 2 * share, kMargin, 20, kRow);
  btnCityTo->setGeometry(312 + 2 * share, kMargin, w - 312 - 2 * share - kMargin, kRow);
  pnlTel->setGeometry(0, h - kTelHeight, w, kTelHeight);
  // pnlTel's geometry is set first so pnlTelResize sees its new width.
  pnlTelResize();
  pnlPreView->setGeometry(0, h - kTelHeight - kPreviewHeight, w, kPreviewHeight);
  lblContent->setGeometry(kMargin, 2, w - 2 * kMargin, kPreviewHeight - 4);
  // The offer controls get the band between the city row, from kMakerHeight + kMargin = 40, and h
  // - 56 - 48 - 4 above the preview.
  PlaceOffer(kMakerHeight + kMargin, h - kTelHeight - kPreviewHeight - kMargin);
  btnOK->setGeometry(2, 0, 59, 29);
  cancel->setGeometry(w - 61, 0, 59, 29);
}

void TfrmNewMsg::pnlTelResize() {
  // Two columns of half the panel width: Tel1 over Tel2 on the left, Mobile over Company on the
  // right.
  const int half = pnlTel->width() / 2;
  chkTel1->setGeometry(kMargin, 2, half - kMargin, 24);
  chkTel2->setGeometry(kMargin, 28, half - kMargin, 24);
  chkMobile->setGeometry(chkTel1->x() + half, 2, half - kMargin, 24);
  chkCompany->setGeometry(chkTel2->x() + half, 28, half - kMargin, 24);
}
