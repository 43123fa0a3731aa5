// The on-screen keyboard's side: what the windows' text fields ask of the
// platform's input method arrives there. Entering a field asks for the panel
// and tells its hints (the method's language, the field's digits or
// numbers); leaving it, or the window going inactive, asks to hide it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "forms/uBase.h"
#include "tests/support/FakeInputContext.h"

namespace {

using testsupport::TFakeInputContext;

struct TFields : TfrmBase {
  TFields() {
    for (int i = 0; i < 5; ++i) {
      auto* e = new QLineEdit(this);
      e->setObjectName(QString("field%1").arg(i));
      fields.push_back(e);
    }
    password = new QLineEdit(this);
    password->setEchoMode(QLineEdit::Password);
    plain = new QLineEdit(this);  // no panel handlers
    Loaded();
  }
  void FormResize() override {
    int y = 10;
    for (QLineEdit* e : fields) {
      e->setGeometry(10, y, 200, 22);
      y += 30;
    }
    password->setGeometry(10, y, 200, 22);
    plain->setGeometry(10, y + 30, 200, 22);
  }
  std::vector<QLineEdit*> fields;
  QLineEdit* password;
  QLineEdit* plain;
};

TEST(InputPanel, EnteringAFieldShowsThePanelWithItsHintsAndLeavingHidesIt) {
  TFakeInputContext panel;
  TFields form;
  struct TCase {
    const char* What;
    const TInputMethod* Method;
    Qt::InputMethodHints Content;
    Qt::InputMethodHints Expected;
  } cases[] = {
      {"a user name: Latin", &KeyboardIM, Qt::ImhNone, Qt::ImhPreferLatin | Qt::ImhLatinOnly},
      {"a count: digits", &KeyboardIM, kCountHints,
       Qt::ImhDigitsOnly | Qt::ImhPreferNumbers | Qt::ImhPreferLatin | Qt::ImhLatinOnly},
      {"a length: a number with a point", &KeyboardIM, kDecimalHints,
       Qt::ImhFormattedNumbersOnly | Qt::ImhPreferNumbers | Qt::ImhPreferLatin | Qt::ImhLatinOnly},
      {"an identity number: digits first, capital X", &KeyboardIM, kCodeHints,
       Qt::ImhPreferNumbers | Qt::ImhPreferUppercase | Qt::ImhPreferLatin | Qt::ImhLatinOnly},
      {"a keyword: Chinese", &PreferredIM, Qt::ImhNone, Qt::ImhNone},
  };
  for (size_t i = 0; i < std::size(cases); ++i) AttachInputPanel(*form.fields[i], cases[i].Method, cases[i].Content);
  AttachInputPanel(*form.password, &KeyboardIM);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.plain->setFocus(Qt::TabFocusReason);
  panel.Requests.clear();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    panel.HintUpdates.clear();
    form.fields[i]->setFocus(Qt::TabFocusReason);
    // (Qt itself may ask to hide the panel first as the focus moves.)
    ASSERT_FALSE(panel.Requests.empty()) << c.What;
    EXPECT_EQ(panel.Requests.back(), 'S') << c.What;
    EXPECT_TRUE(QGuiApplication::inputMethod()->isVisible()) << c.What;
    ASSERT_FALSE(panel.HintUpdates.empty()) << c.What << ": the panel was not told the hints";
    EXPECT_EQ(panel.HintUpdates.back(), c.Expected) << c.What;
    EXPECT_EQ(TFakeInputContext::FocusHints(), c.Expected) << c.What;
    panel.Requests.clear();
    form.plain->setFocus(Qt::TabFocusReason);
    EXPECT_NE(panel.Requests.find('H'), std::string::npos) << c.What;
    EXPECT_EQ(panel.Requests.find('S'), std::string::npos) << c.What;
    EXPECT_FALSE(QGuiApplication::inputMethod()->isVisible()) << c.What;
    panel.Requests.clear();
  }

  // A password keeps its own hints (hidden text, nothing predicted) and
  // gets the Latin method's.
  form.password->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(panel.Requests.back(), 'S');
  const Qt::InputMethodHints hints = TFakeInputContext::FocusHints();
  EXPECT_TRUE(hints & Qt::ImhHiddenText);
  EXPECT_TRUE(hints & Qt::ImhLatinOnly);

  // The window going inactive hides the panel.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_EQ(panel.Requests.back(), 'H');
  EXPECT_FALSE(QGuiApplication::inputMethod()->isVisible());
}

}  // namespace
