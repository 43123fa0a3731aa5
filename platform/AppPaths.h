// Where the program finds itself and keeps its per-user files.
#pragma once

#include <string>

// The full path of the running executable (the target of /proc/self/exe);
// empty when the system does not tell.
std::string ExecutablePath();

// The folder of the program's per-user configuration: $XDG_CONFIG_HOME/wmqpt
// when XDG_CONFIG_HOME is an absolute path, else $HOME/.config/wmqpt, else
// (no home) the same below the user's home folder from the password database.
// Empty when no home folder is known. The folder is not created here.
std::string UserConfigDir();

// The folder that holds the settings file and the log: HomeDir when given,
// else WMQPT_HOME when set and not empty, else the folder of ExePath.
std::string ProgramHomeDir(const std::string& exePath, const std::string& homeDir = {});
