// The base window: look, painted twins and their synchronisation, drawing
// of the button faces, information boxes, the soft input panel and input
// methods, the About text; and a sample window rendered for review.
#include "forms/uBase.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QInputMethod>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>

#include "forms/uDialog.h"
#include "forms/uImages.h"
#include "tests/support/LayoutCheck.h"
#include "tests/support/QtScreenshot.h"
#include "zrbase/ZRFVI.h"
#include "zrbase/ZRSysUtils.h"

namespace {

using testsupport::RenderWidget;
using testsupport::SaveScreenshot;

// A window in the shape the application's windows take: fields and a
// button on the window, three buttons on the bar (one hidden).
class TfrmSample : public TfrmBase {
 public:
  // Builds the widgets and, unless load is false, calls Loaded() last, once every button exists,
  // so that each button gets its twin. Bar buttons are children of pnlbtn and the rest of the
  // window, which decides the twin's parent and font. The object names matter: a twin is named
  // after its button with "_PB" appended. Passing false leaves the window without twins until it
  // is shown.
  explicit TfrmSample(bool load = true) {
    lblUser = new QLabel("用户名:", this);
    txtUser = new QLineEdit("zhang3", this);
    txtUser->setObjectName("txtUser");
    txtPassword = new QLineEdit(this);
    txtPassword->setObjectName("txtPassword");
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setText("secret");
    cboCity = new QComboBox(this);
    cboCity->addItems({"石家庄", "保定", "张家口"});
    cboEdit = new QComboBox(this);
    cboEdit->setEditable(true);
    lstGoods = new QListWidget(this);
    lstGoods->addItems({"钢材 30吨 求9.6米车", "蔬菜 15吨 急发广州", "煤炭 整车 长期合作"});
    chkSave = new QCheckBox("保存密码", this);
    btnCity = new QPushButton("选择城市", this);
    btnCity->setObjectName("btnCity");
    btnOK = new QPushButton("确定", pnlbtn);
    btnOK->setObjectName("btnOK");
    btnBack = new QToolButton(pnlbtn);
    btnBack->setObjectName("btnBack");
    btnBack->setText("返回");
    // Hidden before Loaded() runs, so its twin starts hidden too; the twin tests expect exactly
    // that.
    btnBack->hide();
    btnCancel = new QPushButton("取消", pnlbtn);
    btnCancel->setObjectName("btnCancel");
    // okClicks counts the button's clicked signal, and the twin tests read it to tell whether a
    // press on the twin reached the button's handler.
    QObject::connect(btnOK, &QPushButton::clicked, [this] { ++okClicks; });
    if (load) Loaded();
  }

  // Runs on each size change of the window. At width 480 each bar button gets w = (480 - 8) / 3 =
  // 157 px, so btnCancel lands at x = 6 + 2 * 157 = 320, which is what the look test expects.
  void FormResize() override {
    lblUser->setGeometry(8, 12, 60, 20);
    txtUser->setGeometry(70, 10, 160, 22);
    txtPassword->setGeometry(70, 38, 160, 22);
    chkSave->setGeometry(240, 38, 100, 22);
    cboCity->setGeometry(70, 66, 160, 22);
    cboEdit->setGeometry(240, 66, 100, 22);
    btnCity->setGeometry(240, 10, 100, 23);
    // The list fills the space between y 96 and the bar, less 8 px. At height 320 the bar sits at
    // y 288, which gives 184 px, so the list ends at y 280.
    lstGoods->setGeometry(8, 96, width() - 16, pnlbtn->y() - 104);
    const int w = (width() - 8) / 3;
    btnOK->setGeometry(2, 2, w, 29);
    btnBack->setGeometry(4 + w, 2, w, 29);
    btnCancel->setGeometry(6 + 2 * w, 2, w, 29);
  }

