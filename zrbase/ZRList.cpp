/*
 * Keeps fixed-size records in one block of Stride-sized slots, resized only by SetCapacity. Add
 * appends, or, when Compare is set, uses Find's binary search to choose the slot and shifts the
 * later records up with memmove; Delete shifts them down. Every error goes through Fail, which
 * raises Exception with the converted text.
 */
#include "zrbase/ZRList.h"

#include <algorithm>
#include <cstring>

#include "zrbase/ZRSysUtils.h"

namespace {
[[noreturn]] void Fail(const char* utf8Text) { throw Exception(Utf8ToGbk(utf8Text)); }
}  // namespace

TZRRecordList::TZRRecordList(int32_t recordSize) : recordSize_(recordSize) {
  // A size of 0 would divide by zero below and a negative one would turn into
  // a huge copy: neither makes a usable list.
  if (recordSize < 1) Fail("记录大小错误");
  // Rounds up to a multiple of 4 in 64 bits so that a size near INT32_MAX cannot overflow: a size
  // of 5 gives a stride of 8.
  stride_ = static_cast<int32_t>((static_cast<int64_t>(recordSize) + 3) / 4 * 4);
  // Keeps Capacity * Stride at most a quarter of INT32_MAX; a stride of 8 gives 67108863 records.
  maxCount_ = (INT32_MAX / stride_) / 4;
}

TZRRecordList::~TZRRecordList() { Clear(); }

void TZRRecordList::CheckIndex(int32_t i) const {
  if (i < 0 || i >= count_) Fail("下标超界");
}

void* TZRRecordList::Items(int32_t i) {
  CheckIndex(i);
  return Slot(i);
}

const void* TZRRecordList::Items(int32_t i) const {
  CheckIndex(i);
  return Slot(i);
}

void TZRRecordList::SetCapacity(int32_t n) {
  if (n < count_ || n > maxCount_) Fail("容量错误");
  if (n == capacity_) return;
  std::unique_ptr<char[]> block;
  if (n > 0) {
    // The new bytes are left unset; SetCount zeroes the slots it adds. If allocation raises, data_
    // and capacity_ are still the old ones.
    block = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(n) * static_cast<size_t>(stride_));
    size_t keep = static_cast<size_t>(std::min(n, capacity_)) * static_cast<size_t>(stride_);
    if (keep > 0) std::memcpy(block.get(), data_.get(), keep);
  }
  data_ = std::move(block);
  capacity_ = n;
}

void TZRRecordList::SetCount(int32_t n) {
  if (n < 0 || n > maxCount_) Fail("数量错误");
  if (n > capacity_) SetCapacity(n);
  if (n > count_) {
    if (Compare) Fail("不能用于排序列表");
    std::memset(Slot(count_), 0, static_cast<size_t>(n - count_) * static_cast<size_t>(stride_));
  }
  count_ = n;
}

void TZRRecordList::Grow() {
  // Capacity 0 grows to 4, 8 grows to 12, 9..64 grow by 16, and 100 grows by 25 to 125.
  int32_t delta = capacity_ > 64 ? capacity_ / 4 : capacity_ > 8 ? 16 : 4;
  SetCapacity(capacity_ + delta);
}

bool TZRRecordList::Find(const void* key, const TZRRecordCompare& compare, int32_t& index) const {
  int32_t low = 0;
  int32_t high = count_ - 1;
  while (low <= high) {
    int32_t mid = low + (high - low) / 2;  // (Low + High) div 2 without overflow
    int c = compare(Slot(mid), key, *this);
    if (c < 0) {
      low = mid + 1;
    } else if (c > 0) {
      high = mid - 1;
    } else {
      index = mid;
      return true;
    }
  }
  // Low is where the key would be inserted: 0 for an empty list, Count for a key after all
  // records.
  index = low;
  return false;
}

int32_t TZRRecordList::Add(const void* rec) {
  int32_t pos = count_;
  if (Compare && Find(rec, Compare, pos)) return pos;
  // Growing moves the block, so the slot address is taken only afterwards.
  if (count_ == capacity_) Grow();
  char* slot = Slot(pos);
  if (pos < count_) {
    std::memmove(slot + stride_, slot, static_cast<size_t>(count_ - pos) * static_cast<size_t>(stride_));
  }
  // Only RecordSize bytes are copied; the padding up to Stride keeps whatever the slot held.
  std::memcpy(slot, rec, static_cast<size_t>(recordSize_));
  ++count_;
  return pos;
}

void TZRRecordList::Delete(int32_t i) {
  CheckIndex(i);
  --count_;
  if (i < count_) {
    char* slot = Slot(i);
    std::memmove(slot, slot + stride_, static_cast<size_t>(count_ - i) * static_cast<size_t>(stride_));
  }
}

void TZRRecordList::Clear() {
  // SetCount(0) cannot raise, so neither can the destructor.
  SetCount(0);
  SetCapacity(0);
}
