/*
 * Builds and runs the search window. It holds one city, one category chosen by three radio
 * buttons, and two keyword lists: the all-of list (andKeys_, shown in lstAndKey) and the any-of
 * list (orKeys_, shown in lstOrKey). Every add, clear or delete changes a TKeywordList first, and
 * ShowLists then rebuilds both views from the lists. Confirm turns the city, category and both
 * lists into query_. SearchCommand opens the window through Execute and hands that query to the
 * board's callbacks.
 */
#include "board/ui/uSearch.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <memory>

#include "forms/uWindowSlot.h"
#include "pickers/uCitySel.h"
#include "pickers/uCitySel2.h"
#include "pickers/uTextSel.h"
#include "refdata/uRefData.h"

namespace {

// The run's single search window; Execute, Window and FreeWindow all reach it through this slot.
TWindowSlot<TfrmSearch> frmSearch;

QPushButton* NewButton(const char* name, const char* caption, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(name);
  // Not auto-default, so a focused button does not take Enter for itself inside the dialog.
  b->setAutoDefault(false);
  return b;
}

QRadioButton* NewRadio(const char* name, const char* caption, QWidget* parent) {
  auto* r = new QRadioButton(QString::fromUtf8(caption), parent);
  r->setObjectName(name);
  QFont bold = r->font();
  bold.setBold(true);
  r->setFont(bold);
  return r;
}

QListWidget* NewList(const char* name, QWidget* parent) {
  auto* l = new QListWidget(parent);
  l->setObjectName(name);
  // At most one row can be selected, which DeleteSelected relies on when it maps the current row
  // to an entry.
  l->setSelectionMode(QAbstractItemView::SingleSelection);
  return l;
}

// Layout of the base width: margins, button column and row heights.
constexpr int kMargin = 4;
constexpr int kColumnWidth = 52;
constexpr int kRowHeight = 28;
constexpr int kListLeft = kColumnWidth + 2 * kMargin;  // M: lstAndKey's left

}  // namespace

