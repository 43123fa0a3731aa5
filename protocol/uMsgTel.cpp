/*
 * Classifies a message's telephone text: "$1" counts as a prefix, while "$2" and "$3" must be the
 * whole text.
 */
#include "protocol/uMsgTel.h"

TTelCode TelCodeOf(std::string_view tel) {
  if (!tel.starts_with('$')) return TTelCode::Number;
  if (tel.starts_with(TelPlaceholder::kFetch)) return TTelCode::Fetch;
  if (tel == TelPlaceholder::kNotAllowed) return TTelCode::NotAllowed;
  if (tel == TelPlaceholder::kUsedUp) return TTelCode::UsedUp;
  return TTelCode::Other;
}
