// The layout check every window test runs: the window laid out on each of
// the handhelds' screens (480x640 layout pixels at scale 1, and the phones'
// 720x1440 and 1080x2160 pixels at scale 2 and 3, 360x720 layout pixels)
// and checked, not only photographed:
//   - each label's, button's and painted button's text fits its widget
//     (font metrics against the widget's rectangle; texts are never elided
//     here, so a text that does not fit is cut);
//   - no two visible sibling controls overlap, unless the design stacks them
//     (a background that takes no input, or a widget whose property
//     "layoutStacked" is true);
//   - no control lies outside its parent, and so nothing lies outside the
//     screen.
// The pictures go to the screenshot folder as NAME-WxH.png at the screen's
// scale (device pixels).
//
// GUI thread; header-only so that every window test can use it.
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>
#include <cmath>
#include <string>
#include <vector>

#include "forms/uBase.h"
#include "tests/support/QtScreenshot.h"

namespace testsupport {

struct THandheldScreen {
  const char* Name;  // in device pixels
  QSize Size;        // in layout pixels
  int Scale;         // device pixels to a layout pixel
};

// The handhelds' screens.
inline const THandheldScreen kHandheldScreens[] = {
    {"480x640", {480, 640}, 1},
    {"720x1440", {360, 720}, 2},
    {"1080x2160", {360, 720}, 3},
};

namespace layoutcheck {

inline std::string Name(const QWidget& w) {
  std::string name = w.metaObject()->className();
  if (!w.objectName().isEmpty()) name += " " + w.objectName().toStdString();
  return name;
}

inline std::string Rect(const QRect& r) {
  return "(" + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height()) + ")";
}

// The widths a text takes in Font, whole pixels, hinted or not (a screen of
// another density may draw it either way): the larger.
inline int TextWidth(const QFont& font, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split('\n')) {
    const int hinted = QFontMetrics(font).horizontalAdvance(line);
    const int exact = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(line)));
    widest = std::max({widest, hinted, exact});
  }
  return widest;
}

inline int TextHeight(const QFont& font, const QString& text) {
  return QFontMetrics(font).height() * static_cast<int>(text.count('\n') + 1);
}

// The widgets whose children are the window's controls (and not the parts
// of one control, as a combo box's or a scroll area's are).
inline bool IsContainer(const QWidget& w) {
  const char* cls = w.metaObject()->className();
  return w.isWindow() || qstrcmp(cls, "QWidget") == 0 || qstrcmp(cls, "QFrame") == 0 ||
         qobject_cast<const QGroupBox*>(&w) != nullptr;
}

inline bool Stacked(const QWidget& w) {
  return w.testAttribute(Qt::WA_TransparentForMouseEvents) || w.property("layoutStacked").toBool();
}

inline void CheckText(const QWidget& w, std::vector<std::string>& faults) {
  auto cut = [&](const QString& text, int need, int have, const char* what) {
    faults.push_back(Name(w) + " \"" + text.toStdString() + "\": the text needs " + std::to_string(need) + " px " +
                     what + ", the widget gives " + std::to_string(have));
  };
  if (const auto* label = qobject_cast<const QLabel*>(&w)) {
    const QString text = label->text();
    if (text.trimmed().isEmpty() || !label->pixmap().isNull()) return;
    const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                      -label->margin());
    if (label->wordWrap() || Qt::mightBeRichText(text)) {
      const int need = label->heightForWidth(label->width());
      if (need > label->height()) cut(text, need, label->height(), "in height");
      if (!label->wordWrap()) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(text);
        const int width = static_cast<int>(std::ceil(doc.idealWidth()));
        if (width > room.width()) cut(text, width, room.width(), "in width");
      }
      return;
    }
    const int width = TextWidth(label->font(), text);
    if (width > room.width()) cut(text, width, room.width(), "in width");
    const int height = TextHeight(label->font(), text);
    if (height > room.height()) cut(text, height, room.height(), "in height");
    return;
  }
  if (const auto* button = qobject_cast<const QAbstractButton*>(&w)) {
    QString text = button->text();
    text.remove('&');
    if (text.trimmed().isEmpty()) return;
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    QRect room = w.rect().adjusted(2, 0, -2, 0);
    if (qobject_cast<const QCheckBox*>(&w))
      room = w.style()->subElementRect(QStyle::SE_CheckBoxContents, &option, &w);
    else if (qobject_cast<const QRadioButton*>(&w))
      room = w.style()->subElementRect(QStyle::SE_RadioButtonContents, &option, &w);
    else if (qobject_cast<const QPushButton*>(&w))
      room = w.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &w);
    // The check box's and the radio button's own spacing before the text.
    const int pad = qobject_cast<const QPushButton*>(&w) || qobject_cast<const QToolButton*>(&w) ? 0 : 4;
    const int width = TextWidth(button->font(), text) + pad;
    if (width > room.width()) cut(text, width, room.width(), "in width");
    const int height = TextHeight(button->font(), text);
    if (height > w.height()) cut(text, height, w.height(), "in height");
    return;
  }
  if (const auto* box = qobject_cast<const TPaintBox*>(&w)) {
    if (box->Caption.trimmed().isEmpty()) return;
    // The painted face: the caption centred, moved by a pixel when pressed.
    const int width = TextWidth(box->font(), box->Caption) + 2;
    if (width > box->width()) cut(box->Caption, width, box->width(), "in width");
    const int height = QFontMetrics(box->font()).height();
    if (height > box->height()) cut(box->Caption, height, box->height(), "in height");
  }
}