  // Public so that tests reach the controls directly; the widgets are owned by the window through
  // their Qt parents.
  QLabel* lblUser;
  QLineEdit* txtUser;
  QLineEdit* txtPassword;
  QComboBox* cboCity;
  QComboBox* cboEdit;
  QListWidget* lstGoods;
  QCheckBox* chkSave;
  QPushButton* btnCity;
  QPushButton* btnOK;
  QToolButton* btnBack;
  QPushButton* btnCancel;
  int okClicks = 0;
};

// The title is set before Loaded(), and the dialog test checks that Loaded() and a later show()
// append the application title to it only once.
class TDialogSample : public TfrmDialog {
 public:
  TDialogSample() {
    setWindowTitle("查看信息");
    Loaded();
  }
};

// QColor::rgb() gives an opaque QRgb, the form QImage::pixel returns, so expected colours can be
// compared with rendered pixels.
QRgb Rgb(const QColor& c) {
  return c.rgb();
}

// A hidden window takes size changes only when it is shown; tests that
// resize windows or twins show the window first.
void ShowAndWait(QWidget& w) {
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
}

// Largest difference of the four channels of two pixels.
int ChannelDistance(QRgb a, QRgb b) {
  // Example: (10,20,30,255) against (11,20,28,255) gives 2. The drawing tests allow 1 where the
  // middle image is stretched.
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// The bounding box of the pixels in which two images of one size differ.
QRect DifferenceBox(const QImage& a, const QImage& b) {
  // Starts as a null rectangle, and uniting it with each differing pixel grows it to their
  // bounding box. Differences at (3,4) and (7,5) give QRect(3,4,5,2); identical images give an
  // empty box. The pixels of b are read at the coordinates of a, so b must be at least as large.
  QRect box;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// Renders a twin as it is now, and once more with its caption taken away.
QImage RenderTwin(TPaintBox& twin) {
  // Device pixel ratio 1; the 2x test passes 2 and gets an image twice as large.
  return RenderWidget(twin, 1, false);
}
// The caption is put back after the render, so later renders in the same test still show it. The
// difference between the two renders is the caption's ink alone.
QImage RenderTwinWithoutCaption(TPaintBox& twin) {
  const QString caption = twin.Caption;
  twin.Caption.clear();
  QImage image = RenderWidget(twin, 1, false);
  twin.Caption = caption;
  return image;
}

// ------------------------------------------------------------------ look

TEST(TfrmBase, WindowTakesTheWorkAreaWithTheCommonLook) {
  TfrmSample form;
  // The window takes the primary screen's available area as soon as it is built, before it is
  // shown.
  EXPECT_EQ(form.geometry(), QGuiApplication::primaryScreen()->availableGeometry());
  EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(5, 64, 115));
  EXPECT_EQ(form.palette().color(QPalette::WindowText), QColor(240, 255, 240));
  EXPECT_EQ(form.font().family(), QString("宋体"));
  EXPECT_EQ(form.font().pixelSize(), 12);
  // The bar is 32 px high and spans the bottom edge; its background box covers it exactly and lets
  // mouse events through to the twins above it.
  EXPECT_EQ(form.pnlbtn->geometry(), QRect(0, form.height() - 32, form.width(), 32));
  EXPECT_EQ(form.pnlbtn->font().pixelSize(), 14);
  EXPECT_EQ(form.pnlbtn->font().family(), QString("宋体"));
  EXPECT_EQ(form.Imagebtnbkg->geometry(), form.pnlbtn->rect());
  EXPECT_TRUE(form.Imagebtnbkg->testAttribute(Qt::WA_TransparentForMouseEvents));
  // The bar follows a size change, and so do the twins of the buttons that
  // the window moved.
  ShowAndWait(form);
  // Resized after showing, because a hidden window takes size changes only when shown.
  form.resize(480, 320);
  // 320 - 32 = 288 for the bar's top.
  EXPECT_EQ(form.pnlbtn->geometry(), QRect(0, 288, 480, 32));
  EXPECT_EQ(form.btnCancel->geometry(), QRect(320, 2, 157, 29));
  // The twin takes the new geometry of its button after FormResize moved it.
  EXPECT_EQ(form.TwinOf(*form.btnCancel)->geometry(), form.btnCancel->geometry());
}

TEST(TfrmBase, ChineseTextResolvesToAnInstalledFontWithItsGlyphs) {
  TfrmSample form;
  // Both fonts are checked because the bar uses its own 14 px font.
  for (QWidget* w : std::initializer_list<QWidget*>{&form, form.pnlbtn}) {
    const QFontInfo info(w->font());
    // "宋体" itself, or one of the fonts the alias names (kept in lower case).
    const QStringList accepted = QStringList{QString("宋体")} + QFont::substitutes("宋体");
    EXPECT_TRUE(accepted.contains(info.family(), Qt::CaseInsensitive))
        << "resolved to " << info.family().toStdString();
    const QFontMetrics metrics(w->font());
    // Every listed character must be covered by the resolved font itself, not only by its family
    // name.
    for (QChar c : QString("宋体免责声明关闭确定驿途石家庄用户名")) {
      EXPECT_TRUE(metrics.inFont(c)) << info.family().toStdString() << " lacks U+" << std::hex
                                     << int(c.unicode());
    }
  }
}

TEST(TfrmBase, InputControlsGetAFlatFrame) {
  TfrmSample form;
  for (QWidget* w : std::initializer_list<QWidget*>{form.txtUser, form.txtPassword, form.cboCity,
                                                    form.cboEdit, form.lstGoods}) {
    // Each input control gets the one-pixel black border through its own style sheet.
    EXPECT_TRUE(w->styleSheet().contains("border: 1px solid black")) << w->metaObject()->className();
  }
  // The editable combo box's inner line edit carries no sheet of its own, and the check box none
  // at all.
  EXPECT_EQ(form.cboEdit->lineEdit()->styleSheet(), QString()) << "the combo box's own edit is part of it";
  EXPECT_EQ(form.chkSave->styleSheet(), QString());
}

// ------------------------------------------------------------------ twins

TEST(TfrmBase, EveryButtonGetsATwinAndIsHidden) {
  TfrmSample form;
  // Each case names a button, the parent its twin must have, and whether the twin starts visible,
  // which follows the button's state before Loaded().
  struct {
    QAbstractButton* Button;
    QWidget* Parent;
    bool TwinVisible;
  } cases[] = {
      {form.btnOK, form.pnlbtn, true},
      {form.btnBack, form.pnlbtn, false},
      {form.btnCancel, form.pnlbtn, true},
      {form.btnCity, &form, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Button->objectName().toStdString());
    TPaintBox* twin = form.TwinOf(*c.Button);
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->objectName(), c.Button->objectName() + "_PB");
    EXPECT_EQ(twin->parentWidget(), c.Parent);
    EXPECT_EQ(twin->Caption, c.Button->text());
    EXPECT_EQ(twin->font(), c.Button->font());
    EXPECT_EQ(twin->geometry(), c.Button->geometry());
    EXPECT_EQ(twin->Tag, 0);
    // The twin's visibility mirrors its button, while the button itself ends up hidden in every
    // case.
    EXPECT_EQ(!twin->isHidden(), c.TwinVisible);
    EXPECT_TRUE(c.Button->isHidden());
  }
  EXPECT_EQ(form.TwinOf(*form.btnOK)->font().pixelSize(), 14) << "bar buttons take the bar's font";
  EXPECT_EQ(form.TwinOf(*form.btnCity)->font().pixelSize(), 12);
  // Five paint boxes: the four twins plus Imagebtnbkg.
  EXPECT_EQ(form.findChildren<TPaintBox*>().size(), 5) << "four twins and the bar background";
}

TEST(TfrmBase, TwinLookupIgnoresLetterCase) {
  TfrmSample form;
  TPaintBox* twin = form.TwinOf(*form.btnOK);
  // Renamed with different letter case; the lookup by name still finds it.
  twin->setObjectName("BTNok_pb");
  EXPECT_EQ(form.TwinOf(*form.btnOK), twin);
}

TEST(TfrmBase, LoadedTwiceOrOnShowMakesTwinsOnce) {
  TfrmSample form(false);
  // Without Loaded() there is no twin until the window is shown.
  EXPECT_EQ(form.TwinOf(*form.btnOK), nullptr);
  form.show();
  ASSERT_NE(form.TwinOf(*form.btnOK), nullptr);
  form.hide();
  // A second show does not add twins; the count stays at five.
  form.show();
  EXPECT_EQ(form.findChildren<TPaintBox*>().size(), 5);
}

TEST(TfrmBase, SyncButtonsCopiesCaptionVisibilityAndEnabledState) {
  TfrmSample form;
  TPaintBox* back = form.TwinOf(*form.btnBack);
  TPaintBox* ok = form.TwinOf(*form.btnOK);
  form.btnBack->show();
  form.btnOK->setText("登录");
  form.btnOK->show();
  form.btnOK->setEnabled(false);
  form.btnCancel->hide();  // hidden already: its twin goes too

  // SyncButtons copies caption, enabled state and visibility to each twin and hides every button
  // again.
  form.SyncButtons();

  EXPECT_FALSE(back->isHidden());
  EXPECT_TRUE(form.btnBack->isHidden());
  EXPECT_EQ(ok->Caption, QString("登录"));
  EXPECT_FALSE(ok->isEnabled());
  EXPECT_FALSE(ok->isHidden());
  EXPECT_TRUE(form.btnOK->isHidden());
  EXPECT_TRUE(form.TwinOf(*form.btnCancel)->isHidden());
}

TEST(TfrmBase, SyncButtonCaptionsLeavesVisibilityAlone) {
  TfrmSample form;
  TPaintBox* back = form.TwinOf(*form.btnBack);
  form.btnBack->show();
  form.btnBack->setText("后退");
  form.btnCity->setEnabled(false);

  // SyncButtonCaptions copies caption and enabled state only; neither the twin's nor the button's
  // visibility changes.
  form.SyncButtonCaptions();

  EXPECT_EQ(back->Caption, QString("后退"));
  EXPECT_TRUE(back->isHidden());
  EXPECT_FALSE(form.btnBack->isHidden()) << "the button itself is not hidden either";
  EXPECT_FALSE(form.TwinOf(*form.btnCity)->isEnabled());
}

TEST(TfrmBase, ButtonWithoutTwinIsSkipped) {
  TfrmSample form;
  // Deleting the twin removes it from the window's children, so TwinOf then returns nullptr and
  // both sync calls must skip this button.
  delete form.TwinOf(*form.btnCancel);
  form.btnCancel->show();
  form.btnCancel->setText("关闭");
  form.SyncButtons();
  form.SyncButtonCaptions();
  EXPECT_FALSE(form.btnCancel->isHidden());
  EXPECT_EQ(form.TwinOf(*form.btnCancel), nullptr);
}

TEST(TfrmBase, TwinPressedWhileHeldAndClicksTheButton) {
  TfrmSample form;
  ShowAndWait(form);
  TPaintBox* twin = form.TwinOf(*form.btnOK);
  const QPoint inside = twin->rect().center();

  // While held the twin's Tag is 1, which selects the pressed face; the click fires only on
  // release.
  QTest::mousePress(twin, Qt::LeftButton, {}, inside);
  EXPECT_EQ(twin->Tag, 1);
  EXPECT_EQ(form.okClicks, 0);
  QTest::mouseRelease(twin, Qt::LeftButton, {}, inside);
  EXPECT_EQ(twin->Tag, 0);
  EXPECT_EQ(form.okClicks, 1);

  // The button's own state does not stop the handler (the twin is what the
  // user sees); a disabled twin takes no input at all.
  form.btnOK->setEnabled(false);
  // The count still rises although btnOK itself is disabled.
  QTest::mouseClick(twin, Qt::LeftButton, {}, inside);
  EXPECT_EQ(form.okClicks, 2);
  // Copies the disabled state onto the twin, after which a click on it no longer counts.
  form.SyncButtonCaptions();
  QTest::mouseClick(twin, Qt::LeftButton, {}, inside);
  EXPECT_EQ(form.okClicks, 2);
}

TEST(TfrmBase, LeavingTheTwinWhilePressedRestoresItWithoutAClick) {
  TfrmSample form;
  ShowAndWait(form);
  TPaintBox* twin = form.TwinOf(*form.btnOK);
  const QPoint outside(twin->width() + 5, twin->height() / 2);

  // Dragged off the box, then released outside.
  QTest::mousePress(twin, Qt::LeftButton, {}, twin->rect().center());
  // Built by hand so that the move carries the held left button in its buttons state.
  QMouseEvent move(QEvent::MouseMove, QPointF(outside), twin->mapToGlobal(QPointF(outside)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(twin, &move);
  EXPECT_EQ(twin->Tag, 0);
  QTest::mouseRelease(twin, Qt::LeftButton, {}, outside);
  EXPECT_EQ(twin->Tag, 0);
  EXPECT_EQ(form.okClicks, 0);

  // A leave event proper.
  QTest::mousePress(twin, Qt::LeftButton, {}, twin->rect().center());
  QEvent leave(QEvent::Leave);
  // A leave event while pressed also clears Tag.
  QCoreApplication::sendEvent(twin, &leave);
  EXPECT_EQ(twin->Tag, 0);
}

// ------------------------------------------------------------ drawing

struct TFaceCase {
  const char* Name;
  // A captureless lambda converts to this function pointer, picking the button from the fresh
  // window each iteration builds.
  QAbstractButton* (*Button)(TfrmSample&);
  QSize Size;
  bool Bar;  // the 29 px images (else the 23 px ones)
};

TEST(TfrmBase, TwinDrawsItsFaceFromTheImagesOfItsPlace) {
  const TFaceCase cases[] = {
      {"bar", [](TfrmSample& f) -> QAbstractButton* { return f.btnOK; }, QSize(120, 29), true},
      {"window", [](TfrmSample& f) -> QAbstractButton* { return f.btnCity; }, QSize(100, 23), false},
  };
  for (const TFaceCase& c : cases) {
    for (int tag : {0, 1}) {
      SCOPED_TRACE(std::string(c.Name) + " tag " + std::to_string(tag));
      // A new window per case and tag, so sizes and tags set by one iteration do not leak into the
      // next.
      TfrmSample form;
      ShowAndWait(form);
      TPaintBox* twin = form.TwinOf(*c.Button(form));
      twin->resize(c.Size);
      twin->Tag = tag;
      const QImage face = RenderTwinWithoutCaption(*twin);
      const TdmImages& d = dmImages();
      const TImageList& left = c.Bar ? d.imgbtnL : d.imgbtnL3;
      const TImageList& middle = c.Bar ? d.imgbtnM : d.imgbtnM3;
      const TImageList& right = c.Bar ? d.imgbtnR : d.imgbtnR3;
      // The chosen size matches the image height (29 px on the bar, 23 px on the window), so rows
      // compare one to one.
      ASSERT_EQ(left.Height(), c.Size.height());
      const int w = c.Size.width();
      for (int y = 0; y < c.Size.height(); ++y) {
        for (int x = 0; x < left.Width(); ++x) {
          // The left image sits at x 0 and the right image flush with the right edge, starting at
          // w - right.Width(); both must match exactly.
          ASSERT_EQ(face.pixel(x, y), left.Image(tag).pixel(x, y)) << "left " << x << "," << y;
          ASSERT_EQ(face.pixel(w - right.Width() + x, y), right.Image(tag).pixel(x, y))
              << "right " << x << "," << y;
        }
        // Every middle column is compared with column 0 of the middle image, with a tolerance of 1
        // for the stretch.
        for (int x = left.Width(); x < w - right.Width(); ++x) {
          ASSERT_LE(ChannelDistance(face.pixel(x, y), middle.Image(tag).pixel(0, y)), 1)
              << "middle " << x << "," << y;
        }
      }
    }
  }
}

TEST(TfrmBase, FaceIsStretchedToTheTwinsHeight) {
  TfrmSample form;
  ShowAndWait(form);
  TPaintBox* twin = form.TwinOf(*form.btnOK);
  // 44 px high against the 29 px images, so the face must be stretched vertically.
  twin->resize(90, 44);
  const QImage face = RenderTwinWithoutCaption(*twin);
  // Column 45 is the middle of the 90 px box, and every row there must be fully opaque.
  for (int y = 0; y < 44; ++y) EXPECT_EQ(qAlpha(face.pixel(45, y)), 255) << y;
  EXPECT_LT(qAlpha(face.pixel(0, 0)), 255) << "rounded corner";
  // The top edge line and the bottom border keep their places.
  EXPECT_LE(ChannelDistance(face.pixel(45, 0), dmImages().imgbtnM.Image(0).pixel(0, 0)), 1);
  // Row 43, the last, matches image row 28, the image's last row, so the bottom border lands at
  // the bottom.
  EXPECT_LE(ChannelDistance(face.pixel(45, 43), dmImages().imgbtnM.Image(0).pixel(0, 28)), 1);
}

TEST(TfrmBase, PressedCaptionMovesOnePixelRightAndDown) {
  TfrmSample form;
  for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{form.btnOK, form.btnCity}) {
    SCOPED_TRACE(button->objectName().toStdString());
    TPaintBox* twin = form.TwinOf(*button);
    twin->Tag = 0;
    // The box of pixels that differ with and without the caption is where the caption's ink lies.
    const QRect up = DifferenceBox(RenderTwin(*twin), RenderTwinWithoutCaption(*twin));
    twin->Tag = 1;
    const QRect down = DifferenceBox(RenderTwin(*twin), RenderTwinWithoutCaption(*twin));
    ASSERT_FALSE(up.isEmpty());
    // Pressed moves the whole ink box by one pixel on each axis.
    EXPECT_EQ(down, up.translated(1, 1));
    // Centred: the caption's ink sits within its measured rectangle.
    const QFontMetrics metrics(twin->font());
    const int tw = metrics.horizontalAdvance(twin->Caption), th = metrics.height();
    // Centred rectangle: for a width of 100 and an advance of 40, x is (100 - 40) / 2 = 30.
    const QRect measured((twin->width() - tw) / 2, (twin->height() - th) / 2, tw, th);
    EXPECT_TRUE(measured.contains(up)) << "ink outside the caption's rectangle";
  }
}

TEST(TfrmBase, PaintBoxPaint2DrawsTheBarLookAnywhere) {
  TfrmSample form;
  TPaintBox box(&form);
  box.resize(60, 29);
  // PaintBoxPaint2 is assigned to a plain box that is no twin, and it draws the bar face there
  // too.
  box.OnPaint = &TfrmBase::PaintBoxPaint2;
  const QImage face = RenderWidget(box, 1, false);
  EXPECT_EQ(face.pixel(1, 14), dmImages().imgbtnL.Image(0).pixel(1, 14));
  // The box's last column, 59, is compared with column 2 of the right image.
  EXPECT_EQ(face.pixel(59, 14), dmImages().imgbtnR.Image(0).pixel(2, 14));
}

TEST(TfrmBase, TwinDrawsCrisplyAt2x) {
  TfrmSample form;
  ShowAndWait(form);
  TPaintBox* twin = form.TwinOf(*form.btnOK);
  twin->resize(100, 29);
  twin->Caption.clear();
  const QImage face = RenderWidget(*twin, 2, false);
  // A 100x29 box at ratio 2 renders to 200x58 pixels.
  ASSERT_EQ(face.size(), QSize(200, 58));
  // The left edge must equal the image's 2x version pixel for pixel, not a scaled 1x image.
  const QImage& left = dmImages().imgbtnL.Image(0, 2);
  for (int y = 0; y < left.height(); ++y) {
    for (int x = 0; x < left.width(); ++x) ASSERT_EQ(face.pixel(x, y), left.pixel(x, y)) << x << "," << y;
  }
}

// ------------------------------------------------------------ dialog

TEST(TfrmDialog, CaptionEndsWithTheApplicationTitleOnce) {
  EXPECT_EQ(ApplicationTitle(), QString::fromUtf8(kApplicationTitle));
  TDialogSample dialog;
  const QString expected = QString("查看信息 - ") + kApplicationTitle;
  EXPECT_EQ(dialog.windowTitle(), expected);
  // Showing and hiding must not append the title a second time.
  dialog.show();
  dialog.hide();
  EXPECT_EQ(dialog.windowTitle(), expected);
  // Every window carries the program's icon, sharp at 1x and 2x (set once
  // the event loop runs).
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.windowIcon().isNull(); }, 2000));
  const QIcon icon = dialog.windowIcon();
  ASSERT_FALSE(icon.isNull());
  // The icon yields a 32 px pixmap at ratio 1 and 64 px of real pixels at ratio 2.
  EXPECT_EQ(icon.pixmap(QSize(32, 32), 1.0).size(), QSize(32, 32));
  EXPECT_EQ(icon.pixmap(QSize(32, 32), 2.0).size(), QSize(64, 64));
}

