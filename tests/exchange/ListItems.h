// The board items carried by a list response, for the exchange's tests.
#pragma once

#include <vector>

#include "protocol/uMsgItem.h"
#include "protocol/uMsgList.h"
#include "protocol/uMsgPack.h"

namespace xtest {

// The items of a list response, newest first.
inline std::vector<TMsgItem> Items(const TMPListResponse& r) {
  std::vector<TMsgItem> out;
  if (r.ListData.empty()) return out;
  TMsgList list;
  list.LoadFromString(r.ListData);
  for (int i = 0; i < list.Count(); ++i) out.push_back(*list.Items(i));
  return out;
}

}  // namespace xtest
