// The telephone text of a board message (TMsgItem's Tel, opened): the
// publisher's number, or one of the server's placeholders in its place.
//   "$1..." the number is given when the message is opened (the telephone
//           request); the placeholder may carry more after "$1"
//   "$2"    the user's level does not allow this number
//   "$3"    the user has used up the day's allowance of numbers
// Any other text that begins with "$" is no placeholder the client knows:
// it is shown as it is and never asked for. A text without "$" (an empty
// one too) is a number; opening the message asks for the current one.
#pragma once

#include <string_view>

enum class TTelCode {
  Number,      // a number, or empty
  Fetch,       // "$1...": ask for the number when the message is opened
  NotAllowed,  // "$2"
  UsedUp,      // "$3"
  Other,       // another "$" text: shown as it is
};

// The placeholders as the server sends them.
namespace TelPlaceholder {
inline constexpr std::string_view kFetch = "$1";
inline constexpr std::string_view kNotAllowed = "$2";
inline constexpr std::string_view kUsedUp = "$3";
}  // namespace TelPlaceholder

TTelCode TelCodeOf(std::string_view tel);

// Whether opening a message with this text asks the server for the number.
inline bool TelAsksServer(std::string_view tel) {
  const TTelCode code = TelCodeOf(tel);
  return code == TTelCode::Number || code == TTelCode::Fetch;
}