// ------------------------------------------------------------ info boxes

TEST(TfrmBase, InfoBoxesShowTheTextWithOrWithoutTheTitle) {
  // Each case names a member function pointer and the title its box must carry: none for InfoBox,
  // the application title for TitledInfoBox.
  struct {
    const char* Name;
    void (TfrmBase::*Show)(const std::string&);
    QString Title;
  } cases[] = {
      {"InfoBox", &TfrmBase::InfoBox, QString()},
      {"TitledInfoBox", &TfrmBase::TitledInfoBox, QString::fromUtf8(kApplicationTitle)},
  };
  TfrmSample form;
  form.resize(480, 320);
  ShowAndWait(form);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    bool seen = false;
    // The Show call below blocks in the box's modal loop, so a zero timer runs inside that loop
    // while the box is open; it checks the box and accepts it so the call returns.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // A failed ASSERT only leaves the lambda; seen then stays false and the check after the call
      // fails.
      ASSERT_NE(box, nullptr);
      seen = true;
      EXPECT_EQ(box->text(), QString("发布间隔时间未到，请过一会再发布"));
      EXPECT_EQ(box->windowTitle(), c.Title);
      EXPECT_EQ(box->icon(), QMessageBox::Information);
      EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
      EXPECT_EQ(box->parentWidget(), &form);
      // Only the untitled box is saved as a screenshot.
      if (c.Title.isEmpty()) SaveScreenshot(*box, "infobox");
      box->accept();
    });
    (form.*c.Show)("发布间隔时间未到，请过一会再发布");
    EXPECT_TRUE(seen);
  }
}

