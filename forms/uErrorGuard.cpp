/*
 * Turns thrown errors into user text and runs commands so that only non-silent ones reach the
 * teller.
 */
#include "forms/uErrorGuard.h"

#include "zrbase/ZRSysUtils.h"

std::string ErrorText(const std::exception& e) {
  if (const auto* x = dynamic_cast<const Exception*>(&e)) return x->MessageUtf8();
  return e.what();
}

bool IsSilentError(const std::exception& e) {
  const auto* x = dynamic_cast<const Exception*>(&e);
  return x && x->Silent();
}

bool RunGuarded(const std::function<void()>& command, const std::function<void(const std::string&)>& tell) {
  try {
    command();
    return true;
  } catch (const std::exception& e) {
    // Without a tell the error is dropped; false is returned either way.
    if (!IsSilentError(e) && tell) tell(ErrorText(e));
    return false;
  }
}
