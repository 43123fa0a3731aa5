// The selection windows: the grid's layout, taps on cells, the three
// windows' choices driven through their modal Execute, and renderings for
// review.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <functional>

#include "board/uCitySel.h"
#include "board/uCitySel2.h"
#include "board/uTextSel.h"
#include "tests/support/QtScreenshot.h"

namespace {

// Taps (press and release) the cell of Grid at Col, Row, scrolling it into
// view first.
void TapCell(TDrawGrid& grid, int col, int row) {
  grid.MakeRowVisible(row);
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.CellRect(col, row).center());
}

// Taps the entry of Form's list whose text is Text; fails when none is.
void TapEntry(TfrmGridSel& form, const std::string& text) {
  for (size_t i = 0; i < form.List.size(); ++i) {
    if (form.List[i].Text == text) {
      const int cols = form.Grid().ColCount();
      TapCell(form.Grid(), static_cast<int>(i) % cols, static_cast<int>(i) / cols);
      return;
    }
  }
  ADD_FAILURE() << "no entry " << text;
}

void ClickTwin(TfrmBase& form, QPushButton& button) {
  TPaintBox* twin = form.TwinOf(button);
  ASSERT_NE(twin, nullptr);
  QTest::mouseClick(twin, Qt::LeftButton, {}, twin->rect().center());
}

// Runs Steps on the modal window Execute opens; a window the steps left open
// is cancelled so that Execute returns.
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

// ------------------------------------------------------------- the grid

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
  grid.resize(480, 320);
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
  // 15 rows do not fit 320 pixels: the scroll bar takes part of the width,
  // and still five columns fit.
  EXPECT_TRUE(grid.verticalScrollBar()->isVisible());
  ASSERT_EQ(grid.ColCount(), 5);
  EXPECT_EQ(grid.CellRect(0, 0).left(), 0);
  EXPECT_EQ(grid.CellRect(4, 0).right(), grid.viewport()->width() - 1);
  EXPECT_EQ(grid.CellRect(0, 1).top(), TDrawGrid::DefaultRowHeight);
  EXPECT_EQ(grid.CellRect(0, 0).height(), TDrawGrid::DefaultRowHeight);
  EXPECT_EQ(grid.verticalScrollBar()->maximum(), 15 - 320 / TDrawGrid::DefaultRowHeight);
}

TEST(TDrawGrid, TapChoosesTheCellUnderTheRelease) {
  TRefList entries(7, TRefEntry{"x", 0});
  TDrawGrid grid(nullptr);
  grid.SetEntries(&entries);
  grid.resize(480, 320);
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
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

// ------------------------------------------------------------- the windows

TEST(TfrmTextSel, FirstEntryThenTheWordsAndAChoiceReturnsIt) {
  TfrmTextSel form;
  EXPECT_EQ(form.windowTitle(), QString("选择文本 - ") + kApplicationTitle);
  EXPECT_EQ(form.grdText->objectName(), "grdText");
  form.Prepare("车", VehicleKinds());
  ASSERT_EQ(form.List.size(), 29u);
  EXPECT_EQ(form.List[0].Text, "车");
  EXPECT_EQ(form.List[1].Text, "挂车");
  EXPECT_EQ(form.List[28].Text, "拉小车的车");

  std::string text;
  WhileModal<TfrmTextSel>([](TfrmTextSel& f) {
    EXPECT_EQ(f.List.size(), 29u);
    TapCell(f.Grid(), 0, 0);
  });
  EXPECT_TRUE(TfrmTextSel::Execute("车", VehicleKinds(), text));
  EXPECT_EQ(text, "车");

  text = "unchanged";
  WhileModal<TfrmTextSel>([](TfrmTextSel& f) { TapEntry(f, "13米"); });
  EXPECT_TRUE(TfrmTextSel::Execute("长度", VehicleLengths(), text));
  EXPECT_EQ(text, "13米");
}

TEST(TfrmTextSel, TapOutsideTheEntriesOrCancelChoosesNothing) {
  std::string text = "unchanged";
  WhileModal<TfrmTextSel>([](TfrmTextSel& f) {
    // 29 entries in five columns: the last cell of the sixth row is empty,
    // and there is no seventh row.
    f.resize(480, 320);
    ASSERT_EQ(f.Grid().ColCount(), 5);
    TapCell(f.Grid(), 4, 5);
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.ChosenIndex, -1);
    QTest::mouseClick(f.Grid().viewport(), Qt::LeftButton, {},
                      QPoint(5, 6 * TDrawGrid::DefaultRowHeight + 5));
    EXPECT_TRUE(f.isVisible());
    // OK with the cursor on the empty cell chooses nothing either.
    ClickTwin(f, *f.btnOK);
    EXPECT_TRUE(f.isVisible());
    ClickTwin(f, *f.cancel);
    EXPECT_FALSE(f.isVisible());
  });
  EXPECT_FALSE(TfrmTextSel::Execute("车", VehicleKinds(), text));
  EXPECT_EQ(text, "unchanged");
}