TfrmSearch::TfrmSearch(QWidget* parent) : TfrmDialog(parent) {
  setObjectName("frmSearch");
  setWindowTitle("搜索");

  btnCity = NewButton("btnCity", "", this);
  rdoCatAll = NewRadio("rdoCatAll", "全部", this);
  rdoCat20003 = NewRadio("rdoCat20003", "车", this);
  rdoCat20004 = NewRadio("rdoCat20004", "货", this);
  rdoCatAll->setChecked(true);

  lblKey = new QLabel("自写关键字", this);
  txtKey = new QLineEdit(this);
  txtKey->setObjectName("txtKey");
  lblKey->setBuddy(txtKey);
  lblAndKey = new QLabel("必须全部存在", this);
  lstAndKey = NewList("lstAndKey", this);
  lblOrKey = new QLabel("存在任何一个", this);
  lstOrKey = NewList("lstOrKey", this);

  btnAndAddLocation = NewButton("btnAndAddLocation", "城市", this);
  btnAndAddFreight = NewButton("btnAndAddFreight", "货物", this);
  btnAndAddVehicle = NewButton("btnAndAddVehicle", "车型", this);
  btnAndAddKey = NewButton("btnAndAddKey", "自写", this);
  btnAndClear = NewButton("btnAndClear", "清除", this);
  btnAndDelete = NewButton("btnAndDelete", "删", this);
  btnOrAddLocation = NewButton("btnOrAddLocation", "城市", this);
  btnOrAddFreight = NewButton("btnOrAddFreight", "货物", this);
  btnOrAddVehicle = NewButton("btnOrAddVehicle", "车型", this);
  btnOrAddKey = NewButton("btnOrAddKey", "自写", this);
  btnOrClear = NewButton("btnOrClear", "清除", this);
  btnOrDelete = NewButton("btnOrDelete", "删", this);
  // Deleting is done by double-clicking an entry, which is connected below; these buttons stay
  // hidden.
  btnAndDelete->hide();
  btnOrDelete->hide();

  // The confirm and cancel buttons sit on pnlbtn, so their geometry in FormResize is relative to
  // that bar, not to the window.
  btnOK = NewButton("btnOK", "搜索", pnlbtn);
  cancel = NewButton("cancel", "取消", pnlbtn);

  AttachInputPanel(*txtKey, &PreferredIM);
  txtKey->installEventFilter(this);

  connect(btnCity, &QPushButton::clicked, this, [this] { PickCity(); });
  // One pass per side: true wires the all-of buttons and lstAndKey, false the any-of ones and
  // lstOrKey. Each lambda captures its side by value.
  for (const bool all : {true, false}) {
    connect(all ? btnAndAddLocation : btnOrAddLocation, &QPushButton::clicked, this,
            [this, all] { PickLocation(all); });
    // The freight buttons pass goods true, so PickWord offers GoodsKinds; the vehicle buttons
    // below pass false and get VehicleKinds.
    connect(all ? btnAndAddFreight : btnOrAddFreight, &QPushButton::clicked, this,
            [this, all] { PickWord(all, "货", true); });
    connect(all ? btnAndAddVehicle : btnOrAddVehicle, &QPushButton::clicked, this,
            [this, all] { PickWord(all, "车", false); });
    connect(all ? btnAndAddKey : btnOrAddKey, &QPushButton::clicked, this,
            [this, all] { AddTypedKeys(all); });
    connect(all ? btnAndClear : btnOrClear, &QPushButton::clicked, this, [this, all] { ClearKeys(all); });
    connect(all ? btnAndDelete : btnOrDelete, &QPushButton::clicked, this,
            [this, all] { DeleteSelected(all); });
    connect(all ? lstAndKey : lstOrKey, &QListWidget::itemDoubleClicked, this,
            [this, all] { DeleteSelected(all); });
  }
  connect(btnOK, &QPushButton::clicked, this, [this] { Confirm(); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

  Loaded();
}

int32_t TfrmSearch::Category() const {
  if (rdoCat20003->isChecked()) return bcVehicle;
  if (rdoCat20004->isChecked()) return bcFreight;
  return bcAll;
}

void TfrmSearch::FormResize() {
  const int w = width();
  const int h = height() - pnlbtn->height();
  // The kinds keep to the right edge; the city button takes the rest.
  btnCity->setGeometry(kMargin, kMargin, RightX(300), kRowHeight);
  rdoCatAll->setGeometry(RightX(312), kMargin, 60, kRowHeight);
  rdoCat20003->setGeometry(RightX(372), kMargin, 50, kRowHeight);
  rdoCat20004->setGeometry(RightX(422), kMargin, 50, kRowHeight);
  // keyTop is 4 * 2 + 28 = 36, so the list labels start at 36 + 28 = 64 and the lists at 84.
  const int keyTop = kMargin * 2 + kRowHeight;
  lblKey->setGeometry(kMargin, keyTop, 80, 24);
  txtKey->setGeometry(kMargin + 82, keyTop, w - 2 * kMargin - 82, 24);

  // The two lists share the width between the button columns.
  const int labelTop = keyTop + 28;
  const int listTop = labelTop + 20;
  // Three column widths of 60 are taken out and the rest is split in two. At w = 480, listWidth =
  // (480 - 180) / 2 = 150, so lstAndKey spans x 60 to 210, lstOrKey spans 270 to 420, and the
  // right buttons sit at 424.
  const int listWidth = (w - 3 * kListLeft) / 2;
  const int listHeight = std::max(kRowHeight, h - listTop - kMargin);
  lblAndKey->setGeometry(kListLeft, labelTop, listWidth, 18);
  lstAndKey->setGeometry(kListLeft, listTop, listWidth, listHeight);
  lblOrKey->setGeometry(listWidth + 2 * kListLeft, labelTop, listWidth, 18);
  lstOrKey->setGeometry(listWidth + 2 * kListLeft, listTop, listWidth, listHeight);

  QPushButton* left[] = {btnAndAddLocation, btnAndAddFreight, btnAndAddVehicle, btnAndAddKey, btnAndClear};
  QPushButton* right[] = {btnOrAddLocation, btnOrAddFreight, btnOrAddVehicle, btnOrAddKey, btnOrClear};
  for (int i = 0; i < 5; ++i) {
    // Buttons stack down from the lists' top in steps of 32, so the fifth starts at 84 + 4 * 32 =
    // 212.
    const int top = listTop + i * (kRowHeight + kMargin);
    left[i]->setGeometry(kMargin, top, kColumnWidth, kRowHeight);
    right[i]->setGeometry(w - kMargin - kColumnWidth, top, kColumnWidth, kRowHeight);
  }
  btnOK->setGeometry(2, 0, 59, 29);
  cancel->setGeometry(w - 61, 0, 59, 29);
}

bool TfrmSearch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == txtKey && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Enter in the key field moves the typed text into the all-of list instead of reaching the
    // dialog.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      AddTypedKeys(true);  // the key is consumed
      return true;
    }
  }
  return TfrmDialog::eventFilter(watched, event);
}

