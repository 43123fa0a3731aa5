/*
 * Drives the application's windows as a person would, from a thread of its own: it finds a target
 * in the top window by object name or by shown text, then posts synthetic mouse, touch, key and
 * input-method events to run later on the application's thread. Waits poll a check every 100 ms up
 * to the step time-out, and any failure prints what the screen showed and ends the process at
 * once. Pictures are numbered in order, taken by an outside command or by grabbing the primary
 * screen, and can be shrunk into a readme copy. A request file and a done file let the tour ask an
 * outside farm to change its state.
 */
#include "tour/TourDriver.h"

#include <QtGui/qtestsupport_gui.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "forms/uBase.h"
#include "pickers/uGridSel.h"

namespace {

// An action's text as a person reads it: without the mnemonic marks.
QString ActionText(const QAction* action) {
  QString text = action->text();
  text.remove('&');
  return text;
}

// The widget is held by QPointer, so a window that closes before the posted event runs leaves it
// null instead of dangling.
struct TTarget {
  QPointer<QWidget> Widget;
  QPoint Pos;  // in the widget's coordinates
};

// Tries in order: the object name (the window itself or any descendant), a menu action whose text
// starts with the name, a grid selection window's entry, then visible descendants whose caption,
// text or item equals the name; the first hit wins, and an empty target means nothing matched.
TTarget TargetIn(QWidget* window, const QString& name) {
  if (!window) return {};
  // By object name; a hidden push button's painted twin stands in for it.
  if (QWidget* named = window->objectName() == name ? window : window->findChild<QWidget*>(name)) {
    if (auto* button = qobject_cast<QAbstractButton*>(named); button && !button->isVisible()) {
      // Climbs to the nearest TfrmBase ancestor only; if that form has no visible twin, the climb
      // stops and the named button's own visibility decides.
      for (QWidget* p = button->parentWidget(); p; p = p->parentWidget()) {
        if (auto* form = qobject_cast<TfrmBase*>(p)) {
          if (TPaintBox* twin = form->TwinOf(*button); twin && twin->isVisible())
            return {twin, twin->rect().center()};
          break;
        }
      }
    }
    // A hidden named widget without a visible twin does not end the search: the text searches
    // below still run.
    if (named->isVisible()) return {named, named->rect().center()};
  }
  // By the text shown.
  if (auto* menu = qobject_cast<QMenu*>(window)) {
    // Menu actions match by prefix, so "Open" also hits an action "Open recent" if it comes first;
    // everything below matches whole text.
    for (QAction* a : menu->actions())
      if (a->isVisible() && !a->isSeparator() && ActionText(a).startsWith(name))
        return {menu, menu->actionGeometry(a).center()};
  }
  // A selection window's grid: the cell of the entry.
  if (auto* select = qobject_cast<TfrmGridSel*>(window)) {
    TDrawGrid& grid = select->Grid();
    for (size_t i = 0; i < select->List.size(); ++i) {
      if (QString::fromStdString(select->List[i].Text) != name) continue;
      // Entries fill the grid row by row: with 3 columns, entry 7 lies in row 2, column 1.
      const int row = static_cast<int>(i) / grid.ColCount();
      const int col = static_cast<int>(i) % grid.ColCount();
      // The row is scrolled into view first, so the cell's centre is a visible point when the tap
      // arrives.
      grid.MakeRowVisible(row);
      return {grid.viewport(), grid.CellRect(col, row).center()};
    }
  }
  // findChildren returns all descendants, not only direct children; hidden ones are skipped below.
  const QList<QWidget*> children = window->findChildren<QWidget*>();
  for (QWidget* w : children) {
    if (!w->isVisible()) continue;
    if (auto* box = qobject_cast<TPaintBox*>(w); box && box->Caption == name) return {w, w->rect().center()};
    // text() returns a copy, so removing the '&' marks leaves the button's own label untouched.
    if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->text().remove('&') == name)
      return {w, w->rect().center()};
    if (auto* label = qobject_cast<QLabel*>(w); label && label->text() == name)
      return {w, w->rect().center()};
    if (auto* bar = qobject_cast<QMenuBar*>(w)) {
      for (QAction* a : bar->actions())
        if (a->isVisible() && ActionText(a) == name) return {bar, bar->actionGeometry(a).center()};
    }
    if (auto* list = qobject_cast<QListWidget*>(w)) {
      for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        if (item->text() == name) {
          // Scrolled first so the item's rectangle lies inside the viewport before its centre is
          // used.
          list->scrollToItem(item);
          return {list->viewport(), list->visualItemRect(item).center()};
        }
      }
    }
  }
  return {};
}

