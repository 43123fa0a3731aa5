// A stand-in for the platform's input method (the on-screen keyboard's side
// of the Qt platform plugin): what the program asks of it arrives here, as it
// would arrive at the Wayland plugin's text-input protocol or another
// platform's panel. It records each request to show and hide the panel and
// the input-method hints of the focused field whenever the program says
// they changed, and answers as a panel that shows and hides.
//
// While one exists, QGuiApplication::inputMethod() talks to it (Qt's own
// hook for tests). GUI thread; one at a time. Needs Qt's private headers
// (qt6-base-private-dev) and the target Qt6::GuiPrivate.
#pragma once

#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodQueryEvent>
#include <QtGui/private/qinputmethod_p.h>
#include <qpa/qplatforminputcontext.h>

#include <vector>

namespace testsupport {

class TFakeInputContext : public QPlatformInputContext {
 public:
  TFakeInputContext() { QInputMethodPrivate::get(QGuiApplication::inputMethod())->testContext = this; }
  ~TFakeInputContext() override { QInputMethodPrivate::get(QGuiApplication::inputMethod())->testContext = nullptr; }
  TFakeInputContext(const TFakeInputContext&) = delete;
  TFakeInputContext& operator=(const TFakeInputContext&) = delete;

  // One entry per request, in order: 'S' show, 'H' hide.
  std::string Requests;
  // The focused field's hints each time the program said they changed.
  std::vector<Qt::InputMethodHints> HintUpdates;

  // The hints the focused object gives the panel now (ImhNone without one).
  static Qt::InputMethodHints FocusHints() {
    QObject* focus = QGuiApplication::focusObject();
    if (!focus) return Qt::ImhNone;
    QInputMethodQueryEvent query(Qt::ImHints);
    QCoreApplication::sendEvent(focus, &query);
    return Qt::InputMethodHints(query.value(Qt::ImHints).toInt());
  }

  bool isValid() const override { return true; }
  void showInputPanel() override {
    Requests += 'S';
    SetVisible(true);
  }
  void hideInputPanel() override {
    Requests += 'H';
    SetVisible(false);
  }
  bool isInputPanelVisible() const override { return visible_; }
  void update(Qt::InputMethodQueries queries) override {
    if (queries & Qt::ImHints) HintUpdates.push_back(FocusHints());
  }

 private:
  void SetVisible(bool visible) {
    if (visible_ == visible) return;
    visible_ = visible;
    emitInputPanelVisibleChanged();
  }

  bool visible_ = false;
};

}  // namespace testsupport
