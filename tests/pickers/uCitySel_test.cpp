// The city selection window: province then city through the modal Execute,
// btnOK on the cursor cell, and a rendering for review.
#include "pickers/uCitySel.h"

#include <gtest/gtest.h>

#include "tests/pickers/SelectionTestSupport.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"

namespace {

using namespace selectiontest;

// The form opens on 34 provinces with OK reading "下一步". Tapping one keeps the window open, reloads
// List with that province's 24 cities, puts the cursor back on row 0 and relabels OK "确定". The
// city tap ends Execute, which writes the integer 40197 into city.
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

// Without any tap, OK picks the cursor cell at both levels: first the province, then the first
// city, whose number Execute returns.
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

// Cancel at the city level makes Execute return false and leaves city at its prior value, 7.
TEST(TfrmCitySel, CancelReturnsNothing) {
  int32_t city = 7;
  WhileModal<TfrmCitySel>([](TfrmCitySel& f) {
    TapEntry(f, "山西");
    ClickTwin(f, *f.cancel);
  });
  EXPECT_FALSE(TfrmCitySel::Execute(city));
  EXPECT_EQ(city, 7);
}

TEST(TfrmCitySel, RendersForReview) {
  TfrmCitySel form;
  form.Prepare();
  ShowAtBaseWidth(form);
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "citysel").isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "citysel"), std::vector<std::string>{});
}

}  // namespace
