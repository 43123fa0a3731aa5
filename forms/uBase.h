// The base of every window: the full-screen, borderless look for a small
// touch screen (dark window, light text, the font "宋体"), the painted button
// bar at the bottom, painted twins of the push and tool buttons, flat
// one-pixel frames on input controls, and the shared helpers (bring to the
// front, information boxes, the soft input panel and the input-method choice,
// the About text).
//
// Layout is in device-independent pixels: a window laid out for the 480-pixel
// base stays the same size on a high-density screen, where Qt draws it with
// more device pixels (the button images come at 2x for that).
//
// Everything here runs on the GUI thread, after the QApplication exists.
#pragma once

#include <QColor>
#include <QDialog>
#include <QRect>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QPainter;
class TImageList;
class TZRFileVerInfo;

// ------------------------------------------------------------ the common look

inline const QColor kFormColor{5, 64, 115};         // window background
inline const QColor kFormTextColor{240, 255, 240};  // text on the window
// The windows' font; InitForms makes it resolve to an installed Chinese
// font when the family itself is absent, so texts never render as boxes.
inline constexpr const char* kFormFontFamily = "宋体";
inline constexpr int kFormFontPixels = 12;
inline constexpr int kBarHeight = 32;      // the bottom bar pnlbtn
inline constexpr int kBarFontPixels = 14;  // the bar's own font
// A painted twin is named after its button plus this suffix; the lookup
// ignores letter case.
inline constexpr const char* kTwinSuffix = "_PB";
// The application title (dialog captions end with " - " and the title).
inline constexpr const char* kApplicationTitle = "驿途全配通";

// Once, before the first window (TfrmBase's constructor calls it too; later
// calls do nothing): the application title as the application's display
// name, the program's icon as every window's icon, the alias that lets
// "宋体" resolve to an installed Chinese font, the toolkit's own button
// captions in Chinese (确定, 是, 否, 取消, 关闭), and taps on a touch screen
// as clicks on every window (forms/uTouch.h).
void InitForms();

// Before the QApplication exists: the environment that Qt's platform
// plugins read at start (no title bars of Qt's own under a Wayland
// compositor); a variable the user set is kept.
void PrepareDisplay();

// Whether the platform leaves the windows' places and sizes to the
// compositor (Wayland): windows then ask to be maximised instead of setting
// their geometry, and cannot raise themselves without the compositor's leave.
bool CompositorPlacesWindows();

// The application title: the application's display name.
QString ApplicationTitle();

// The area every window takes from now on in place of the screen's work
// area (a handheld-sized window on a desktop); an empty rectangle gives
// the screen's work area back.
void SetFormArea(const QRect& area);

// ------------------------------------------------------------- paint box

// A plain box that its owner paints (the toolkit's paint box): the painted
// twins of the buttons, and boxes windows draw themselves. Tag is free for
// the owner; twins keep their pressed state in it (0 up, 1 down).
//
// Mouse: a left press calls OnMouseDown; a release calls OnMouseUp and then,
// when the press began on the box and the release is inside it, OnClick;
// leaving the box (also while pressed) calls OnMouseLeave. OnClick runs last
// and may free the box.
class TPaintBox : public QWidget {
  Q_OBJECT

 public:
  explicit TPaintBox(QWidget* parent);

  int Tag = 0;
  QString Caption;

  std::function<void(TPaintBox&, QPainter&)> OnPaint;
  std::function<void(TPaintBox&)> OnMouseDown;
  std::function<void(TPaintBox&)> OnMouseUp;
  std::function<void(TPaintBox&)> OnMouseLeave;
  std::function<void()> OnClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool clicking_ = false;  // a left press began on the box
  bool left_ = false;      // the pointer left the box since that press
};

// ------------------------------------------------------------- base form

