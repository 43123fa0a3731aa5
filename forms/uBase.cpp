#include "forms/uBase.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QTimer>
#include <QInputMethod>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QToolButton>
#include <QTranslator>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "forms/uImages.h"
#include "forms/uTouch.h"
#include "zrbase/ZRFVI.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// Installed Chinese fonts that stand in for "宋体", best first.
const char* const kFontAlternatives[] = {
    "SimSun",           "NSimSun",           "WenQuanYi Micro Hei", "WenQuanYi Zen Hei",
    "Noto Sans CJK SC", "Noto Serif CJK SC", "AR PL UMing CN",      "Droid Sans Fallback"};

void InstallFontAlias() {
  if (QFontDatabase::families().contains(QString::fromUtf8(kFormFontFamily))) return;
  QStringList alternatives;
  for (const char* family : kFontAlternatives) alternatives << QString::fromLatin1(family);
  QFont::insertSubstitutions(QString::fromUtf8(kFormFontFamily), alternatives);
}

QFont FontOfPixels(int pixels) {
  QFont font(QString::fromUtf8(kFormFontFamily));
  font.setPixelSize(pixels);
  return font;
}

// Input controls that get the flat frame: the toolkit's edits, combo boxes,
// list boxes and memos. A line edit inside a combo or spin box is part of
// that control.
bool IsInputControl(const QWidget& w) {
  if (qobject_cast<const QLineEdit*>(&w)) {
    const QWidget* parent = w.parentWidget();
    return !(qobject_cast<const QComboBox*>(parent) || qobject_cast<const QAbstractSpinBox*>(parent));
  }
  return qobject_cast<const QComboBox*>(&w) || qobject_cast<const QListView*>(&w) ||
         qobject_cast<const QPlainTextEdit*>(&w) || qobject_cast<const QTextEdit*>(&w);
}

// A plain one-pixel frame in place of the style's sunken panel. The rule
// names the control's own class so that its scroll bars keep their look.
void ApplyFlatFrame(QWidget& w) {
  w.setStyleSheet(QStringLiteral("%1 { border: 1px solid black; }").arg(w.metaObject()->className()));
}

void ShowInfo(QWidget* owner, const QString& title, const std::string& text) {
  QMessageBox box(QMessageBox::Information, title, QString::fromStdString(text), QMessageBox::Ok, owner);
  box.exec();
}

const TInputMethod* currentIM = &PreferredIM;

QRect formArea;  // empty: the screen's work area

}  // namespace

// ------------------------------------------------------------ the common look

// The captions of the toolkit's own buttons (message boxes, questions) in
// the windows' language, without Qt's translation files.
class TButtonCaptions : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char*, int) const override {
    if (!context || !sourceText || std::strcmp(context, "QPlatformTheme") != 0) return {};
    static const struct {
      const char* From;
      const char* To;
    } kCaptions[] = {{"OK", "确定"},     {"&OK", "确定"},   {"&Yes", "是"},    {"&No", "否"},
                     {"Cancel", "取消"}, {"Close", "关闭"}, {"&Close", "关闭"}};
    for (const auto& c : kCaptions)
      if (std::strcmp(sourceText, c.From) == 0) return QString::fromUtf8(c.To);
    return {};
  }
};

namespace {

// The program's icon, 32 px and 64 px, for a task bar or switcher: read
// once the first window has been painted, so reading it does not delay
// what the person waits for.
class TIconAfterFirstPaint : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !posted_) {
      posted_ = true;
      QTimer::singleShot(0, this, [this] {
        QIcon icon(":/images/wmqpt.png");
        icon.addFile(":/images/wmqpt@2x.png");
        QGuiApplication::setWindowIcon(icon);
        qApp->removeEventFilter(this);
        deleteLater();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool posted_ = false;
};

void SetIconAfterTheFirstPaint() {
  qApp->installEventFilter(new TIconAfterFirstPaint(qApp));
}

}  // namespace

void InitForms() {
  static bool done = false;
  if (done) return;
  done = true;
  QGuiApplication::setApplicationDisplayName(QString::fromUtf8(kApplicationTitle));
  SetIconAfterTheFirstPaint();
  InstallFontAlias();
  QCoreApplication::installTranslator(new TButtonCaptions(qApp));
  InstallTouchTaps();
}

void PrepareDisplay() {
  // Qt draws a title bar of its own on each window under a compositor that
  // leaves decorations to its clients (weston does); the windows here are
  // borderless and the message boxes, as on the handheld, show none either.
  if (!qEnvironmentVariableIsSet("QT_WAYLAND_DISABLE_WINDOWDECORATION"))
    qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
}

bool CompositorPlacesWindows() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

QString ApplicationTitle() {
  return QGuiApplication::applicationDisplayName();
}

void SetFormArea(const QRect& area) {
  formArea = area;
}

// ------------------------------------------------------------- paint box

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent) {}

