// The draw grid: layout from the width and the entries, cell geometry, and
// taps and Enter choosing cells.
#include "pickers/uGridSel.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QScroller>
#include <QTest>

#include "tests/pickers/SelectionTestSupport.h"
#include "tests/support/TouchTaps.h"

namespace {

using namespace selectiontest;

TEST(TDrawGrid, LayoutFollowsTheWidth) {
  struct Case {
    int width;
    int entries;
    int cols;
    int rows;
  };
  const Case cases[] = {
      {480, 74, 5, 15},  // "货" and the 73 goods kinds
      {480, 0, 5, 1},    // an empty list still shows a row
      {480, 5, 5, 1},   {480, 6, 5, 2}, {91, 3, 1, 3}, {50, 3, 1, 3}, {182, 3, 2, 2},
  };
  for (const Case& c : cases) {
    TRefList entries(c.entries, TRefEntry{"x", 0});
    TDrawGrid grid(nullptr);
    grid.SetEntries(&entries);
    grid.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid.resize(c.width, 200);
    grid.show();  // the client area takes its size when shown
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    EXPECT_EQ(grid.viewport()->width(), c.width);
    EXPECT_EQ(grid.ColCount(), c.cols) << c.width << " " << c.entries;
    EXPECT_EQ(grid.RowCount(), c.rows) << c.width << " " << c.entries;
    EXPECT_EQ(grid.Col(), 0);
    EXPECT_EQ(grid.Row(), 0);
  }
}

TEST(TDrawGrid, ColumnsFillTheWidthAndRowsAre32High) {
  TRefList entries(74, TRefEntry{"x", 0});
  TDrawGrid grid(nullptr);
  grid.SetEntries(&entries);
  ShowAtBaseWidth(grid);
  // 15 rows do not fit 320 pixels: the scroll bar takes part of the width,
  // and still five columns fit.
  EXPECT_TRUE(grid.verticalScrollBar()->isVisible());
  ASSERT_EQ(grid.ColCount(), 5);
  EXPECT_EQ(grid.CellRect(0, 0).left(), 0);
  EXPECT_EQ(grid.CellRect(4, 0).right(), grid.viewport()->width() - 1);
  EXPECT_EQ(grid.CellRect(0, 1).top(), TDrawGrid::DefaultRowHeight);
  EXPECT_EQ(grid.CellRect(0, 0).height(), TDrawGrid::DefaultRowHeight);
  EXPECT_EQ(grid.verticalScrollBar()->maximum(), 15 - 320 / TDrawGrid::DefaultRowHeight);
  // The last row scrolled into view sits at the bottom.
  grid.MakeRowVisible(14);
  EXPECT_EQ(grid.CellRect(0, 14).top(),
            (320 / TDrawGrid::DefaultRowHeight - 1) * TDrawGrid::DefaultRowHeight);
}

TEST(TDrawGrid, TapChoosesTheCellUnderTheRelease) {
  TRefList entries(7, TRefEntry{"x", 0});
  TDrawGrid grid(nullptr);
  grid.SetEntries(&entries);
  ShowAtBaseWidth(grid);
  std::vector<std::pair<int, int>> chosen;
  grid.OnChoose = [&](int col, int row) { chosen.emplace_back(col, row); };

  TapCell(grid, 3, 1);
  EXPECT_EQ(grid.Col(), 3);
  EXPECT_EQ(grid.Row(), 1);
  // Below the last row there is no cell: nothing is chosen.
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, QPoint(10, 3 * TDrawGrid::DefaultRowHeight));
  // Enter chooses the cursor cell.
  grid.SetCursorCell(1, 0);
  QTest::keyClick(&grid, Qt::Key_Return);
  const std::vector<std::pair<int, int>> expected{{3, 1}, {1, 0}};
  EXPECT_EQ(chosen, expected);
}

// A finger on a picker's cell, with no mouse events made from the touch:
// the cell under the finger is chosen.
TEST(TDrawGrid, ATouchChoosesTheCellUnderTheFinger) {
  testsupport::TNoMouseFromTouch noMouse;
  TRefList entries(12, TRefEntry{"x", 0});
  TDrawGrid grid(nullptr);
  grid.SetEntries(&entries);
  ShowAtBaseWidth(grid);
  std::vector<std::pair<int, int>> chosen;
  grid.OnChoose = [&](int col, int row) { chosen.emplace_back(col, row); };
  testsupport::TouchTap(grid.viewport(), grid.CellRect(2, 1).center());
  EXPECT_EQ(chosen, (std::vector<std::pair<int, int>>{{2, 1}}));
}

// A long grid (a province of many counties on a phone's narrow screen):
// a finger dragged up scrolls it, with no mouse events made from the touch,
// and chooses nothing; a tap afterwards still chooses its cell.
TEST(TDrawGrid, AFingerDraggedOverALongGridScrollsIt) {
  testsupport::TNoMouseFromTouch noMouse;
  TRefList entries(200, TRefEntry{"x", 0});
  TDrawGrid grid(nullptr);
  grid.SetEntries(&entries);
  ShowAtBaseWidth(grid);
  ASSERT_GT(grid.verticalScrollBar()->maximum(), 10);
  std::vector<std::pair<int, int>> chosen;
  grid.OnChoose = [&](int col, int row) { chosen.emplace_back(col, row); };

  QWidget* viewport = grid.viewport();
  QPoint at(50, 280);
  QTest::touchEvent(viewport, testsupport::TouchScreen()).press(0, at, viewport);
  for (int i = 0; i < 12; ++i) {
    QTest::qWait(10);  // the finger's speed comes from the events' times
    at.ry() -= 20;
    QTest::touchEvent(viewport, testsupport::TouchScreen()).move(0, at, viewport);
  }
  QTest::touchEvent(viewport, testsupport::TouchScreen()).release(0, at, viewport);
  QScroller* scroller = QScroller::scroller(viewport);
  EXPECT_TRUE(QTest::qWaitFor([&] { return scroller->state() == QScroller::Inactive; }, 10000));
  const int top = grid.verticalScrollBar()->value();
  EXPECT_GE(top, 5) << "the grid follows the finger (240 pixels) and goes on after it lifts";
  EXPECT_TRUE(chosen.empty()) << "a drag chooses nothing";

  testsupport::TouchTap(viewport, grid.CellRect(1, top + 2).center());
  EXPECT_EQ(chosen, (std::vector<std::pair<int, int>>{{1, top + 2}}));
}

}  // namespace