// A window of the application. Windows derive from it (most through
// TfrmDialog), create their controls in their constructor and then call
// Loaded(), which runs the base construction:
//   1. the window takes the screen's work area (the desktop minus its bars);
//      under a compositor that places windows itself (Wayland) it asks to be
//      maximised instead and takes the size it is given;
//   2. every QPushButton and QToolButton of the window (with a name) gets a
//      painted twin (a TPaintBox named button name + "_PB", same parent,
//      caption, font and bounds, the button's visibility, clicks going to
//      the button's clicked handlers, pressed look while held) and is hidden;
//   3. line edits, combo boxes, list views and text edits get a flat
//      one-pixel frame.
// A window shown before Loaded() runs it on the way. Code keeps talking to
// the hidden buttons (caption, visibility, enabled state) and copies those to
// the twins with SyncButtons / SyncButtonCaptions.
//
// The bottom bar pnlbtn spans the width at the bottom (32 px); windows place
// their own controls in FormResize, which runs after every size change. Each
// button's bounds are copied to its twin after FormResize, so a window moves
// the buttons, not the twins.
//
// Deactivating a window hides the soft input panel. A control that lies over
// a sibling by design carries the dynamic property "layoutStacked" = true
// (the tests' layout check takes every other overlap for a fault).
class TfrmBase : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmBase(QWidget* parent = nullptr);
  ~TfrmBase() override;

  // The bottom bar (its own font of 14 px) and its background image, which
  // fills it and takes no mouse input. Owned by the window.
  QWidget* pnlbtn;
  TPaintBox* Imagebtnbkg;

  // Makes the window the foreground window (after a modal child closed).
  void BringToFront();
  // For every button with a twin: caption, visibility and enabled state to
  // the twin, then hide the button. A button without a twin is skipped.
  void SyncButtons();
  // The same with caption and enabled state only (visibility untouched).
  void SyncButtonCaptions();
  // A modal information box owned by the window: Text (UTF-8), an empty
  // title, the information icon and an OK button. Returns when it closed.
  void InfoBox(const std::string& text);
  // The same with the application title as the box's title.
  void TitledInfoBox(const std::string& text);

  // The twin of Button (a TPaintBox of this window named its name + "_pb",
  // any letter case); null when there is none.
  TPaintBox* TwinOf(const QAbstractButton& button) const;

  // Paint handler of the twins: the bottom-bar images (imgbtnL/M/R) when the
  // box sits on pnlbtn, else imgbtnL3/M3/R3; image index = Tag; the caption
  // centred in the box's font, Tag pixels further right and lower.
  void PaintBoxPaint(TPaintBox& box, QPainter& painter) const;
  // The same with the bottom-bar images wherever the box is.
  static void PaintBoxPaint2(TPaintBox& box, QPainter& painter);
  // Pressed state: down sets Tag 1, up and leave set Tag 0; each repaints.
  static void PaintBoxMouseDown(TPaintBox& box);
  static void PaintBoxMouseUp(TPaintBox& box);
  static void PaintBoxMouseLeave(TPaintBox& box);

  void setVisible(bool visible) override;

 protected:
  // Runs the base construction once (the window's constructor calls it last).
  void Loaded();
  // The construction steps; TfrmDialog adds its caption after them.
  virtual void CreateForm();
  // Places the window's own controls after a size change (pnlbtn is placed).
  virtual void FormResize() {}

  // The windows' layouts are given for a window kBaseWidth pixels wide (and
  // kept as given on a wider one). On a narrower window (a phone's screen is
  // 360 layout pixels wide) a place keeps its distance from the right edge
  // (RightX), from the centre (CentreX) or its share of the width (ScaledX);
  // Narrowing is how much narrower the window is (0 or less).
  static constexpr int kBaseWidth = 480;
  int Narrowing() const { return std::min(0, width() - kBaseWidth); }
  int RightX(int x) const { return x + Narrowing(); }
  int CentreX(int x) const { return x + Narrowing() / 2; }
  int ScaledX(int x) const { return x * (kBaseWidth + Narrowing()) / kBaseWidth; }

  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The window's push and tool buttons that can have twins.
  std::vector<QAbstractButton*> FormButtons() const;
  void CreateTwin(QAbstractButton& button);
  void AlignControls();
  void SyncButtonsWith(bool visibility);

  bool loaded_ = false;
};

