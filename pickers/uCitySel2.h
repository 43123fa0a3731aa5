// The window in which the user picks a place by name: a province, a city of
// it or a county of that city. Each choice goes one level deeper (provinces,
// cities, counties) until a county is chosen; with btnSelect down a choice
// ends at the level shown.
#pragma once

#include <string>

#include "pickers/uGridSel.h"

class TfrmCitySel2 : public TfrmGridSel {
  Q_OBJECT

 public:
  explicit TfrmCitySel2(QWidget* parent = nullptr);

  TDrawGrid* grdCity;  // Tag: the province or city whose entries are shown
  // A sticky toggle: down, a choice ends at the current level. Its caption
  // names what pressing it does next: "不进入下一级" while up,
  // "进入下一级" while down.
  QPushButton* btnSelect;

  // 0 provinces, 1 cities, 2 counties.
  int Level() const { return level_; }
  bool SelectDown() const { return selectDown_; }

  // The provinces shown, btnOK "下一步", no choice yet.
  void Prepare();
  // The chosen entry's name, when the window closed with the OK result
  // after a choice.
  bool Chosen(std::string& name) const;

  // Shows the window modally. True, and Name the chosen province, city or
  // county (UTF-8), when one was chosen.
  static bool Execute(std::string& name, QWidget* parent = nullptr);

 protected:
  void ChooseEntry(int index) override;

 private:
  void SelectClick();
  // The twin of btnSelect shows its down state.
  void ShowSelectState();

  int level_ = 0;
  bool selectDown_ = false;
};