void TPaintBox::paintEvent(QPaintEvent*) {
  if (!OnPaint) return;
  QPainter painter(this);
  OnPaint(*this, painter);
}

void TPaintBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  clicking_ = true;
  left_ = false;
  if (OnMouseDown) OnMouseDown(*this);
}

void TPaintBox::mouseMoveEvent(QMouseEvent* event) {
  // While a button is held the toolkit delivers no leave event; the pointer
  // leaving the box counts as one.
  if (clicking_ && !left_ && !rect().contains(event->position().toPoint())) {
    left_ = true;
    if (OnMouseLeave) OnMouseLeave(*this);
  }
}

void TPaintBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const bool click = clicking_ && rect().contains(event->position().toPoint());
  clicking_ = false;
  if (OnMouseUp) OnMouseUp(*this);
  if (click && OnClick) {
    auto onClick = OnClick;  // the handler may free the box
    onClick();
  }
}

void TPaintBox::leaveEvent(QEvent*) {
  if (OnMouseLeave) OnMouseLeave(*this);
}

// ------------------------------------------------------------- base form

TfrmBase::TfrmBase(QWidget* parent) : QDialog(parent) {
  InitForms();
  setWindowFlag(Qt::FramelessWindowHint);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kFormColor);
  palette.setColor(QPalette::WindowText, kFormTextColor);
  setPalette(palette);
  setAutoFillBackground(true);
  setFont(FontOfPixels(kFormFontPixels));

  pnlbtn = new QWidget(this);
  pnlbtn->setObjectName("pnlbtn");
  QFont barFont;
  barFont.setPixelSize(kBarFontPixels);  // the family stays the window's
  pnlbtn->setFont(barFont);
  Imagebtnbkg = new TPaintBox(pnlbtn);
  Imagebtnbkg->setObjectName("Imagebtnbkg");
  Imagebtnbkg->setAttribute(Qt::WA_TransparentForMouseEvents);
  Imagebtnbkg->OnPaint = [](TPaintBox& box, QPainter& painter) {
    dmImages().imgbtnbkg.StretchDraw(painter, box.rect(), 0);
  };
  AlignControls();
}

TfrmBase::~TfrmBase() = default;

void TfrmBase::Loaded() {
  if (loaded_) return;
  loaded_ = true;
  CreateForm();
}

void TfrmBase::CreateForm() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (CompositorPlacesWindows()) {
    // A client cannot place its windows here, and the screen's work area
    // (what the shell's bars leave) is known to the compositor only: the
    // window asks to be maximised and takes the size it is given; the size
    // set here is its size until then. A form area keeps its size and the
    // compositor places it.
    if (!formArea.isEmpty()) {
      resize(formArea.size());
    } else {
      if (screen) resize(screen->availableGeometry().size());
      setWindowState(windowState() | Qt::WindowMaximized);
    }
  } else if (!formArea.isEmpty()) {
    setGeometry(formArea);
  } else if (screen) {
    setGeometry(screen->availableGeometry());
  }
  AlignControls();
  for (QAbstractButton* button : FormButtons()) {
    if (!TwinOf(*button)) CreateTwin(*button);
  }
  for (QWidget* w : findChildren<QWidget*>()) {
    if (w->window() == this && IsInputControl(*w)) ApplyFlatFrame(*w);
  }
}

void TfrmBase::setVisible(bool visible) {
  if (visible) Loaded();
  QDialog::setVisible(visible);
}

std::vector<QAbstractButton*> TfrmBase::FormButtons() const {
  std::vector<QAbstractButton*> buttons;
  for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
    // Buttons of child windows belong to those; unnamed buttons are parts
    // of other controls (a line edit's clear button, for instance).
    if (b->window() != this || b->objectName().isEmpty() || b->objectName().startsWith("qt_")) continue;
    if (qobject_cast<QPushButton*>(b) || qobject_cast<QToolButton*>(b)) buttons.push_back(b);
  }
  return buttons;
}

