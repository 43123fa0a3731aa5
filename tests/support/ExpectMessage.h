// Small checks shared by the tests of library code that raises Exceptions
// with GBK texts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zrbase/ZRSysUtils.h"

namespace testsupport {

// The GBK bytes of a UTF-8 literal, as library messages carry them.
inline std::string Gbk(const char* utf8) { return Utf8ToGbk(utf8); }

// F must raise an Exception whose message is exactly Message (GBK bytes).
inline void ExpectMessage(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

}  // namespace testsupport
