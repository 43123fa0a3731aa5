/*
 * Runs a two-step pick, province then city, on the shared grid window; the grid's Tag tells which
 * step is showing.
 */
#include "pickers/uCitySel.h"

#include <QPushButton>

TfrmCitySel::TfrmCitySel(QWidget* parent) : TfrmGridSel("选择城市", "grdCity", parent), grdCity(grid_) {
  Loaded();
}

void TfrmCitySel::Prepare() {
  ShowProvinces();
}

bool TfrmCitySel::Chosen(int32_t& city) const {
  if (result() != Accepted || ChosenIndex < 0) return false;
  city = List[ChosenIndex].Code;
  return true;
}

bool TfrmCitySel::Execute(int32_t& city, QWidget* parent) {
  TfrmCitySel form(parent);
  form.Prepare();
  form.exec();
  return form.Chosen(city);
}

void TfrmCitySel::ChooseEntry(int index) {
  // A province choice refills List with that province's cities and keeps the window open. Only a
  // choice made among the cities records ChosenIndex and accepts.
  if (grdCity->Tag == 0) {
    grdCity->Tag = List[index].Code;
    FillCities(grdCity->Tag, List, true);
    ListChanged();
    btnOK->setText("确定");
    SyncButtonCaptions();
    return;
  }
  ChosenIndex = index;
  accept();
}