inline void CheckChildren(const QWidget& parent, std::vector<std::string>& faults) {
  std::vector<const QWidget*> shown;
  for (QObject* o : parent.children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->isWindow() || !w->isVisibleTo(&parent)) continue;
    shown.push_back(w);
    // Inside its parent (and so, from the window down, on the screen).
    if (!parent.rect().contains(w->geometry()))
      faults.push_back(Name(*w) + " " + Rect(w->geometry()) + " lies outside " + Name(parent) + " " +
                       Rect(parent.rect()));
    if (w->width() <= 0 || w->height() <= 0) faults.push_back(Name(*w) + " has no room " + Rect(w->geometry()));
    CheckText(*w, faults);
    if (IsContainer(*w)) CheckChildren(*w, faults);
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    for (size_t j = i + 1; j < shown.size(); ++j) {
      const QWidget& a = *shown[i];
      const QWidget& b = *shown[j];
      if (Stacked(a) || Stacked(b)) continue;
      if (a.geometry().intersects(b.geometry()))
        faults.push_back(Name(a) + " " + Rect(a.geometry()) + " overlaps " + Name(b) + " " + Rect(b.geometry()));
    }
  }
}

}  // namespace layoutcheck

// The faults of Window's layout as it is now (empty: none). Screen: the
// screen's rectangle in layout pixels; the window must lie within it.
inline std::vector<std::string> LayoutFaults(QWidget& window, const QRect& screen) {
  std::vector<std::string> faults;
  if (!screen.contains(QRect(QPoint(0, 0), window.size())))
    faults.push_back("the window " + layoutcheck::Rect(window.geometry()) + " does not fit the screen " +
                     layoutcheck::Rect(screen));
  layoutcheck::CheckText(window, faults);
  layoutcheck::CheckChildren(window, faults);
  return faults;
}

// Lays Window out on each handheld screen (the form area and the window's
// size set to the screen, as the program does; Fit: the window keeps its
// own size when it fits, for windows smaller than the screen), checks it and
// saves its picture as NAME-WxH.png at the screen's scale. Returns the
// faults, each with its screen. The window's geometry is its own again and
// the form area the whole screen afterwards.
inline std::vector<std::string> CheckLayoutOnHandhelds(QWidget& window, const QString& name, bool fit = false) {
  std::vector<std::string> faults;
  const QRect before = window.geometry();
  const QSize own = window.size();
  for (const THandheldScreen& screen : kHandheldScreens) {
    const QRect area(QPoint(0, 0), screen.Size);
    SetFormArea(area);
    if (fit)
      window.resize(own.boundedTo(screen.Size));
    else
      window.setGeometry(area);
    QApplication::processEvents();
    for (const std::string& f : LayoutFaults(window, area)) faults.push_back(std::string(screen.Name) + ": " + f);
    SaveScreenshot(window, name + "-" + screen.Name, screen.Scale);
  }
  SetFormArea(QRect());
  window.setGeometry(before);
  QApplication::processEvents();
  return faults;
}

}  // namespace testsupport