void TfrmBase::CreateTwin(QAbstractButton& button) {
  auto* twin = new TPaintBox(button.parentWidget());
  twin->Caption = button.text();
  twin->setObjectName(button.objectName() + kTwinSuffix);
  // The twin's click is the button's click handler, whatever the button's
  // own state: the handlers are what the window connected to clicked().
  QPointer<QAbstractButton> target(&button);
  twin->OnClick = [target] {
    if (target) emit target->clicked(target->isChecked());
  };
  twin->setFont(button.font());
  twin->OnMouseDown = &TfrmBase::PaintBoxMouseDown;
  twin->OnMouseUp = &TfrmBase::PaintBoxMouseUp;
  twin->OnMouseLeave = &TfrmBase::PaintBoxMouseLeave;
  twin->OnPaint = [this](TPaintBox& box, QPainter& painter) { PaintBoxPaint(box, painter); };
  twin->setGeometry(button.geometry());
  twin->setVisible(!button.isHidden());
  button.hide();
}

TPaintBox* TfrmBase::TwinOf(const QAbstractButton& button) const {
  const QString name = button.objectName() + kTwinSuffix;
  for (TPaintBox* box : findChildren<TPaintBox*>()) {
    if (box->objectName().compare(name, Qt::CaseInsensitive) == 0 && box->window() == this) return box;
  }
  return nullptr;
}

void TfrmBase::AlignControls() {
  pnlbtn->setGeometry(0, height() - kBarHeight, width(), kBarHeight);
  Imagebtnbkg->setGeometry(pnlbtn->rect());
  Imagebtnbkg->lower();
  FormResize();
  if (!loaded_) return;
  for (QAbstractButton* button : FormButtons()) {
    if (TPaintBox* twin = TwinOf(*button)) twin->setGeometry(button->geometry());
  }
}

void TfrmBase::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  AlignControls();
}

void TfrmBase::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) ShowSIP(false);
}

void TfrmBase::BringToFront() {
  raise();
  activateWindow();
}

void TfrmBase::SyncButtonsWith(bool visibility) {
  for (QAbstractButton* button : FormButtons()) {
    TPaintBox* twin = TwinOf(*button);
    if (!twin) continue;
    twin->Caption = button->text();
    twin->setEnabled(button->isEnabledTo(button->parentWidget()));
    if (visibility) {
      twin->setVisible(!button->isHidden());
      button->hide();
    }
    twin->update();
  }
}

void TfrmBase::SyncButtons() {
  SyncButtonsWith(true);
}

void TfrmBase::SyncButtonCaptions() {
  SyncButtonsWith(false);
}

void TfrmBase::InfoBox(const std::string& text) {
  ShowInfo(this, QString(), text);
}

void TfrmBase::TitledInfoBox(const std::string& text) {
  ShowInfo(this, ApplicationTitle(), text);
}

void TfrmBase::PaintBoxPaint(TPaintBox& box, QPainter& painter) const {
  const TdmImages& images = dmImages();
  if (box.parentWidget() == pnlbtn) {
    DrawButtonFace(box, painter, images.imgbtnL, images.imgbtnM, images.imgbtnR);
  } else {
    DrawButtonFace(box, painter, images.imgbtnL3, images.imgbtnM3, images.imgbtnR3);
  }
}

void TfrmBase::PaintBoxPaint2(TPaintBox& box, QPainter& painter) {
  const TdmImages& images = dmImages();
  DrawButtonFace(box, painter, images.imgbtnL, images.imgbtnM, images.imgbtnR);
}

void TfrmBase::PaintBoxMouseDown(TPaintBox& box) {
  box.Tag = 1;
  box.update();
}

void TfrmBase::PaintBoxMouseUp(TPaintBox& box) {
  box.Tag = 0;
  box.update();
}

void TfrmBase::PaintBoxMouseLeave(TPaintBox& box) {
  box.Tag = 0;
  box.update();
}

void FitLabelFont(QLabel& label, int pixels, int minPixels) {
  QFont font = label.font();
  const int room = label.contentsRect().width() - 2 * label.margin();
  int size = pixels;
  for (; size > minPixels; --size) {
    font.setPixelSize(size);
    // Hinted or not, as a screen of another density may draw it.
    const int width = std::max(QFontMetrics(font).horizontalAdvance(label.text()),
                               static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(label.text()))));
    if (width <= room) break;
  }
  font.setPixelSize(size);
  label.setFont(font);
}