TEST(TfrmCitySel, ProvinceThenCityReturnsTheCode) {
  int32_t city = 0;
  WhileModal<TfrmCitySel>([](TfrmCitySel& f) {
    EXPECT_EQ(f.windowTitle(), QString("选择城市 - ") + kApplicationTitle);
    EXPECT_EQ(f.List.size(), 34u);
    EXPECT_EQ(f.btnOK->text(), "下一步");
    EXPECT_EQ(f.TwinOf(*f.btnOK)->Caption, "下一步");
    TapEntry(f, "广东");
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.grdCity->Tag, 44);
    EXPECT_EQ(f.List.size(), 24u);
    EXPECT_EQ(f.grdCity->Row(), 0) << "laid out again";
    EXPECT_EQ(f.TwinOf(*f.btnOK)->Caption, "确定");
    TapEntry(f, "深圳");
  });
  EXPECT_TRUE(TfrmCitySel::Execute(city));
  EXPECT_EQ(city, 40197);
}

TEST(TfrmCitySel, OkChoosesTheCursorCell) {
  int32_t city = 0;
  WhileModal<TfrmCitySel>([](TfrmCitySel& f) {
    ClickTwin(f, *f.btnOK);  // 北京, the first province
    EXPECT_EQ(f.grdCity->Tag, 11);
    ClickTwin(f, *f.btnOK);  // its first city
  });
  EXPECT_TRUE(TfrmCitySel::Execute(city));
  EXPECT_EQ(city, 40443);
}

TEST(TfrmCitySel2, SelectDownBeforeTheFirstChoiceReturnsTheProvince) {
  std::string name;
  WhileModal<TfrmCitySel2>([](TfrmCitySel2& f) {
    EXPECT_EQ(f.TwinOf(*f.btnSelect)->Caption, "不进入下一级");
    EXPECT_FALSE(f.Imagebtnbkg->isVisible());
    ClickTwin(f, *f.btnSelect);
    EXPECT_TRUE(f.SelectDown());
    EXPECT_EQ(f.TwinOf(*f.btnSelect)->Caption, "进入下一级");
    EXPECT_EQ(f.TwinOf(*f.btnSelect)->Tag, 1) << "stays down";
    EXPECT_EQ(f.TwinOf(*f.btnOK)->Caption, "确定");
    TapEntry(f, "广东");
  });
  EXPECT_TRUE(TfrmCitySel2::Execute(name));
  EXPECT_EQ(name, "广东");
}

TEST(TfrmCitySel2, ProvinceCityCountyReturnsTheCounty) {
  std::string name;
  WhileModal<TfrmCitySel2>([](TfrmCitySel2& f) {
    TapEntry(f, "山西");
    EXPECT_EQ(f.Level(), 1);
    EXPECT_EQ(f.grdCity->Tag, 14);
    EXPECT_EQ(f.TwinOf(*f.btnOK)->Caption, "下一步");
    TapEntry(f, "朔州");
    EXPECT_EQ(f.Level(), 2);
    EXPECT_EQ(f.grdCity->Tag, 40000);
    EXPECT_EQ(f.TwinOf(*f.btnOK)->Caption, "确定");
    TapEntry(f, "应县");
  });
  EXPECT_TRUE(TfrmCitySel2::Execute(name));
  EXPECT_EQ(name, "应县");
}

TEST(TfrmCitySel2, SelectToggleNamesTheNextStep) {
  TfrmCitySel2 form;
  form.Prepare();
  form.resize(480, 320);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  TapEntry(form, "山西");
  TapEntry(form, "朔州");
  ASSERT_EQ(form.Level(), 2);
  ClickTwin(form, *form.btnSelect);
  EXPECT_EQ(form.TwinOf(*form.btnOK)->Caption, "确定");
  ClickTwin(form, *form.btnSelect);
  EXPECT_FALSE(form.SelectDown());
  EXPECT_EQ(form.TwinOf(*form.btnSelect)->Caption, "不进入下一级");
  EXPECT_EQ(form.TwinOf(*form.btnSelect)->Tag, 0);
  EXPECT_EQ(form.TwinOf(*form.btnOK)->Caption, "确定") << "counties are the last level";
  // A city without counties leaves one empty row; a tap there chooses nothing.
  form.Prepare();
  TapEntry(form, "广东");
  TapEntry(form, "总部");
  EXPECT_EQ(form.Level(), 2);
  EXPECT_TRUE(form.List.empty());
  EXPECT_EQ(form.grdCity->RowCount(), 1);
  TapCell(form.Grid(), 0, 0);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.ChosenIndex, -1);
}

// ------------------------------------------------------------- renderings

TEST(SelectionWindows, RenderForReview) {
  {
    TfrmTextSel form;
    form.Prepare("货", GoodsKinds());
    form.resize(480, 320);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.grdText->SetCursorCell(1, 0);
    EXPECT_FALSE(testsupport::SaveScreenshot(form, "textsel").isEmpty());
    EXPECT_FALSE(testsupport::SaveScreenshot(form, "textsel@2x", 2).isEmpty());
  }
  {
    TfrmCitySel form;
    form.Prepare();
    form.resize(480, 320);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_FALSE(testsupport::SaveScreenshot(form, "citysel").isEmpty());
  }
  {
    TfrmCitySel2 form;
    form.Prepare();
    form.resize(480, 320);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    TapEntry(form, "山西");
    TapEntry(form, "朔州");
    ClickTwin(form, *form.btnSelect);
    EXPECT_FALSE(testsupport::SaveScreenshot(form, "citysel2").isEmpty());
  }
}

}  // namespace
