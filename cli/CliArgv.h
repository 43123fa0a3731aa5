// The password on wmqpt-cli's command line: every local user can read a
// process's arguments (ps, /proc/PID/cmdline), so the program blanks the
// password's bytes in its own argument memory as soon as it has copied them.
// Standard input (--password-stdin) and WMQPT_PASSWORD keep it off the
// command line altogether.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The positions in Args (without the program name) that hold a password, as
// the command line is read: the value of --password among the options before
// the command, and the second word after "login".
std::vector<size_t> CliSecretPositions(const std::vector<std::string>& args);

// Overwrites with NUL bytes every argument of Argv (argv[0] is the program)
// that CliSecretPositions names. The copies already taken keep the text.
void BlankSecretArguments(int argc, char** argv);
