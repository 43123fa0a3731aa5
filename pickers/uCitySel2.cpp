/*
 * Walks from provinces to cities to counties on the shared grid window. level_ holds the depth,
 * and btnSelect's sticky toggle lets a choice end at the level shown. Chosen reads
 * List[ChosenIndex].Text once the dialog has closed.
 */
#include "pickers/uCitySel2.h"

#include <QPushButton>

TfrmCitySel2::TfrmCitySel2(QWidget* parent) : TfrmGridSel("选择城市", "grdCity", parent), grdCity(grid_) {
  btnSelect = new QPushButton("不进入下一级", pnlbtn);
  btnSelect->setObjectName("btnSelect");
  connect(btnSelect, &QPushButton::clicked, this, [this] { SelectClick(); });
  // SetBarButtons re-lays the bar, so OK, btnSelect and cancel each take a third of its width.
  SetBarButtons({btnOK, btnSelect, cancel});
  Imagebtnbkg->hide();
  Loaded();
  // A press and a release leave the twin showing the toggle's state, not
  // the usual pressed-then-up look.
  if (TPaintBox* twin = TwinOf(*btnSelect)) {
    twin->OnMouseUp = [this](TPaintBox&) { ShowSelectState(); };
    twin->OnMouseLeave = [this](TPaintBox&) { ShowSelectState(); };
  }
}

void TfrmCitySel2::Prepare() {
  level_ = 0;
  ShowProvinces();
}

bool TfrmCitySel2::Chosen(std::string& name) const {
  if (result() != Accepted || ChosenIndex < 0) return false;
  name = List[ChosenIndex].Text;
  return true;
}

bool TfrmCitySel2::Execute(std::string& name, QWidget* parent) {
  TfrmCitySel2 form(parent);
  form.Prepare();
  form.exec();
  return form.Chosen(name);
}

void TfrmCitySel2::ChooseEntry(int index) {
  // With the toggle down, or with counties shown, the tapped entry is the answer. Otherwise Tag
  // takes its code and List is refilled one level deeper, so Tag ends as the city whose counties
  // are shown.
  if (selectDown_ || level_ == 2) {
    ChosenIndex = index;
    pnlbtn->update();
    accept();
    return;
  }
  grdCity->Tag = List[index].Code;
  if (level_ == 0) {
    level_ = 1;
    FillCities(grdCity->Tag, List, true);
    btnOK->setText("下一步");
  } else {
    level_ = 2;
    FillCounties(grdCity->Tag, List);
    btnOK->setText("确定");
  }
  ListChanged();
  SyncButtonCaptions();
  pnlbtn->update();
}

void TfrmCitySel2::SelectClick() {
  selectDown_ = !selectDown_;
  if (selectDown_) {
    btnSelect->setText("进入下一级");
    btnOK->setText("确定");
  } else {
    btnSelect->setText("不进入下一级");
    // With the toggle back up, the OK caption says whether a deeper level is still to come.
    btnOK->setText(level_ < 2 ? "下一步" : "确定");
  }
  SyncButtonCaptions();
  ShowSelectState();
  pnlbtn->update();
}

void TfrmCitySel2::ShowSelectState() {
  if (TPaintBox* twin = TwinOf(*btnSelect)) {
    twin->Tag = selectDown_ ? 1 : 0;
    twin->update();
  }
}
