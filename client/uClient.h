// The client's whole run, from the application object to the shutdown:
// wmqpt's main, and the tour driver, which runs the same program and drives
// its windows from a thread of its own.
#pragma once

#include <functional>

class QApplication;

struct TClientRun {
  // Called once on the GUI thread, right after the application object and
  // the form framework exist and before the start-up sequence runs.
  std::function<void(QApplication&)> Started;
};

// Runs the client with the command line Argc/Argv (--home, --deploy,
// --size) and returns the process's exit code.
int RunClient(int argc, char** argv, const TClientRun& run = {});
