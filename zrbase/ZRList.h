// A list of fixed-size records kept inline in one contiguous block.
//
// Records are copied in and out by value: Add copies RecordSize bytes from
// the caller, Items returns the address of a stored record (valid until the
// next change of the list). Records lie Stride bytes apart, RecordSize rounded
// up to a multiple of 4. When Compare is set the list is sorted by it: Add
// places a record where it belongs and keeps only the first of equal records.
//
// Errors raise Exception with the library's GBK messages: "下标超界" (index
// outside 0 .. Count-1), "容量错误", "数量错误", "不能用于排序列表". An operation
// that raises leaves the list as it was, except that SetCount on a sorted
// list may already have enlarged Capacity.
//
// The list has no lock of its own; its owner guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class TZRRecordList;

// Compares a stored record with a key record: negative, 0 or positive as the
// stored record sorts before, equal to or after the key.
using TZRRecordCompare = std::function<int(const void* stored, const void* key, const TZRRecordList& list)>;

class TZRRecordList {
 public:
  // RecordSize < 1 raises Exception "记录大小错误".
  explicit TZRRecordList(int32_t recordSize);
  TZRRecordList(const TZRRecordList&) = delete;
  TZRRecordList& operator=(const TZRRecordList&) = delete;
  virtual ~TZRRecordList();

  int32_t RecordSize() const { return recordSize_; }
  int32_t Stride() const { return stride_; }
  // The largest Capacity and Count: (2147483647 div Stride) div 4.
  int32_t MaxCount() const { return maxCount_; }
  int32_t Capacity() const { return capacity_; }
  int32_t Count() const { return count_; }
  const void* Data() const { return data_.get(); }

  // Address of record I.
  void* Items(int32_t i);
  const void* Items(int32_t i) const;

  // Stores a copy of the RecordSize bytes at Rec and returns its index. A
  // sorted list that already holds an equal record stores nothing and returns
  // that record's index. Rec must not point into the list (growing moves it).
  int32_t Add(const void* rec);
  // Removes record I; the block never shrinks here.
  void Delete(int32_t i);
  // Removes every record and releases the block.
  void Clear();
  // Binary search with Compare over a list sorted by it: true with Index at the
  // equal record, or false with Index where the key belongs.
  bool Find(const void* key, const TZRRecordCompare& compare, int32_t& index) const;

  // N < Count or N > MaxCount raises "容量错误"; 0 releases the block.
  void SetCapacity(int32_t n);
  // N < 0 or N > MaxCount raises "数量错误"; new records are zero bytes;
  // growing a sorted list raises "不能用于排序列表".
  void SetCount(int32_t n);

  // When set, the list is sorted by it. The list itself never sets it.
  TZRRecordCompare Compare;

 private:
  void CheckIndex(int32_t i) const;
  void Grow();
  char* Slot(int32_t i) const { return data_.get() + static_cast<int64_t>(i) * stride_; }

  int32_t recordSize_;
  int32_t stride_;
  int32_t maxCount_;
  int32_t capacity_ = 0;
  int32_t count_ = 0;
  std::unique_ptr<char[]> data_;  // capacity_ * stride_ bytes
};
