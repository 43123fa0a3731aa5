// The glyph warmer waits for the first paint of the window the person looks
// at, asks for its texts once, and renders all of them in steps.
#include "forms/uGlyphWarmer.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

TEST(GlyphWarmer, StartsAfterTheFirstPaintAndRendersEveryTextOnce) {
  for (const int count : {0, 1, TGlyphWarmer::kTextsPerStep * 3 + 1}) {
    SCOPED_TRACE(count);
    QWidget window;
    window.resize(200, 100);
    int asked = 0;
    QStringList texts;
    for (int i = 0; i < count; ++i) texts << QString::fromUtf8("天津 钢材 %1 吨").arg(i);
    TGlyphWarmer warmer(window, QFont(), [&] {
      ++asked;
      return texts;
    });
    QTest::qWait(20);
    EXPECT_EQ(asked, 0) << "nothing before the window is painted";
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return warmer.Done(); }, 5000));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(warmer.Rendered(), count);
    // Later paints start nothing again.
    window.repaint();
    QTest::qWait(20);
    EXPECT_EQ(asked, 1);
  }
}
