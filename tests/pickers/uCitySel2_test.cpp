// The place selection window: province, city and county through the modal
// Execute, the btnSelect toggle ending a choice at the level shown, a city
// without counties, and a rendering for review.
#include "pickers/uCitySel2.h"

#include <gtest/gtest.h>

#include "tests/pickers/SelectionTestSupport.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"

namespace {

using namespace selectiontest;

// Before any choice the toggle's twin reads "不进入下一级". One click flips it to "进入下一级", sets its Tag
// to 1 and makes SelectDown true. The province tapped next then ends the modal run, and Execute
// returns that province's name instead of showing its cities.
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

// Three taps walk the levels: after the province the form is at Level 1 with OK reading "下一步",
// after the city at Level 2 with OK reading "确定", and the county tap closes the window with the
// county's name.
TEST(TfrmCitySel2, ProvinceCityCountyReturnsTheCounty) {
  std::string name;
  WhileModal<TfrmCitySel2>([](TfrmCitySel2& f) {
    TapEntry(f, "山西");
    EXPECT_EQ(f.Level(), 1);
    EXPECT_EQ(f.grdCity->Tag, 14);
    EXPECT_EQ(f.TwinOf(*f.btnOK)->Caption, "下一步");
    // The grid's Tag changes between levels, from 14 here to 40000 after the city, so each level's
    // load is checked by it.
    TapEntry(f, "朔州");
    EXPECT_EQ(f.Level(), 2);
    EXPECT_EQ(f.grdCity->Tag, 40000);
    EXPECT_EQ(f.TwinOf(*f.btnOK)->Caption, "确定");
    TapEntry(f, "应县");
  });
  EXPECT_TRUE(TfrmCitySel2::Execute(name));
  EXPECT_EQ(name, "应县");
}

// Clicking the toggle once the cities are shown makes the city tap final: Execute returns "朔州"
// rather than moving on to its counties.
TEST(TfrmCitySel2, SelectDownAtTheCitiesReturnsTheCity) {
  std::string name;
  WhileModal<TfrmCitySel2>([](TfrmCitySel2& f) {
    TapEntry(f, "山西");
    ClickTwin(f, *f.btnSelect);
    TapEntry(f, "朔州");
  });
  EXPECT_TRUE(TfrmCitySel2::Execute(name));
  EXPECT_EQ(name, "朔州");
}

// At Level 2 the toggle still flips, but OK reads "确定" either way. A second click puts back Tag 0
// and the "不进入下一级" caption, so two clicks leave SelectDown false as at the start.
TEST(TfrmCitySel2, SelectToggleNamesTheNextStep) {
  TfrmCitySel2 form;
  form.Prepare();
  ShowAtBaseWidth(form);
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
}

// "总部" has no counties, yet the form still moves to Level 2 with an empty List. The grid still
// shows one row, and tapping that empty cell neither closes the window nor sets ChosenIndex.
TEST(TfrmCitySel2, CityWithoutCountiesShowsOneEmptyRow) {
  TfrmCitySel2 form;
  form.Prepare();
  ShowAtBaseWidth(form);
  TapEntry(form, "广东");
  TapEntry(form, "总部");
  EXPECT_EQ(form.Level(), 2);
  EXPECT_TRUE(form.List.empty());
  EXPECT_EQ(form.grdCity->RowCount(), 1);
  TapCell(form.Grid(), 0, 0);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.ChosenIndex, -1);
}

TEST(TfrmCitySel2, RendersForReview) {
  TfrmCitySel2 form;
  form.Prepare();
  ShowAtBaseWidth(form);
  TapEntry(form, "山西");
  TapEntry(form, "朔州");
  ClickTwin(form, *form.btnSelect);
  // The saved image shows the county level with the toggle clicked once; the layout check must
  // report no problems, an empty list.
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "citysel2").isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "citysel2"), std::vector<std::string>{});
}

}  // namespace