void TfrmSearch::ShowLists() {
  for (const bool all : {true, false}) {
    QListWidget* view = all ? lstAndKey : lstOrKey;
    const TKeywordList& keys = all ? andKeys_ : orKeys_;
    // Cleared and refilled in list order, so row i of a view is entry i of its TKeywordList.
    view->clear();
    for (const std::string& e : keys.Entries()) view->addItem(QString::fromStdString(e));
  }
}

void TfrmSearch::SetCity(int32_t city) {
  CityTag = city;
  btnCity->setText(QString::fromUtf8(std::string(CityName(city))));
  SyncButtonCaptions();
}

void TfrmSearch::AddTypedKeys(bool toAll) {
  (toAll ? andKeys_ : orKeys_).AddTyped(txtKey->text().toStdString());
  // Emptied once its text has gone to the list, so a later Enter or Confirm does not add the same
  // text again.
  txtKey->clear();
  ShowLists();
}

void TfrmSearch::AddKey(bool toAll, const std::string& utf8) {
  // The views are rebuilt only when Add returns true; otherwise nothing on screen changes.
  if ((toAll ? andKeys_ : orKeys_).Add(utf8)) ShowLists();
}

void TfrmSearch::ClearKeys(bool toAll) {
  (toAll ? andKeys_ : orKeys_).Clear();
  ShowLists();
}

void TfrmSearch::DeleteSelected(bool toAll) {
  QListWidget* view = toAll ? lstAndKey : lstOrKey;
  const int row = view->currentRow();
  // Stops when no row is current, or when a row is current but nothing is selected. Otherwise the
  // row indexes the side's list, because ShowLists filled the view in list order.
  if (row < 0 || view->selectedItems().isEmpty()) return;
  (toAll ? andKeys_ : orKeys_).Delete(row);
  ShowLists();
}

void TfrmSearch::Confirm() {
  // Text still in the field joins the all-of list before the query is built, so confirming with
  // typed text searches for it too.
  AddTypedKeys(true);
  try {
    // If ESearchText is thrown, the window stays open with OK unchanged, and the text moved in
    // above stays in the list for the user to delete.
    query_ = MakeSearchQuery(CityTag, Category(), andKeys_.Entries(), orKeys_.Entries());
  } catch (const ESearchText& e) {
    // A keyword the request cannot carry: say so, and let the user change it.
    InfoBox(e.MessageUtf8());
    BringToFront();
    return;
  }
  OK = true;
  done(QDialog::Accepted);
}

void TfrmSearch::PickCity() {
  int32_t city = 0;
  if (TfrmCitySel::Execute(city, this)) SetCity(city);
  // Run whether or not a city was chosen, once the picker closes.
  BringToFront();
}

void TfrmSearch::PickLocation(bool toAll) {
  std::string name;
  if (TfrmCitySel2::Execute(name, this)) AddKey(toAll, name);
  BringToFront();
}

void TfrmSearch::PickWord(bool toAll, const char* first, bool goods) {
  std::string text;
  if (TfrmTextSel::Execute(first, goods ? GoodsKinds() : VehicleKinds(), text, this)) AddKey(toAll, text);
  BringToFront();
}

bool TfrmSearch::Execute(int32_t city) {
  // Kept for the run and owned here: no parent, which would delete it first.
  TfrmSearch& form = frmSearch.Open();
  form.SetCity(city);
  // Reset on each opening so a confirmation from an earlier search cannot count for this one.
  form.OK = false;
  form.SyncButtonCaptions();
  // Both conditions are needed: only Confirm sets OK, so a dialog accepted any other way returns
  // false.
  return form.exec() == QDialog::Accepted && form.OK;
}

TfrmSearch* TfrmSearch::Window() {
  return frmSearch.Window();
}

void TfrmSearch::FreeWindow() {
  frmSearch.Free();
}

bool SearchCommand(int32_t boardCity, int32_t homeCity, const TSearchTarget& board) {
  // A board city of 0 falls back to the home city: board 0 with home 37 opens the window for 37.
  if (!TfrmSearch::Execute(boardCity != 0 ? boardCity : homeCity)) return false;
  const TSearchQuery& q = TfrmSearch::Window()->Query();
  // A list query goes to StartList with only the city and category; any other query goes to
  // StartSearch whole. An unset callback is skipped, and the result is still true.
  if (q.IsList()) {
    if (board.StartList) board.StartList(q.City, q.Category);
  } else if (board.StartSearch) {
    board.StartSearch(q);
  }
  return true;
}
