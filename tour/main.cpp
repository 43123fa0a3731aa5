// wmqpt-tour: the client (the same run as wmqpt) with a person on a thread
// of its own who uses every window once, checks that each shows what it
// should and takes a picture of each step. scripts/tour starts the local
// exchange, the dialer and an X server for it.
//
//   wmqpt-tour --out DIR [--step-timeout SECONDS] [--touch]
//              [--screenshot-command PROGRAM] [--farm-control DIR]
//              [--offline] [--first-picture N] [client options]
//
// Exit code 0 when every step showed what it should; 1 (with the picture
// DIR/FAILED.png) when one did not.
#include <QApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/uClient.h"
#include "tour/TourSteps.h"

int main(int argc, char** argv) {
  QString outDir = "build/tour";
  int stepSeconds = 10;
  bool offline = false;
  TTourDriver::TOptions options;
  std::vector<char*> clientArgs{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--out" || arg == "--step-timeout" || arg == "--screenshot-command" ||
         arg == "--farm-control" || arg == "--first-picture") &&
        i + 1 < argc) {
      if (arg == "--out")
        outDir = QString::fromLocal8Bit(argv[++i]);
      else if (arg == "--screenshot-command")
        options.ScreenshotCommand = QString::fromLocal8Bit(argv[++i]);
      else if (arg == "--farm-control")
        options.FarmControl = QString::fromLocal8Bit(argv[++i]);
      else if (arg == "--first-picture")
        options.PicturesBefore = std::max(0, std::atoi(argv[++i]) - 1);
      else
        stepSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--offline") {
      offline = true;
    } else if (arg == "--touch") {
      options.Touch = true;
    } else if (arg == "--help") {
      std::printf(
          "Usage: wmqpt-tour --out DIR [--step-timeout SECONDS] [--touch] [--screenshot-command PROGRAM]\n"
          "                  [--farm-control DIR] [--offline] [--first-picture N] [wmqpt options]\n"
          "  --touch                       taps as touch events (Qt's mouse synthesis off), text as an\n"
          "                                on-screen keyboard commits it\n"
          "  --screenshot-command PROGRAM  PROGRAM FILE saves the screen as FILE (the compositor's picture)\n"
          "  --farm-control DIR            ask scripts/tour through DIR to stop and start the farm's "
          "members\n"
          "                                (the outage steps; without it they are left out)\n"
          "  --offline                     the dead zone's tour instead: the login window finds no server\n"
          "                                and opens the board kept by an earlier tour read-only\n"
          "  --first-picture N             number the pictures from N (a tour that follows another)\n");
      return 0;
    } else {
      clientArgs.push_back(argv[i]);
    }
  }
  clientArgs.push_back(nullptr);

  TTourDriver driver(outDir, std::chrono::seconds(stepSeconds), options);
  std::atomic<bool> finished{false};
  std::thread person;
  TClientRun run;
  run.Started = [&](QApplication&) {
    // Only the windows' own handling of touch may make a tap work.
    if (options.Touch) QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
    person = std::thread([&] {
      if (offline) {
        RunOfflineTourSteps(driver);
      } else {
        RunTourSteps(driver);
      }
      finished = true;
    });
  };
  const int rc = RunClient(static_cast<int>(clientArgs.size()) - 1, clientArgs.data(), run);
  if (!finished) {
    // The program ended under the person's feet.
    std::fprintf(stderr, "tour FAILED: the client ended (exit code %d) before the tour did\n", rc);
    std::fflush(stderr);
    std::_Exit(1);
  }
  person.join();
  if (rc != 0) {
    std::fprintf(stderr, "tour FAILED: the client ended with exit code %d\n", rc);
    return 1;
  }
  std::printf("tour: every step showed what it should (%d pictures in %s)\n", driver.Pictures(),
              outDir.toUtf8().constData());
  return 0;
}