TEST(TfrmBase, TheToolkitsOwnButtonsSpeakTheWindowsLanguage) {
  TfrmSample form;  // the first window runs InitForms
  // A box holding five standard buttons, whose texts must come out in the window's language.
  QMessageBox box(
      QMessageBox::Question, QString(), "确定要退出吗?",
      QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel | QMessageBox::Close);
  const struct {
    QMessageBox::StandardButton Button;
    const char* Caption;
  } cases[] = {{QMessageBox::Ok, "确定"},
               {QMessageBox::Yes, "是"},
               {QMessageBox::No, "否"},
               {QMessageBox::Cancel, "取消"},
               {QMessageBox::Close, "关闭"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Caption);
    ASSERT_NE(box.button(c.Button), nullptr);
    EXPECT_EQ(box.button(c.Button)->text(), QString::fromUtf8(c.Caption));
  }
  // Texts of other contexts stay as they are.
  EXPECT_EQ(QCoreApplication::translate("QMessageBox", "Show Details..."), QString("Show Details..."));
}

// ------------------------------------------------ input panel and methods

TEST(TfrmBase, InputPanelCallsAreHarmlessWithoutAnInputMethod) {
  TfrmSample form;
  form.show();
  // Waiting for activation lets the focus set below take effect.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.txtUser->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), form.txtUser);
  // Show, toggle twice and hide: with no input method present the panel stays invisible and focus
  // and text are untouched.
  ShowSIP(true);
  ToggleSIP();
  ToggleSIP();
  ShowSIP(false);
  EXPECT_FALSE(QGuiApplication::inputMethod()->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), form.txtUser);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.txtUser->text(), QString("zhang3"));
}

