// The window in which the user picks a city: first a province, then one of
// its cities; the city's code is the result. There is no way back from the
// cities to the provinces (cancel and open the window again).
#pragma once

#include <cstdint>

#include "pickers/uGridSel.h"

class TfrmCitySel : public TfrmGridSel {
  Q_OBJECT

 public:
  explicit TfrmCitySel(QWidget* parent = nullptr);

  TDrawGrid* grdCity;  // Tag: 0 while provinces are shown, else the province

  // The provinces shown, btnOK "下一步", no choice yet.
  void Prepare();
  // The chosen city's code, when the window closed with the OK result after
  // a choice.
  bool Chosen(int32_t& city) const;

  // Shows the window modally. True, and City the chosen city's code, when a
  // city was chosen.
  static bool Execute(int32_t& city, QWidget* parent = nullptr);

 protected:
  void ChooseEntry(int index) override;
};
