// The word selection window: its list, a choice through the modal Execute,
// taps that choose nothing, and a rendering for review.
#include "pickers/uTextSel.h"

#include <gtest/gtest.h>

#include "tests/pickers/SelectionTestSupport.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"

namespace {

using namespace selectiontest;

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

TEST(TfrmTextSel, RendersForReview) {
  TfrmTextSel form;
  form.Prepare("货", GoodsKinds());
  ShowAtBaseWidth(form);
  form.grdText->SetCursorCell(1, 0);
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "textsel").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "textsel@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "textsel"), std::vector<std::string>{});
}

}  // namespace
