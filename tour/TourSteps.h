// The tour's steps: every window of the client once, as a person uses it,
// and the looks at the windows the steps are made of (also used by the
// interactive benchmark, which times the same paths).
#pragma once

#include <QPoint>
#include <QString>

#include "tour/TourDriver.h"

class TfrmMain;

// Runs on the person's thread; fails the tour (TTourDriver::Fail) at the
// first step that does not show what it should. With the farm under the
// tour's control, an outage comes before the end: a member dies, then the
// whole farm, and it returns.
void RunTourSteps(TTourDriver& t);
// The dead zone's tour, after RunTourSteps in the same settings folder with
// the farm stopped: the login window finds no server and offers the board
// kept by the earlier tour, which opens read-only.
void RunOfflineTourSteps(TTourDriver& t);

// From the main window: opens the freight publishing window and fills it in
// (杭州 to 上海, 钢材 20 吨, 9.6 米, 急), ready for 确定.
void ComposeFreight(TTourDriver& t);

namespace tour_look {

// The tour's account: it may publish with no interval between two offers.
inline constexpr const char* kUser = "fast";
inline constexpr const char* kPassword = "fast123";
inline constexpr const char* kHomeCityName = "杭州";
// A person on record at the identity sites, with a portrait.
inline constexpr const char* kIdNumber = "110101198005120137";
inline constexpr const char* kIdName = "王建国";

// A dialog's window title.
QString Dialog(const char* caption);

// The rest run on the GUI thread.
// The main window, null before the login.
TfrmMain* MainWindow();
// The main window is on top and the board's page shows rows, every one of
// them loaded.
bool BoardPageShown();
// The status line of the main window.
QString Prompt();
// The point of the first open freight offer of another user on the page
// shown (in the board's coordinates), or (-1, -1).
QPoint OfferRow();
// Every text the top window shows, one per line.
QString ShownTexts();
bool TopIs(const QString& title);

}  // namespace tour_look