void DrawButtonFace(TPaintBox& box, QPainter& painter, const TImageList& left, const TImageList& middle,
                    const TImageList& right) {
  // The edges at their own widths, the middle stretched between them, all
  // three stretched to the box's height.
  const int w = box.width();
  const int h = box.height();
  const int index = box.Tag;
  left.StretchDraw(painter, QRect(0, 0, left.Width(), h), index);
  middle.StretchDraw(painter, QRect(left.Width(), 0, w - left.Width() - right.Width(), h), index);
  right.StretchDraw(painter, QRect(w - right.Width(), 0, right.Width(), h), index);

  // The caption's own rectangle, centred, moved by the pressed state.
  painter.setFont(box.font());
  const QFontMetrics metrics = painter.fontMetrics();
  const int textWidth = metrics.horizontalAdvance(box.Caption);
  const int textHeight = metrics.height();
  QRect text((w - textWidth) / 2, (h - textHeight) / 2, textWidth, textHeight);
  text.translate(index, index);
  painter.save();
  painter.setPen(box.palette().color(QPalette::WindowText));
  painter.setClipRect(text);
  painter.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, box.Caption);
  painter.restore();
}

// ------------------------------------------------- soft input panel

void ShowSIP(bool show) {
  QInputMethod* im = QGuiApplication::inputMethod();
  if (show) {
    im->show();
  } else {
    im->hide();
  }
}

void ToggleSIP() {
  QInputMethod* im = QGuiApplication::inputMethod();
  if (im->isVisible()) {
    im->hide();
  } else {
    im->show();
  }
}

const TInputMethod KeyboardIM{"{42429667-AE04-11D0-A4F8-00AA00A749B9}",
                              Qt::ImhPreferLatin | Qt::ImhLatinOnly};
const TInputMethod PreferredIM{"{35716243-AE04-11D0-A4F8-00AA00A749B9}", Qt::ImhNone};
const TInputMethod FallbackIM{"{4A5AF224-05B8-41BC-8ED3-0DF0432A326B}", Qt::ImhNone};

void SelectIM(const TInputMethod& im) {
  currentIM = &im;
  QWidget* field = QApplication::focusWidget();
  if (!field) return;
  constexpr Qt::InputMethodHints kLanguageHints = Qt::ImhPreferLatin | Qt::ImhLatinOnly;
  field->setInputMethodHints((field->inputMethodHints() & ~kLanguageHints) | im.Hints);
  QGuiApplication::inputMethod()->update(Qt::ImHints);
}

const TInputMethod& CurrentIM() {
  return *currentIM;
}

namespace {

// The enter and exit handlers of one field; a child of the field.
class TInputPanelHandlers : public QObject {
 public:
  TInputPanelHandlers(QWidget& field, const TInputMethod* im) : QObject(&field), im_(im) {}

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::FocusIn && event->type() != QEvent::FocusOut) return false;
    // The window losing and regaining the activation neither leaves nor
    // enters the field (the window's deactivation hides the panel itself);
    // the first focus of a newly active window does enter it.
    const bool windowChange = static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason;
    if (event->type() == QEvent::FocusIn) {
      if (windowChange && entered_) return false;
      entered_ = true;
      if (im_) SelectIM(*im_);
      ShowSIP(true);
    } else if (!windowChange) {
      entered_ = false;
      ShowSIP(false);
    }
    return false;
  }

 private:
  const TInputMethod* im_;
  bool entered_ = false;
};

}  // namespace

void AttachInputPanel(QWidget& field, const TInputMethod* im, Qt::InputMethodHints content) {
  field.setInputMethodHints(field.inputMethodHints() | content);
  field.installEventFilter(new TInputPanelHandlers(field, im));
}

// ------------------------------------------------------------- About

std::string AboutText(const TZRFileVerInfo& version, const std::string& username,
                      const std::vector<std::string>& diagUsers, const std::string& serverAddress) {
  const TZRDate date = version.BuildDateYMD();
  char head[96];
  std::snprintf(head, sizeof head, "v%d.%d.%d\r\n%04d-%02d-%02d\r\n\r\n", version.Major, version.Minor,
                version.Release, date.Year, date.Month, date.Day);
  std::string text = head + Utf16ToUtf8(version.CompanyName);
  // Both names are GBK, as the deployment settings and the settings file hold them.
  if (!serverAddress.empty() && std::find(diagUsers.begin(), diagUsers.end(), username) != diagUsers.end()) {
    text += "\r\n\r\n连接地址 " + serverAddress;
  }
  return text;
}
