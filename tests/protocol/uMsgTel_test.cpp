// The telephone text's placeholders against numbers and unknown codes.
#include "protocol/uMsgTel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TelCode, PlaceholdersNumbersAndUnknownCodes) {
  const struct {
    std::string tel;
    TTelCode code;
    bool asks;
  } cases[] = {
      {"$1", TTelCode::Fetch, true},
      {"$1 0755****", TTelCode::Fetch, true},  // "$1" may carry more after it
      {"$2", TTelCode::NotAllowed, false},
      {"$3", TTelCode::UsedUp, false},
      {"$2 ", TTelCode::Other, false},  // only the whole text is a "$2" or "$3"
      {"$33", TTelCode::Other, false},
      {"$", TTelCode::Other, false},
      {"$4", TTelCode::Other, false},
      {"$$1", TTelCode::Other, false},
      {"", TTelCode::Number, true},
      {"13800001111", TTelCode::Number, true},
      {" $2", TTelCode::Number, true},
      {"0755-1 \xD7\xAA 8", TTelCode::Number, true},  // GBK text after the number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TelCodeOf(c.tel), c.code) << c.tel;
    EXPECT_EQ(TelAsksServer(c.tel), c.asks) << c.tel;
  }
}

}  // namespace
