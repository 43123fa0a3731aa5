// The disclaimer window: caption, text, layout, the closing button, and a
// rendering for review.
#include "forms/udeclare.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"

namespace {

// The text must be exactly four lines: the network name, the spaced heading, a blank line, and the
// body indented by two ideographic spaces (U+3000). The whole text must also equal
// DisclaimerText().
TEST(Tfrmdeclare, CaptionAndText) {
  Tfrmdeclare form;
  EXPECT_EQ(form.windowTitle(), QString("免责声明 - ") + kApplicationTitle);
  const QStringList lines = form.Memo1->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0], QString::fromUtf8(kNetworkName));
  EXPECT_EQ(lines[1], QString("免 责 声 明"));
  EXPECT_EQ(lines[2], QString());
  EXPECT_TRUE(lines[3].startsWith(QString("\u3000\u3000本网")));
  EXPECT_EQ(form.Memo1->toPlainText().toStdString(), DisclaimerText());
  EXPECT_TRUE(form.Memo1->isReadOnly());
  EXPECT_EQ(form.Memo1->font().pixelSize(), 16);
  EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
}

// At 480 x 320 the memo ends at 288, leaving the bottom 32 pixels to the bar. Button1 is hidden,
// and its painted twin fills the bar with the same caption.
TEST(Tfrmdeclare, MemoFillsTheWindowAndTheButtonTheBar) {
  Tfrmdeclare form;
  form.resize(480, 320);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(form.Memo1->geometry(), QRect(0, 0, 480, 288));
  TPaintBox* twin = form.TwinOf(*form.Button1);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->parentWidget(), form.pnlbtn);
  EXPECT_EQ(twin->geometry(), form.pnlbtn->rect());
  EXPECT_EQ(twin->Caption, QString("关闭"));
  EXPECT_TRUE(form.Button1->isHidden());
}

// Wrapping is off until the window is shown. It then follows the widget width, so the sideways
// scroll range is 0.
TEST(Tfrmdeclare, WordWrapComesOnWhenShown) {
  Tfrmdeclare form;
  form.resize(480, 320);
  EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(form.Memo1->horizontalScrollBar()->maximum(), 0) << "nothing to scroll sideways";
}

// The click is queued with singleShot(0) so that it runs inside the modal loop that exec starts.
// Closing through the twin returns Rejected.
TEST(Tfrmdeclare, CloseButtonEndsTheModalWindow) {
  Tfrmdeclare form;
  QTimer::singleShot(0, [&] {
    TPaintBox* twin = form.TwinOf(*form.Button1);
    QTest::mouseClick(twin, Qt::LeftButton, {}, twin->rect().center());
  });
  EXPECT_EQ(form.exec(), QDialog::Rejected);
  EXPECT_FALSE(form.isVisible());
}

// Both the 1x and 2x screenshots must return a path. The handheld layout check must report no
// problems, shown as an empty list.
TEST(Tfrmdeclare, RendersForReview) {
  Tfrmdeclare form;
  form.resize(480, 320);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "declare").isEmpty());
  EXPECT_FALSE(testsupport::SaveScreenshot(form, "declare@2x", 2).isEmpty());
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "declare"), std::vector<std::string>{});
}

}  // namespace