// Event times: far enough apart that two taps on one place never make a
// double click.
int NextTime() {
  // A function-local counter: the first call gives 1000, the next 2000, and so on.
  static int time = 0;
  time += 1000;
  return time;
}

// One key down and up, delivered as the platform delivers the X server's
// key events (to the window's focused widget), without running the event
// loop in between.
void PressKey(QWindow* window, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  // The press may close the window (Escape on a dialog); the QPointer then turns null and the
  // release is skipped.
  QPointer<QWindow> w(window);
  qt_handleKeyEvent(w, QEvent::KeyPress, key, modifiers, text);
  if (w) qt_handleKeyEvent(w, QEvent::KeyRelease, key, modifiers, text);
}

// The text carried with a key's events: control characters for Return or Enter, Tab, Backspace and
// Escape; any other key carries none.
QString KeyText(Qt::Key key) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return "\r";
    case Qt::Key_Tab:
      return "\t";
    case Qt::Key_Backspace:
      return "\b";
    case Qt::Key_Escape:
      return QString(QChar(27));
    default:
      return {};
  }
}

// The touch screen of the tour's finger (GUI thread; made once).
QPointingDevice* TouchScreen() {
  // Created on the first call and reused afterwards, so every tap comes from one and the same
  // device.
  static QPointingDevice* device = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
  return device;
}

