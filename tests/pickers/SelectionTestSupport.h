// Driving the selection windows in GUI tests: taps on grid cells and on the
// bar's painted buttons, a window shown at the 480-pixel base width, and
// steps run on the modal window that Execute opens.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>

#include "pickers/uGridSel.h"

namespace selectiontest {

// Taps (press and release) the cell of Grid at Col, Row, scrolling it into
// view first.
inline void TapCell(TDrawGrid& grid, int col, int row) {
  grid.MakeRowVisible(row);
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.CellRect(col, row).center());
}

// Taps the entry of Form's list whose text is Text; fails when none is.
inline void TapEntry(TfrmGridSel& form, const std::string& text) {
  for (size_t i = 0; i < form.List.size(); ++i) {
    if (form.List[i].Text == text) {
      const int cols = form.Grid().ColCount();
      TapCell(form.Grid(), static_cast<int>(i) % cols, static_cast<int>(i) / cols);
      return;
    }
  }
  ADD_FAILURE() << "no entry " << text;
}

// Clicks the painted twin of a bar button.
inline void ClickTwin(TfrmBase& form, QPushButton& button) {
  TPaintBox* twin = form.TwinOf(button);
  ASSERT_NE(twin, nullptr);
  QTest::mouseClick(twin, Qt::LeftButton, {}, twin->rect().center());
}

// Shows Widget at 480 x 320 and waits until it is on screen.
inline void ShowAtBaseWidth(QWidget& widget) {
  widget.resize(480, 320);
  widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

// Runs Steps on the modal window that the next Execute opens; a window the
// steps left open is cancelled so that Execute returns.
template <class Form>
void WhileModal(std::function<void(Form&)> steps) {
  QTimer::singleShot(0, [steps] {
    auto* form = qobject_cast<Form*>(QApplication::activeModalWidget());
    if (!form) {
      ADD_FAILURE() << "no modal selection window";
      return;
    }
    steps(*form);
    if (form->isVisible()) form->reject();
  });
}

}  // namespace selectiontest