TEST(TfrmBase, SelectingAnInputMethodSetsTheFocusedFieldsHints) {
  TfrmSample form;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

  form.txtUser->setFocus();
  // SelectIM makes the method current and changes the hints of the focused field.
  SelectIM(KeyboardIM);
  EXPECT_EQ(&CurrentIM(), &KeyboardIM);
  EXPECT_TRUE(form.txtUser->inputMethodHints() & Qt::ImhLatinOnly);
  SelectIM(PreferredIM);
  // PreferredIM clears both Latin hints.
  EXPECT_FALSE(form.txtUser->inputMethodHints() & (Qt::ImhLatinOnly | Qt::ImhPreferLatin));

  // A password field keeps its own hints.
  form.txtPassword->setFocus();
  const Qt::InputMethodHints own = form.txtPassword->inputMethodHints();
  ASSERT_TRUE(own & Qt::ImhHiddenText);
  SelectIM(KeyboardIM);
  // KeyboardIM adds its hints to the password field's own, keeping ImhHiddenText.
  EXPECT_EQ(form.txtPassword->inputMethodHints(), own | KeyboardIM.Hints);
  SelectIM(FallbackIM);
  // FallbackIM removes only the two Latin bits and leaves the field's own hints.
  EXPECT_EQ(form.txtPassword->inputMethodHints(), own & ~(Qt::ImhLatinOnly | Qt::ImhPreferLatin));
  EXPECT_EQ(&CurrentIM(), &FallbackIM);
  EXPECT_NE(QString(PreferredIM.Id), QString(FallbackIM.Id));
}

