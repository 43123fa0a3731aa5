// Taps on a touch screen. On the handhelds a finger arrives as touch events,
// and whether Qt turns an unhandled touch into mouse events depends on the
// application's settings (Qt::AA_SynthesizeMouseForUnhandledTouchEvents).
// The windows here are written for the mouse (painted buttons, the board's
// rows, the pickers' grids, message boxes): InstallTouchTaps makes one finger
// on any window of the program act as the left mouse button there, with or
// without Qt's synthesis, so every control answers a tap as it answers a
// click.
//
// GUI thread, after the QApplication exists.
#pragma once

// Once (InitForms calls it; later calls do nothing): an application-wide
// filter that takes each window's one-finger touch sequence (the first
// finger; further fingers are ignored) before the window handles it, gives
// the focus to the control under the finger as a click would, and hands the
// window a press, the moves and a release of the left button at the finger's
// places. The touch is accepted, so Qt synthesises nothing on top. The
// window's widgets see the touch first: a sequence that one of them accepts
// (a list scrolled by QScroller's touch gesture, for instance) stays with it. Touch pads are left alone. A second tap close to
// the first within the double-click interval is a double click, as two
// clicks are.
void InstallTouchTaps();