// The widest text Label shows at its font size, or else the largest font of
// at least MinPixels that fits its width (a value of the service's data,
// such as a long web address, in a field of the layout's width); the text
// is never cut while a size that fits exists. Call after the label's text
// or width changed.
void FitLabelFont(QLabel& label, int pixels, int minPixels = 9);

// Draws a button face from three image lists (left edge, stretched middle,
// right edge, image Index) into the box, then the caption centred and moved
// Index pixels right and down, clipped to its own rectangle.
void DrawButtonFace(TPaintBox& box, QPainter& painter, const TImageList& left, const TImageList& middle,
                    const TImageList& right);

// ------------------------------------------------- soft input panel

// ShowSIP(true) shows the input panel of the platform's input method,
// ShowSIP(false) hides it; ToggleSIP shows it when hidden and hides it when
// shown. The panel places itself (there is no call to move it). Without an
// input method nothing happens.
void ShowSIP(bool show);
void ToggleSIP();

// An input method of the panel: the identifier the handheld's panel knows it
// by, and the input-method hints that select it for a text field here.
struct TInputMethod {
  const char* Id;
  Qt::InputMethodHints Hints;
};

// Digits and Latin text (user names, passwords, numbers, identity numbers).
extern const TInputMethod KeyboardIM;
// Chinese text (keywords, extra information, names). On the handheld this
// was the first of two Chinese methods that is installed; here either is
// the field's Chinese input, so the choice is fixed.
extern const TInputMethod PreferredIM;
// The other Chinese method (restored when leaving some number fields).
extern const TInputMethod FallbackIM;

// Makes IM the current input method and gives its hints to the focused
// widget, keeping that widget's other hints (those of a password field, for
// instance). Text fields select a method in their enter handlers; a field
// that selects none keeps its hints. No focused widget: only the current
// method changes.
void SelectIM(const TInputMethod& im);
// The method selected last (PreferredIM before any selection).
const TInputMethod& CurrentIM();

// The usual enter and exit handlers of a text field: getting the focus
// selects IM (null: the current method stays) and shows the panel; losing
// it hides the panel. The window going inactive and active again with the
// focus on the field is neither (deactivating a window hides the panel).
// The handlers live as long as the field. Content: what the field takes,
// as input-method hints the field keeps whatever method is selected (the
// panel shows its digit or number layout for Qt::ImhDigitsOnly,
// Qt::ImhFormattedNumbersOnly, Qt::ImhPreferNumbers; capitals first for
// Qt::ImhPreferUppercase).
void AttachInputPanel(QWidget& field, const TInputMethod* im, Qt::InputMethodHints content = Qt::ImhNone);

// The content hints of the fields that take numbers.
inline constexpr Qt::InputMethodHints kCountHints = Qt::ImhDigitsOnly | Qt::ImhPreferNumbers;
inline constexpr Qt::InputMethodHints kDecimalHints = Qt::ImhFormattedNumbersOnly | Qt::ImhPreferNumbers;
// Numbers with a letter or two (identity numbers end in X, plates and
// licence numbers mix them): digits first, capitals.
inline constexpr Qt::InputMethodHints kCodeHints = Qt::ImhPreferNumbers | Qt::ImhPreferUppercase;

// ------------------------------------------------------------- About

// The About command's text (UTF-8): "v" Major.Minor.Release, CR LF, the
// build date as yyyy-mm-dd, CR LF, CR LF, the publisher's company name from
// the version record. When Username is one of DiagUsers (both GBK) and
// ServerAddress is not empty: CR LF, CR LF, "连接地址 " and the address.
std::string AboutText(const TZRFileVerInfo& version, const std::string& username,
                      const std::vector<std::string>& diagUsers, const std::string& serverAddress);
