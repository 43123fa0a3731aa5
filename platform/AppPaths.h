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

// True when the current user may create and replace files in Dir (it exists
// and is writable and searchable).
bool FolderWritable(const std::string& dir);

// Creates Dir when it is missing: its parents as the umask says, Dir itself
// with mode 0700. True when Dir exists afterwards.
bool MakePrivateDir(const std::string& dir);

// The folder that holds the settings file and the log: HomeDir when given,
// else WMQPT_HOME when set and not empty, else the folder of ExePath when
// the user may write there (a portable folder), else UserConfigDir() (the
// read-only folder of a system package), which is created (0700) when
// missing. Empty only when none of these is known.
std::string ProgramHomeDir(const std::string& exePath, const std::string& homeDir = {});
