// The tour driver's person: looks at the client's windows through the widget
// tree, taps and types into them through the platform's input path (the
// same route as the display server's events: the pointer and keys of an X
// server, or a touch screen and an on-screen keyboard), and photographs the
// screen.
//
// A tour runs on a thread of its own while the client's GUI thread runs the
// program as it always does (modal windows, nested loops and all). Every
// look at a window runs on the GUI thread as a queued call; taps and keys
// are posted and not waited for, because a tap that opens a modal window
// returns only when that window closes. Every wait is bounded: a window or
// a text that does not appear in time fails the tour with a message and a
// picture of the screen.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

class TTourDriver {
 public:
  struct TOptions {
    // Taps as a touch screen delivers them (touch events, one finger),
    // with Qt's synthesis of mouse events from touch turned off, so only the
    // windows' own handling of touch makes them work; typed text as an
    // on-screen keyboard delivers it (committed by the input method). Off:
    // the pointer and the keys of an X server.
    bool Touch = false;
    // A program that saves the screen as the PNG file named by its only
    // argument (the compositor's picture, under Wayland where a client
    // cannot grab the screen); empty: the platform's grab of the screen.
    QString ScreenshotCommand;
  };

  // OutDir: where the pictures go. StepTimeout: the longest wait for
  // anything to appear.
  TTourDriver(QString outDir, std::chrono::milliseconds stepTimeout, TOptions options);

  // --- looking (GUI thread, bounded)

  // Runs F on the GUI thread and returns its result. Fails the tour when the
  // GUI thread does not get to it within the step time-out.
  template <class F>
  auto Gui(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    Post([task] { (*task)(); });
    if (result.wait_for(stepTimeout_) != std::future_status::ready)
      FailNoPicture("the windows did not answer for " + std::to_string(stepTimeout_.count()) + " ms");
    return result.get();
  }

  // The window a person looks at: an open menu, else the top modal window,
  // else the active window. Null when none is shown. GUI thread.
  static QWidget* TopWindow();
  // The texts the window shows: labels, buttons (their painted twins),
  // fields, lists, menus and message boxes; visible widgets only. GUI thread.
  static QStringList TextsOf(QWidget* window);

  // Waits until the top window's title is Title and it shows every one of
  // Texts (each a part of some shown text); fails the tour otherwise.
  void WaitWindow(const QString& title, const QStringList& texts = {});
  // Waits until Check (run on the GUI thread) holds; What names it in the
  // failure.
  void WaitUntil(const QString& what, const std::function<bool()>& check);
  // Waits WaitMs for the windows to settle (repaints, timers).
  void Settle(int waitMs = 300);

  // --- acting (posted, not waited for)

  // Taps the centre of the visible widget of the top window named Name (an
  // object name; a hidden push button's painted twin stands in for it) or,
  // failing that, showing exactly the text Name (a button caption, a label,
  // a menu item, a list row).
  void Tap(const QString& name);
  // Taps the point Pos of the visible widget named Name of the top window.
  void TapAt(const QString& name, QPoint pos);
  // Types Text into the focused field of the top window: Latin text key by
  // key, Chinese text as the input method commits it (with Touch, all text
  // as an on-screen keyboard commits it).
  void Type(const QString& text);
  // One key press and release on the top window.
  void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // --- pictures

  // Saves the screen as NN-Name.png (NN counts the pictures) and says so.
  // ForReadme: also a small copy (three quarters of the size, 256 colours)
  // as readme/Name.png, the form the README shows.
  void Shot(const QString& name, bool forReadme = false);
  // Prints the step's line.
  void Step(const QString& text);
  // Fails the tour: a picture of the screen, the top window's title and
  // texts, and the process ends with exit code 1.
  [[noreturn]] void Fail(const QString& why);

  int Pictures() const { return pictures_; }

 private:
  static void Post(std::function<void()> f);
  [[noreturn]] void FailNoPicture(const std::string& why);
  // The widget Name of the top window (see Tap) and its window; GUI thread.
  static QWidget* FindTarget(QWidget* window, const QString& name);
  // Saves the screen to File; false when it could not. Any thread but the
  // GUI thread's posted calls (the command waits for the compositor).
  bool SaveScreen(const QString& file);

  QString outDir_;
  TOptions options_;
  std::chrono::milliseconds stepTimeout_;
  int pictures_ = 0;
};
