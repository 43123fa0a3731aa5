// Taps on a touch screen, with Qt's synthesis of mouse events from touch
// turned off: the windows' controls answer a finger as they answer a click
// (painted buttons, fields, lists, message boxes), two quick taps make a
// double click, and a widget that handles touch itself keeps its touches.
#include "forms/uTouch.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTouchEvent>

#include "forms/uBase.h"

namespace {

// Synthesis off for the test's duration, and one touch screen.
class Touch : public ::testing::Test {
 protected:
  void SetUp() override {
    synthesis_ = QCoreApplication::testAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents);
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
    InstallTouchTaps();
  }
  void TearDown() override {
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, synthesis_);
  }

  static QPointingDevice* Screen() {
    static QPointingDevice* device = QTest::createTouchDevice();
    return device;
  }

  // One finger down and up at Pos of Widget.
  static void Tap(QWidget* widget, QPoint pos) {
    QTest::touchEvent(widget, Screen()).press(0, pos, widget);
    QTest::touchEvent(widget, Screen()).release(0, pos, widget);
  }
  static void Tap(QWidget* widget) { Tap(widget, widget->rect().center()); }

  // A window of the application's kind, shown.
  struct TWindow : TfrmBase {
    TWindow() {
      field = new QLineEdit(this);
      field->setObjectName("txtField");
      other = new QLineEdit(this);
      list = new QListWidget(this);
      list->addItems({"钢材", "煤炭", "蔬菜"});
      button = new QPushButton("确定", pnlbtn);
      button->setObjectName("btnOK");
      Loaded();
    }
    void FormResize() override {
      field->setGeometry(10, 10, 200, 24);
      other->setGeometry(10, 40, 200, 24);
      list->setGeometry(10, 80, 200, 120);
      button->setGeometry(0, 0, 80, kBarHeight);
    }
    QLineEdit* field;
    QLineEdit* other;
    QListWidget* list;
    QPushButton* button;
  };

  bool synthesis_ = true;
};

TEST_F(Touch, TapsWorkThePaintedButtonsFieldsAndLists) {
  TWindow window;
  window.setGeometry(0, 0, 480, 640);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  int clicks = 0;
  QObject::connect(window.button, &QPushButton::clicked, [&] { ++clicks; });
  TPaintBox* twin = window.TwinOf(*window.button);
  ASSERT_NE(twin, nullptr);

  Tap(twin);
  EXPECT_EQ(clicks, 1) << "the painted button takes the tap as a click";

  // A finger that slides off the button before it lifts is no click.
  QTest::touchEvent(twin, Screen()).press(0, twin->rect().center(), twin);
  QTest::touchEvent(twin, Screen()).move(0, twin->rect().center() + QPoint(0, -200), twin);
  QTest::touchEvent(twin, Screen()).release(0, twin->rect().center() + QPoint(0, -200), twin);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(twin->Tag, 0) << "the button is up again";

  Tap(window.other);
  EXPECT_TRUE(window.other->hasFocus()) << "a tap on a field gives it the focus";
  Tap(window.field);
  EXPECT_TRUE(window.field->hasFocus());

  QListWidgetItem* steel = window.list->item(0);
  Tap(window.list->viewport(), window.list->visualItemRect(steel).center());
  EXPECT_EQ(window.list->currentItem(), steel);

  // Two quick taps in one place: a double click, as on the search window's
  // keyword lists and the call window's numbers.
  QListWidgetItem* coal = window.list->item(1);
  int doubles = 0;
  QObject::connect(window.list, &QListWidget::itemDoubleClicked, [&](QListWidgetItem* item) {
    if (item == coal) ++doubles;
  });
  const QPoint at = window.list->visualItemRect(coal).center();
  Tap(window.list->viewport(), at);
  Tap(window.list->viewport(), at);
  EXPECT_EQ(doubles, 1);
  EXPECT_EQ(window.list->currentItem(), coal);
  // A third tap right after is a click again, not a second double click.
  Tap(window.list->viewport(), at);
  EXPECT_EQ(doubles, 1);
}

TEST_F(Touch, AMessageBoxButtonTakesATap) {
  TWindow window;
  window.setGeometry(0, 0, 480, 640);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QMessageBox box(QMessageBox::Question, QString(), "退出程序吗？", QMessageBox::Yes | QMessageBox::No, &window);
  QTimer::singleShot(0, [&box] {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    Tap(box.button(QMessageBox::No));
  });
  EXPECT_EQ(box.exec(), QMessageBox::No);
}

// A widget that takes touch events itself (a list with kinetic scrolling,
// for instance) keeps the sequence: no mouse events on top.
TEST_F(Touch, AWidgetThatTakesTouchKeepsIt) {
  struct TTouchy : QWidget {
    using QWidget::QWidget;
    int touches = 0;
    int presses = 0;
    bool event(QEvent* e) override {
      if (e->type() == QEvent::TouchBegin || e->type() == QEvent::TouchEnd) {
        ++touches;
        e->accept();
        return true;
      }
      if (e->type() == QEvent::MouseButtonPress) ++presses;
      return QWidget::event(e);
    }
  };
  TWindow window;
  auto* touchy = new TTouchy(&window);
  touchy->setAttribute(Qt::WA_AcceptTouchEvents);
  window.setGeometry(0, 0, 480, 640);
  touchy->setGeometry(250, 10, 100, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  Tap(touchy);
  EXPECT_EQ(touchy->touches, 2);
  EXPECT_EQ(touchy->presses, 0);
}

}  // namespace
