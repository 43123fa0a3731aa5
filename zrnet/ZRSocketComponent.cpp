/*
 * Implements the shared Active switch, which calls the concrete Open or Close only on a real
 * change, and the two state guards that raise GBK exceptions.
 */
#include "zrnet/ZRSocketComponent.h"

#include "zrbase/ZRSysUtils.h"

void TZRCustomSocketComponent::SetActive(bool value) {
  if (value == GetActive()) return;
  if (value) {
    Open();
  } else {
    Close();
  }
}

void TZRCustomSocketComponent::CheckInactive() const {
  if (GetActive()) throw Exception(Utf8ToGbk("不能在激活时执行"));
}

void TZRCustomSocketComponent::CheckActive() const {
  if (!GetActive()) throw Exception(Utf8ToGbk("必须激活才能执行"));
}
