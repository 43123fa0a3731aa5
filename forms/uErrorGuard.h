// The one way a window meets an error that one of its commands throws: the
// error's own text, in UTF-8, goes to the window's way of telling the user,
// unless the error is silent (Exception::Silent(): an abandoned operation,
// whose end needs no words). Every window edge that catches goes through
// here, so none can show a silent error.
#pragma once

#include <exception>
#include <functional>
#include <string>

// The text of an error as the user reads it: an Exception's message
// converted to UTF-8, any other error's what().
std::string ErrorText(const std::exception& e);

// True for an error that is never shown.
bool IsSilentError(const std::exception& e);

// Runs `command`; an error it throws is caught and told through `tell`
// (skipped for a silent one). True when the command ran through.
bool RunGuarded(const std::function<void()>& command, const std::function<void(const std::string&)>& tell);
