// The search window: typed keywords (last word first, OK adds the typed
// text, Enter adds to the all-of list), picks from the selection windows,
// deletion by double-click, the window kept between searches, a keyword the
// request cannot carry, and renderings for review.
#include "board/ui/uSearch.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QRadioButton>

#include "pickers/uTextSel.h"
#include "tests/pickers/SelectionTestSupport.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"

namespace {

using namespace selectiontest;
using Words = std::vector<std::string>;

// Collects the rows top to bottom, so the expectations below also check the order the window puts
// entries in.
Words Shown(const QListWidget& list) {
  Words w;
  for (int i = 0; i < list.count(); ++i) w.push_back(list.item(i)->text().toStdString());
  return w;
}

// Sets the text directly, with no key events, so only the button clicks act on it; Enter is sent
// separately with QTest.
void Type(QLineEdit& edit, const char* utf8) {
  edit.setText(QString::fromUtf8(utf8));
}

class SearchWindow : public ::testing::Test {
 protected:
  // The window is kept between Execute calls (the second half of the first test relies on that),
  // so it is freed after each test to let every test start clean.
  ~SearchWindow() override { TfrmSearch::FreeWindow(); }
};

TEST_F(SearchWindow, TypedWordsGoInLastFirstAndOkAddsWhatIsStillTyped) {
  WhileModal<TfrmSearch>([](TfrmSearch& f) {
    EXPECT_EQ(f.windowTitle(), QString("搜索 - ") + kApplicationTitle);
    EXPECT_EQ(f.btnCity->text(), "深圳");
    EXPECT_TRUE(f.rdoCatAll->isChecked());
    // Two words with the last first: "钢材 上海" lands as 上海 then 钢材, and the field is emptied.
    Type(*f.txtKey, "钢材 上海");
    ClickTwin(f, *f.btnAndAddKey);
    EXPECT_EQ(Shown(*f.lstAndKey), (Words{"上海", "钢材"}));
    EXPECT_TRUE(f.txtKey->text().isEmpty());
    // The quoted phrase stays one entry with its inner space, and the second 深圳 is a duplicate, so
    // the list keeps two entries.
    Type(*f.txtKey, "深圳 \"冷藏 车\"");
    ClickTwin(f, *f.btnOrAddKey);
    Type(*f.txtKey, "深圳");
    ClickTwin(f, *f.btnOrAddKey);
    EXPECT_EQ(Shown(*f.lstOrKey), (Words{"冷藏 车", "深圳"}));
    // Only spaces adds nothing, leaving the count at 2.
    Type(*f.txtKey, "   ");
    ClickTwin(f, *f.btnOrAddKey);
    EXPECT_EQ(f.OrKeys().Count(), 2);
    f.rdoCat20004->click();
    Type(*f.txtKey, "急");
    ClickTwin(f, *f.btnOK);  // not added by hand, still searched for
  });
  // The modal body above runs while Execute is open; it returns true because OK closed the window.
  ASSERT_TRUE(TfrmSearch::Execute(40197));
  const TfrmSearch& f = *TfrmSearch::Window();
  // The still-typed 急 is appended after the entries already listed.
  EXPECT_EQ(f.AndKeys().Entries(), (Words{"上海", "钢材", "急"}));
  const TSearchQuery& q = f.Query();
  EXPECT_EQ(q.City, 40197);
  EXPECT_EQ(q.Category, 20004);
  // Each key is followed by CRLF, the last one too, and the text is GBK-encoded.
  EXPECT_EQ(q.AllKeys, Utf8ToGbk("上海\r\n钢材\r\n急\r\n"));
  EXPECT_EQ(q.AnyKeys, Utf8ToGbk("冷藏 车\r\n深圳\r\n"));

  // Reopened: the lists and the category are kept, the city is the board's.
  WhileModal<TfrmSearch>([](TfrmSearch& f) {
    EXPECT_EQ(f.btnCity->text(), "广州");
    EXPECT_TRUE(f.rdoCat20004->isChecked());
    EXPECT_EQ(f.lstAndKey->count(), 3);
    // Enter in the field adds to the all-of list.
    Type(*f.txtKey, "鲜花");
    QTest::keyClick(f.txtKey, Qt::Key_Return);
    // Enter adds the key but does not close the dialog.
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(Shown(*f.lstAndKey).back(), "鲜花");
    // A double-click deletes an entry.
    f.lstAndKey->setCurrentRow(0);
    QListWidgetItem* item = f.lstAndKey->item(0);
    const QPoint at = f.lstAndKey->visualItemRect(item).center();
    // The single click selects row 0 first; the double-click then deletes 上海.
    QTest::mouseClick(f.lstAndKey->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(f.lstAndKey->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(Shown(*f.lstAndKey), (Words{"钢材", "急", "鲜花"}));
    ClickTwin(f, *f.btnOrClear);
    EXPECT_EQ(f.lstOrKey->count(), 0);
    ClickTwin(f, *f.cancel);
  });
  // Cancel gives false, yet the city passed in is still recorded.
  EXPECT_FALSE(TfrmSearch::Execute(40192));
  EXPECT_EQ(TfrmSearch::Window()->CityTag, 40192);
}

TEST_F(SearchWindow, PicksFromTheSelectionWindows) {
  WhileModal<TfrmSearch>([](TfrmSearch& f) {
    // The handler is registered before the click that opens the selection window, because that
    // window runs modally inside the click.
    WhileModal<TfrmTextSel>([](TfrmTextSel& s) {
      EXPECT_EQ(s.List.size(), 74u) << "货 and the 73 goods kinds";
      TapEntry(s, "钢材");
    });
    ClickTwin(f, *f.btnAndAddFreight);
    WhileModal<TfrmTextSel>([](TfrmTextSel& s) {
      EXPECT_EQ(s.List.front().Text, "车");
      TapEntry(s, "冷藏车");
    });
    ClickTwin(f, *f.btnOrAddVehicle);
    WhileModal<TfrmTextSel>([](TfrmTextSel& s) { TapEntry(s, "钢材"); });
    ClickTwin(f, *f.btnAndAddFreight);  // a repeated pick is ignored
    EXPECT_EQ(Shown(*f.lstAndKey), (Words{"钢材"}));
    EXPECT_EQ(Shown(*f.lstOrKey), (Words{"冷藏车"}));
    ClickTwin(f, *f.btnOK);
  });
  ASSERT_TRUE(TfrmSearch::Execute(40197));
  EXPECT_EQ(TfrmSearch::Window()->Query().AnyKeys, Utf8ToGbk("冷藏车\r\n"));
}

TEST_F(SearchWindow, AKeywordOutsideGbkIsRefusedAndTheWindowStays) {
  WhileModal<TfrmSearch>([](TfrmSearch& f) {
    std::string shown;
    // Queued before OK so that it runs inside the message box's own modal loop, reads its text and
    // closes it.
    QTimer::singleShot(0, [&shown] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown = box->text().toStdString();
        box->accept();
      }
    });
    // The typed text holds a character that GBK cannot encode.
    Type(*f.txtKey, "冷藏\xF0\x9F\x9A\x9A");
    ClickTwin(f, *f.btnOK);
    EXPECT_TRUE(f.isVisible());
    EXPECT_NE(shown.find("无法发送"), std::string::npos) << shown;
    EXPECT_FALSE(f.OK);
    // After clearing, OK is accepted and the window closes.
    f.ClearKeys(true);
    ClickTwin(f, *f.btnOK);
  });
  ASSERT_TRUE(TfrmSearch::Execute(40197));
  EXPECT_TRUE(TfrmSearch::Window()->Query().IsList()) << "both lists empty: the city is listed";
}

TEST_F(SearchWindow, TheCommandListsOrSearchesTheChosenCity) {
  std::vector<std::string> calls;
  TSearchTarget board;
  // Each callback records what it was asked to do, so the calls' order and arguments can be
  // compared as strings at the end.
  board.StartList = [&calls](int32_t city, int32_t category) {
    calls.push_back("list " + std::to_string(city) + " " + std::to_string(category));
  };
  board.StartSearch = [&calls](const TSearchQuery& q) {
    calls.push_back("search " + std::to_string(q.City) + " " + std::to_string(q.Category) + " [" + q.AllKeys +
                    "][" + GbkToUtf8(q.AnyKeys) + "]");
  };
  WhileModal<TfrmSearch>([](TfrmSearch& f) {
    EXPECT_EQ(f.btnCity->text(), "天津") << "no board city: the home city";
    f.rdoCat20004->click();
    ClickTwin(f, *f.btnOK);
  });
  // With board city 0 and empty lists, the home city is listed with the chosen category.
  EXPECT_TRUE(SearchCommand(0, 40333, board));
  WhileModal<TfrmSearch>([](TfrmSearch& f) {
    Type(*f.txtKey, "冷藏");
    ClickTwin(f, *f.btnOrAddKey);
    ClickTwin(f, *f.btnOK);
  });
  EXPECT_TRUE(SearchCommand(40197, 40333, board));
  WhileModal<TfrmSearch>([](TfrmSearch& f) { ClickTwin(f, *f.cancel); });
  EXPECT_FALSE(SearchCommand(40197, 40333, board));
  // Category 20004 carries over from the first window into the search, and the cancelled third run
  // adds no call.
  EXPECT_EQ(calls, (std::vector<std::string>{"list 40333 20004", "search 40197 20004 [][冷藏\r\n]"}));
}

TEST_F(SearchWindow, RendersForReview) {
  TfrmSearch form;
  form.SetCity(40197);
  Type(*form.txtKey, "冷藏");
  // The window is built without Execute; true sends entries to the all-of list and false to the
  // any-of list.
  form.AddTypedKeys(true);
  form.AddKey(true, "钢材");
  form.AddKey(false, "广州");
  form.AddKey(false, "深圳");
  form.rdoCat20004->setChecked(true);
  form.resize(480, 360);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "search").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "search@2x", 2).isEmpty());
  // An empty result means no layout problem was found on any handheld size.
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "search"), std::vector<std::string>{});
}

}  // namespace
