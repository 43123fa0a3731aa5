/*
 * Reads the command line, builds the data module's options, and runs the startup and shutdown
 * sequence around the hooks. Run creates the single-instance guard, then the log, then the data
 * module. Shutdown releases them in a fixed order and swallows hook failures. Shutdown can run
 * from Run, from its exception paths and from the destructor; after its first full pass it does
 * nothing.
 */
#include "app/uStartup.h"

#include <string_view>

#include "platform/AppPaths.h"
#include "zrbase/uLog.h"

// The option lambda accepts "--home DIR", which consumes the next argument, or "--home=DIR".
// "--homex" goes to Rest. For {prog, "--home", "/x", "a"}, HomeDir is "/x" and Rest is {"a"}.
TStartupArgs ParseStartupArgs(int argc, const char* const* argv) {
  TStartupArgs args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto option = [&](std::string_view name, std::string& target) {
      if (a == name) {
        if (i + 1 >= argc) throw Exception(std::string(name) + " needs a value");
        target = argv[++i];
        return true;
      }
      if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
        target = a.substr(name.size() + 1);
        if (target.empty()) throw Exception(std::string(name) + " needs a value");
        return true;
      }
      return false;
    };
    if (!option("--home", args.HomeDir) && !option("--deploy", args.DeployFile)) args.Rest.emplace_back(a);
  }
  return args;
}

TdmMainOptions DataModuleOptions(const TStartupArgs& args, const std::string& exePath) {
  TdmMainOptions o;
  o.ExePath = exePath.empty() ? ExecutablePath() : exePath;
  o.HomeDir = ProgramHomeDir(o.ExePath, args.HomeDir);
  TDeployFileChoice deploy = ChooseDeployFile(o.ExePath, args.DeployFile);
  o.Deploy.Load(deploy.FileName, deploy.Required);
  return o;
}

TStartup::TStartup(TdmMainOptions options, THooks hooks, std::string instanceName)
    : options_(std::move(options)), hooks_(std::move(hooks)), instanceName_(std::move(instanceName)) {}

TStartup::~TStartup() { Shutdown(); }

int TStartup::Run() {
  // Returning here creates nothing, so the destructor's Shutdown returns at once.
  if (hooks_.RunUpdaterStep && hooks_.RunUpdaterStep()) return 0;

  instance_ = std::make_unique<TSingleInstance>(instanceName_);
  if (hooks_.BringToFront) instance_->SetOnActivate(hooks_.BringToFront);
  if (!instance_->Acquire()) {
    instance_.reset();
    return 0;
  }

  if (hooks_.ChooseInputMethod) hooks_.ChooseInputMethod();

  std::string exe = options_.ExePath.empty() ? ExecutablePath() : options_.ExePath;
  AppLog.Create(LogFileName(exe, ProgramHomeDir(exe, options_.HomeDir)));
  for (const auto& w : options_.Deploy.Warnings) AppLog.WriteEntry("Deployment settings: " + w);

  dm_ = std::make_unique<TdmMain>(std::move(options_));

  int exitCode = 0;
  // A missing ShowLogin counts as a login. A declined login runs RunOffline only when that hook is
  // set.
  if (!hooks_.ShowLogin || hooks_.ShowLogin(*dm_)) {
    if (hooks_.StartReport) hooks_.StartReport(*dm_);
    try {
      if (hooks_.RunMainWindow) exitCode = hooks_.RunMainWindow(*dm_);
    } catch (...) {
      if (hooks_.FreeReport) hooks_.FreeReport();
      Shutdown();
      // Shutdown has already reset both pointers, so the destructor's second call returns early.
      throw;
    }
    if (hooks_.FreeReport) hooks_.FreeReport();
  } else if (hooks_.RunOffline) {
    try {
      exitCode = hooks_.RunOffline(*dm_);
    } catch (...) {
      Shutdown();
      throw;
    }
  }
  Shutdown();
  return exitCode;
}

void TStartup::Shutdown() {
  if (!instance_ && !dm_) return;
  // Nothing here may stop the remaining steps: the settings are saved at
  // every end.
  auto step = [](const std::function<void()>& f) {
    if (!f) return;
    try {
      f();
    } catch (const std::exception& e) {
      AppLog.WriteEntry(std::string("Shutdown: ") + e.what());
    } catch (...) {
    }
  };
  step(hooks_.FreeWindows);
  AppLog.Free();
  instance_.reset();
  step(hooks_.FreeMainWindow);
  dm_.reset();
}