TEST(TfrmBase, AttachedFieldsSelectTheirMethodOnFocus) {
  TfrmSample form;
  // Focus on txtUser selects KeyboardIM; txtPassword is attached with no method.
  AttachInputPanel(*form.txtUser, &KeyboardIM);
  AttachInputPanel(*form.txtPassword, nullptr);
  ShowAndWait(form);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.lstGoods->setFocus();
  // Starting on a field that is not attached, with PreferredIM, makes the later switch visible.
  SelectIM(PreferredIM);

  form.txtUser->setFocus();
  EXPECT_EQ(&CurrentIM(), &KeyboardIM);
  EXPECT_TRUE(form.txtUser->inputMethodHints() & Qt::ImhLatinOnly);
  form.txtPassword->setFocus();  // selects none: the method stays
  EXPECT_EQ(&CurrentIM(), &KeyboardIM);
  form.lstGoods->setFocus();
  EXPECT_EQ(QApplication::focusWidget(), form.lstGoods);
  // Moving to a field that is not attached leaves the panel invisible.
  EXPECT_FALSE(QGuiApplication::inputMethod()->isVisible());

  // The window going inactive and active again (a message box came and
  // went) does not enter the field anew.
  form.txtUser->setFocus();
  SelectIM(PreferredIM);
  // Focus changes with the active-window reason must not select the field's method again.
  QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QFocusEvent in(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
  QCoreApplication::sendEvent(form.txtUser, &out);
  QCoreApplication::sendEvent(form.txtUser, &in);
  EXPECT_EQ(&CurrentIM(), &PreferredIM);
}

// ------------------------------------------------------------ About

TEST(AboutText, VersionDateCompanyAndTheServerForDiagnosticUsers) {
  TZRFileVerInfo version;
  version.Major = 1;
  version.Minor = 2;
  version.Release = 3;
  version.Build = 9000;  // 2000-05-01 + 9000 days
  version.CompanyName = u"驿途";
  // As the deployment settings hold them: GBK.
  const std::vector<std::string> diag = {"kqe719", "tob20731", "zvprob", Utf8ToGbk("张三")};
  // Expected head: the version as v major.minor.release, the date derived from Build, a blank line
  // and the company name, lines joined by CRLF.
  const std::string head = "v1.2.3\r\n2024-12-21\r\n\r\n驿途";
  struct {
    const char* Name;
    std::string User;
    std::string Address;
    std::string Expected;
  } cases[] = {
      {"plain user", "zhang3", "10.1.2.3", head},
      {"diagnostic user", "tob20731", "10.1.2.3", head + "\r\n\r\n连接地址 10.1.2.3"},
      {"diagnostic user, no server", "zvprob", "", head},
      {"letter case counts", "KQE719", "10.1.2.3", head},
      {"non-ASCII diagnostic user", Utf8ToGbk("张三"), "10.1.2.3", head + "\r\n\r\n连接地址 10.1.2.3"},
      {"non-ASCII user not in the list", Utf8ToGbk("李四"), "10.1.2.3", head},
  };
  for (const auto& c : cases) EXPECT_EQ(AboutText(version, c.User, diag, c.Address), c.Expected) << c.Name;
}

// ------------------------------------------------------------ screenshots

TEST(TfrmBase, SampleWindowRendersForReview) {
  TfrmSample form;
  form.resize(480, 320);
  ShowAndWait(form);
  // As windows do: every button's visibility set, then SyncButtons.
  for (QWidget* b : std::initializer_list<QWidget*>{form.btnOK, form.btnBack, form.btnCancel, form.btnCity})
    b->show();
  form.SyncButtons();
  form.TwinOf(*form.btnCancel)->Tag = 1;  // pressed
  // A selected row, so the saved picture shows the list highlight.
  form.lstGoods->setCurrentRow(1);
  for (qreal ratio : {1.0, 2.0}) {
    // Saved under one name at ratio 1 and the "@2x" name at ratio 2.
    const QString name = ratio == 1 ? "sample_window" : "sample_window@2x";
    EXPECT_FALSE(SaveScreenshot(form, name, ratio).isEmpty());
  }
  const QImage image = RenderWidget(form);
  // (420,50) lies right of every control, which end at x 340, and above the list at y 96, so it
  // shows the bare background.
  EXPECT_EQ(image.pixel(420, 50), Rgb(QColor(5, 64, 115))) << "window background";
  // An empty vector means no layout faults on any of the checked screens.
  EXPECT_EQ(testsupport::CheckLayoutOnHandhelds(form, "sample_window"), std::vector<std::string>{});
}

// The layout check finds what a picture only shows: a caption cut by its
// button, a label cut by a pixel, two controls on top of each other and a
// control beyond the screen's edge. A window without these faults passes.
TEST(LayoutCheck, FindsCutTextOverlapsAndControlsOffTheScreen) {
  // Sizes and positions are fields, so each case changes them before FormResize lays the window
  // out again.
  struct TWindow : TfrmBase {
    QLabel* label;
    QPushButton* button;
    QLineEdit* field;
    QLineEdit* other;
    QSize labelSize{80, 20};
    QSize buttonSize{120, kBarHeight};
    int otherTop = 40;
    int fieldLeft = 100;
    TWindow() {
      label = new QLabel("用户名:", this);
      field = new QLineEdit(this);
      other = new QLineEdit(this);
      // Its twin, btnNet_PB, is the widget the cut-caption message names.
      button = new QPushButton("网络检测", pnlbtn);
      button->setObjectName("btnNet");
      Loaded();
    }
    void FormResize() override {
      label->setGeometry(QRect(QPoint(10, 10), labelSize));
      field->setGeometry(fieldLeft, 10, 200, 22);
      other->setGeometry(100, otherTop, 200, 22);
      button->setGeometry(QRect(QPoint(0, 0), buttonSize));
    }
  };
  const QRect screen(0, 0, 480, 640);
  // Builds a fresh window per case, applies the change, lays it out and joins all faults into one
  // string, one per line.
  auto faultsWith = [&](const std::function<void(TWindow&)>& change) {
    TWindow window;
    window.setGeometry(screen);
    window.show();
    change(window);
    // Setting the same geometry would not change the size, so a one pixel shorter height comes
    // first and the second call then restores it.
    window.setGeometry(screen.adjusted(0, 0, 0, -1));  // lays it out again
    window.setGeometry(screen);
    std::string all;
    for (const std::string& f : testsupport::LayoutFaults(window, screen)) all += f + "\n";
    return all;
  };
  EXPECT_EQ(faultsWith([](TWindow&) {}), "") << "a sound window";
  // 30 px is too narrow for the caption, and the fault is reported on the twin, not the hidden
  // button.
  const std::string cutCaption = faultsWith([](TWindow& w) { w.buttonSize = {30, kBarHeight}; });
  EXPECT_NE(cutCaption.find("TPaintBox btnNet_PB \"网络检测\": the text needs"), std::string::npos) << cutCaption;
  const std::string cutLabel = faultsWith([](TWindow& w) {
    // One pixel less than the text's advance is enough to be reported.
    w.labelSize = {QFontMetrics(w.label->font()).horizontalAdvance(w.label->text()) - 1, 20};
  });
  EXPECT_NE(cutLabel.find("QLabel \"用户名:\": the text needs"), std::string::npos) << cutLabel;
  const std::string lowLabel = faultsWith([](TWindow& w) { w.labelSize = {80, 8}; });
  EXPECT_NE(lowLabel.find("in height"), std::string::npos) << lowLabel;
  // Rows 10 to 32 and 20 to 42 overlap at the same x.
  const std::string overlap = faultsWith([](TWindow& w) { w.otherTop = 20; });
  EXPECT_NE(overlap.find("QLineEdit (100,10 200x22) overlaps QLineEdit (100,20 200x22)"), std::string::npos)
      << overlap;
  // 400 + 200 = 600 runs past the 480 px screen.
  const std::string off = faultsWith([](TWindow& w) { w.fieldLeft = 400; });
  EXPECT_NE(off.find("QLineEdit (400,10 200x22) lies outside TfrmBase (0,0 480x640)"), std::string::npos) << off;
  // Stacked by design: the overlap is allowed.
  const std::string stacked = faultsWith([](TWindow& w) {
    w.otherTop = 20;
    // The layoutStacked property on one of the two widgets exempts the pair from the overlap
    // check.
    w.field->setProperty("layoutStacked", true);
  });
  EXPECT_EQ(stacked.find("overlaps"), std::string::npos) << stacked;
}

}  // namespace