// Runs Program with the one argument Arg and waits for it at most
// TimeoutMs; true when it ended with exit code 0.
bool RunAndWait(const QString& program, const QString& arg, int timeoutMs) {
  // The byte arrays must outlive the spawn, because argv points into them.
  const QByteArray p = program.toLocal8Bit();
  const QByteArray a = arg.toLocal8Bit();
  char* argv[] = {const_cast<char*>(p.constData()), const_cast<char*>(a.constData()), nullptr};
  pid_t pid = 0;
  // posix_spawnp looks the program up in PATH; a program that cannot be started counts as a
  // failure, like a non-zero exit.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // Polls every 20 ms without blocking; with a 10000 ms limit that is about 500 polls before the
  // child is killed and then reaped, so no zombie is left.
  for (int waited = 0;; waited += 20) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0) return false;
    if (waited >= timeoutMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// The counter starts at PicturesBefore, so the first Shot of this driver is numbered
// PicturesBefore + 1.
TTourDriver::TTourDriver(QString outDir, std::chrono::milliseconds stepTimeout, TOptions options)
    : outDir_(std::move(outDir)),
      options_(std::move(options)),
      stepTimeout_(stepTimeout),
      pictures_(options_.PicturesBefore) {
  QDir().mkpath(outDir_);
}

void TTourDriver::Farm(const QString& command) {
  // Fail never returns, so each check like this one ends the tour on the spot.
  if (!CanControlFarm()) Fail("the farm cannot be asked to \"" + command + "\" (no --farm-control)");
  // N.request appears whole (renamed into place); the farm answers with N.done.
  const QString base = options_.FarmControl + "/" + QString::number(++farmRequests_);
  {
    // Written under a .tmp name and then renamed, so a farm watching for .request never reads a
    // half-written command.
    QFile request(base + ".request.tmp");
    if (!request.open(QIODevice::WriteOnly) || request.write((command + "\n").toUtf8()) < 0)
      Fail("could not write " + request.fileName());
  }
  if (!QFile::rename(base + ".request.tmp", base + ".request")) Fail("could not write " + base + ".request");
  // Polls every 50 ms for one step time-out; the loop ends only with the .done file present,
  // because Fail ends the process.
  const auto end = std::chrono::steady_clock::now() + stepTimeout_;
  while (!QFile::exists(base + ".done")) {
    if (std::chrono::steady_clock::now() >= end) Fail("the farm did not carry out \"" + command + "\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The function runs later on qApp's thread through a queued call; Post returns at once, so the
// events of Tap, Type or Key may not have been delivered when they return.
void TTourDriver::Post(std::function<void()> f) {
  QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
}

// An open popup comes first, then a modal dialog, then the active window; the fallback takes the
// last visible, non-minimized window in topLevelWidgets order.
QWidget* TTourDriver::TopWindow() {
  if (QWidget* popup = QApplication::activePopupWidget()) return popup;
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  if (QWidget* active = QApplication::activeWindow()) return active;
  // No window manager may leave nothing active: the last visible window.
  QWidget* last = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && !w->isMinimized()) last = w;
  return last;
}

QStringList TTourDriver::TextsOf(QWidget* window) {
  QStringList texts;
  // A null window gives an empty list, so a wait on texts simply fails to match.
  if (!window) return texts;
  auto add = [&texts](const QString& t) {
    if (!t.trimmed().isEmpty()) texts << t;
  };
  if (auto* select = qobject_cast<TfrmGridSel*>(window))
    for (const TRefEntry& entry : select->List) add(QString::fromStdString(entry.Text));
  QList<QWidget*> widgets = window->findChildren<QWidget*>();
  // The window itself is checked too, so a window that is itself a menu or list gives its own
  // texts.
  widgets.prepend(window);
  for (QWidget* w : widgets) {
    if (!w->isVisible()) continue;
    if (auto* box = qobject_cast<TPaintBox*>(w)) add(box->Caption);
    if (auto* label = qobject_cast<QLabel*>(w)) add(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text().remove('&'));
    // Only the Normal echo mode, so the content of a password field never shows in a failure
    // report.
    if (auto* edit = qobject_cast<QLineEdit*>(w); edit && edit->echoMode() == QLineEdit::Normal)
      add(edit->text());
    if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) add(memo->toPlainText());
    if (auto* combo = qobject_cast<QComboBox*>(w)) add(combo->currentText());
    if (auto* group = qobject_cast<QGroupBox*>(w)) add(group->title());
    if (auto* list = qobject_cast<QListWidget*>(w))
      for (int i = 0; i < list->count(); ++i) add(list->item(i)->text());
    if (auto* menu = qobject_cast<QMenu*>(w))
      for (QAction* a : menu->actions()) add(ActionText(a));
    if (auto* bar = qobject_cast<QMenuBar*>(w))
      for (QAction* a : bar->actions()) add(ActionText(a));
  }
  return texts;
}

void TTourDriver::WaitWindow(const QString& title, const QStringList& texts) {
  QString missing;
  WaitUntil(
      "the window \"" + title + "\"" + (texts.isEmpty() ? "" : " showing \"" + texts.join("\", \"") + "\""),
      [&] {
        QWidget* top = TopWindow();
        // The title must match exactly, while each text only has to appear inside the joined
        // texts: "Save" is found in a button "Save all".
        if (!top || top->windowTitle() != title) return false;
        const QString all = TextsOf(top).join('\n');
        for (const QString& t : texts)
          if (!all.contains(t)) return false;
        return true;
      });
}

// The check runs through Gui on every round and is retried every 100 ms; with a 30000 ms step
// time-out a miss reports "waited 30 s for" the given description.
void TTourDriver::WaitUntil(const QString& what, const std::function<bool()>& check) {
  const auto end = std::chrono::steady_clock::now() + stepTimeout_;
  for (;;) {
    if (Gui([&check] { return check(); })) return;
    if (std::chrono::steady_clock::now() >= end)
      Fail("waited " + QString::number(stepTimeout_.count() / 1000.0) + " s for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The same loop as WaitUntil, but the check is called directly on the calling thread rather than
// through Gui.
void TTourDriver::WaitHere(const QString& what, const std::function<bool()>& check) {
  const auto end = std::chrono::steady_clock::now() + stepTimeout_;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= end)
      Fail("waited " + QString::number(stepTimeout_.count() / 1000.0) + " s for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Sleeps first so that posted events and timers fall due, then runs one round of processEvents
// through Gui; the 0 only gives Gui a value to return.
void TTourDriver::Settle(int waitMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  Gui([] {
    QApplication::processEvents();
    return 0;
  });
}

void TTourDriver::Tap(const QString& name) {
  TapAt(name, QPoint(-1, -1));
}

// A negative x in pos means the target's centre; otherwise pos is in the target widget's
// coordinates, so (5, 5) taps near its top-left corner.
void TTourDriver::TapAt(const QString& name, QPoint pos) {
  // The lookup runs through Gui, the events are posted, and the QPointer checks in the posted code
  // catch a window that closed in between.
  const TTarget target = Gui([&name] { return TargetIn(TopWindow(), name); });
  if (!target.Widget) Fail("nothing to tap named or showing \"" + name + "\"");
  const QPoint at = pos.x() < 0 ? target.Pos : pos;
  QPointer<QWidget> widget = target.Widget;
  // With Touch, one finger with id 0 replaces the mouse, and commit(false) sends each point
  // without running the event loop in between.
  if (options_.Touch) {
    Post([widget, at] {
      if (!widget) return;
      QWindow* handle = widget->window()->windowHandle();
      if (!handle) return;
      // A finger comes down and lifts, as a touch screen reports a tap.
      const QPoint local = widget->mapTo(widget->window(), at);
      QPointer<QWindow> w(handle);
      QTest::QTouchEventSequence finger = QTest::touchEvent(handle, TouchScreen(), false);
      finger.press(0, local, handle).commit(false);
      if (w) finger.release(0, local, handle).commit(false);
    });
    return;
  }
  Post([widget, at] {
    if (!widget) return;
    QWidget* window = widget->window();
    QWindow* handle = window->windowHandle();
    if (!handle) return;
    // The pointer comes, presses and lets go, as the X server reports a tap.
    const QPointF local = widget->mapTo(window, at);
    const QPointF global = widget->mapToGlobal(QPointF(at));
    QPointer<QWindow> w(handle);
    qt_handleMouseEvent(w, local, global, Qt::NoButton, Qt::NoButton, QEvent::MouseMove, Qt::NoModifier,
                        NextTime());
    // Each step may close the window (a press on a close button); the QPointer then turns null and
    // the rest is skipped.
    if (!w) return;
    qt_handleMouseEvent(w, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                        Qt::NoModifier, NextTime());
    if (!w) return;
    qt_handleMouseEvent(w, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease,
                        Qt::NoModifier, NextTime());
  });
}

// ASCII characters become key presses, and any other characters are gathered and committed as one
// input-method string: "ab中文c" gives the keys A and B, one commit of "中文", then the key C. With
// Touch (a keyboard panel), every character goes into commits, so "abc" becomes one commit.
void TTourDriver::Type(const QString& text) {
  const bool keyboardPanel = options_.Touch;
  Post([text, keyboardPanel] {
    QWidget* top = TopWindow();
    if (!top || !top->windowHandle()) return;
    QWindow* handle = top->windowHandle();
    QString chinese;
    auto commit = [&chinese, handle] {
      if (chinese.isEmpty()) return;
      // What the input method hands the field when a word is picked.
      QInputMethodEvent event;
      event.setCommitString(chinese);
      // Sent to the window's focus object; with nothing focused the gathered text is dropped, yet
      // still cleared.
      if (QObject* focus = handle->focusObject()) QCoreApplication::sendEvent(focus, &event);
      chinese.clear();
    };
    for (QChar c : text) {
      if (c.unicode() < 128 && !keyboardPanel) {
        commit();
        // Letter keys use the upper-case key code, while the event text keeps the case as typed.
        PressKey(handle, QChar(c).toUpper().unicode(), Qt::NoModifier, QString(c));
      } else {
        chinese += c;
      }
    }
    // Commits any characters left over at the end of the text.
    commit();
  });
}

void TTourDriver::Key(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  // The key goes to whatever window is on top when the posted call runs, not when Key is called.
  Post([key, modifiers] {
    QWidget* top = TopWindow();
    if (top && top->windowHandle()) PressKey(top->windowHandle(), key, modifiers, KeyText(key));
  });
}

bool TTourDriver::SaveScreen(const QString& file) {
  // An outside command gets the file name as its one argument and 10 s to finish; without one,
  // window id 0 grabs the whole primary screen.
  if (!options_.ScreenshotCommand.isEmpty()) return RunAndWait(options_.ScreenshotCommand, file, 10000);
  return Gui([file] {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return false;
    return screen->grabWindow(0).toImage().save(file, "PNG");
  });
}

void TTourDriver::Shot(const QString& name, bool forReadme) {
  ++pictures_;
  // The seventh picture named "login" becomes "07-login.png"; numbers past 99 just grow wider.
  const QString file = outDir_ + "/" + QString("%1-%2.png").arg(pictures_, 2, 10, QChar('0')).arg(name);
  // FailNoPicture rather than Fail, because Fail would try to take yet another picture.
  if (!SaveScreen(file)) FailNoPicture("could not save " + file.toStdString());
  if (forReadme) {
    QDir().mkpath(outDir_ + "/readme");
    QImage full(file);
    // Three quarters of the size (1280×800 becomes 960×600), then 8-bit indexed colours with
    // threshold dither and PNG level 9, to keep the readme copies small.
    const QImage small = full.scaled(full.size() * 3 / 4, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    if (!small.save(outDir_ + "/readme/" + name + ".png", "PNG", 9))
      Fail("could not save the small copy of " + file);
  }
  std::printf("    picture %s\n", file.toUtf8().constData());
  std::fflush(stdout);
}

void TTourDriver::Step(const QString& text) {
  std::printf("tour: %s\n", text.toUtf8().constData());
  std::fflush(stdout);
}

// Never returns: it reports, then _Exit(1) skips destructors and atexit handlers, so neither a
// stuck window thread nor cleanup can hold up the exit.
void TTourDriver::Fail(const QString& why) {
  std::fprintf(stderr, "tour FAILED: %s\n", why.toUtf8().constData());
  // What was on screen: the picture, the top window's title and texts. The
  // GUI thread may be stuck: wait for it a few seconds only.
  const QString file = outDir_ + "/FAILED.png";
  const bool commandShot = !options_.ScreenshotCommand.isEmpty();
  if (commandShot) RunAndWait(options_.ScreenshotCommand, file, 5000);
  // Held in a shared_ptr because Post takes a std::function, which needs a copyable callable, and
  // a packaged_task can only be moved.
  auto task = std::make_shared<std::packaged_task<QString()>>([file, commandShot] {
    // When a command is set, it has already taken the picture, so the screen is grabbed only when
    // there is no command.
    if (QScreen* screen = QGuiApplication::primaryScreen(); screen && !commandShot)
      screen->grabWindow(0).toImage().save(file, "PNG");
    QWidget* top = TopWindow();
    if (!top) return QString("no window is shown; picture " + file);
    return "top window \"" + top->windowTitle() + "\" showing:\n  " + TextsOf(top).join("\n  ") +
           "\npicture " + file;
  });
  std::future<QString> seen = task->get_future();
  Post([task] { (*task)(); });
  if (seen.wait_for(std::chrono::seconds(3)) == std::future_status::ready)
    std::fprintf(stderr, "%s\n", seen.get().toUtf8().constData());
  else
    std::fprintf(stderr, "(the windows do not answer: no picture)\n");
  std::fflush(stderr);
  std::_Exit(1);
}

// Prints only the reason, with no picture or window texts, and ends the process the same way as
// Fail.
void TTourDriver::FailNoPicture(const std::string& why) {
  std::fprintf(stderr, "tour FAILED: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}
