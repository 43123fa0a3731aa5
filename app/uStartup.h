// The program's entry sequence and its shutdown, with hooks for the steps
// that belong to the windows and services (the pending replacement of the
// upgrade, the input-method choice, the login window, the usage report, the
// main window).
//
// Start-up, in this order:
//   1. RunUpdaterStep: True ends the process at once with exit code 0.
//   2. The single-instance check: when another instance runs, it is asked to
//      bring its main window (else its login window) to the front, and Run
//      returns 0 before the log, the data module or any window exists.
//   3. ChooseInputMethod.
//   4. The file log (AppLog) is created anew; problems of the deployment
//      file are written to it.
//   5. The data module: settings loaded, client configured, no
//      connection yet.
//   6. ShowLogin; False (cancelled) goes straight to the shutdown.
//   7. StartReport, then RunMainWindow until the main window closes; then
//      FreeReport (also when RunMainWindow raised).
// Shutdown, in this order: FreeWindows (upgrade and login windows), the log
// closed, the single-instance name released, FreeMainWindow, the data module
// destroyed (connection closed, settings saved, also after a cancelled
// login). An exception from RunMainWindow passes on after the shutdown.
//
// Hooks left empty are skipped. Everything runs on the calling (main)
// thread except BringToFront, which runs on the single-instance listener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/uDM.h"
#include "platform/SingleInstance.h"

// What the command line says about files. --home DIR (or --home=DIR) moves
// the settings file and the log; --deploy FILE (or --deploy=FILE) names the
// deployment settings. Other arguments are left in Rest, in order.
struct TStartupArgs {
  std::string HomeDir;
  std::string DeployFile;
  std::vector<std::string> Rest;
};
// Raises Exception when --home or --deploy has no value.
TStartupArgs ParseStartupArgs(int argc, const char* const* argv);

// The data module's options for the program at ExePath (empty: the running
// executable) started with Args: the home folder (Args, else WMQPT_HOME,
// else beside the executable) and the deployment settings read from the
// chosen file (its problems in Deploy.Warnings).
TdmMainOptions DataModuleOptions(const TStartupArgs& args, const std::string& exePath = {});

class TStartup {
 public:
  struct THooks {
    std::function<bool()> RunUpdaterStep;
    // Token: the later start's activation token (TSingleInstance).
    std::function<void(const std::string& token)> BringToFront;
    std::function<void()> ChooseInputMethod;
    std::function<bool(TdmMain&)> ShowLogin;
    std::function<void(TdmMain&)> StartReport;
    // Returns the exit code of the message loop.
    std::function<int(TdmMain&)> RunMainWindow;
    std::function<void()> FreeReport;
    std::function<void()> FreeWindows;
    std::function<void()> FreeMainWindow;
  };

  // InstanceName: the single-instance name (tests pass a unique one).
  TStartup(TdmMainOptions options, THooks hooks, std::string instanceName = TSingleInstance::kDefaultName);
  ~TStartup();
  TStartup(const TStartup&) = delete;
  TStartup& operator=(const TStartup&) = delete;

  // Runs the whole sequence once and returns the process's exit code.
  int Run();

 private:
  void Shutdown();

  TdmMainOptions options_;
  THooks hooks_;
  std::string instanceName_;
  std::unique_ptr<TSingleInstance> instance_;
  std::unique_ptr<TdmMain> dm_;
};
