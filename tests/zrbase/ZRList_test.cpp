/*
 * Tests TZRRecordList, a growable block of fixed-size records that are copied in by value and
 * reached by index. The tests cover slot stride and limits, the growth steps, range errors raised
 * as Exception messages, and SetCount and SetCapacity. They also cover sorted mode: once Compare
 * is set, Add inserts in order and stores no duplicates, and Find reports the insertion position
 * on a miss.
 */
#include "zrbase/ZRList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zrbase/ZRSysUtils.h"

namespace {

// Runs Fn and returns the message (UTF-8) of the Exception it raises, or "".
std::string Raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.MessageUtf8();
  }
  return "";
}

int32_t IntAt(const TZRRecordList& list, int32_t i) {
  int32_t v;
  // memcpy reads the record without assuming that its slot is aligned for int32_t.
  std::memcpy(&v, list.Items(i), sizeof v);
  return v;
}

std::vector<int32_t> Ints(const TZRRecordList& list) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(IntAt(list, i));
  return out;
}

int CompareInts(const void* stored, const void* key, const TZRRecordList&) {
  int32_t a, b;
  std::memcpy(&a, stored, 4);
  std::memcpy(&b, key, 4);
  // Plain comparisons rather than subtraction keep the sign right even when a minus b would
  // overflow int32_t.
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

TEST(ZRRecordList, StrideAndMaxCountFollowTheRecordSize) {
  struct Case {
    int32_t recordSize, stride, maxCount;
  };
  const Case cases[] = {
      {1, 4, 134217727}, {4, 4, 134217727}, {5, 8, 67108863}, {8, 8, 67108863}, {9, 12, 44739242},
      {100, 100, 5368709},
  };
  for (const auto& c : cases) {
    TZRRecordList list(c.recordSize);
    EXPECT_EQ(list.RecordSize(), c.recordSize);
    EXPECT_EQ(list.Stride(), c.stride) << c.recordSize;
    EXPECT_EQ(list.MaxCount(), c.maxCount) << c.recordSize;
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Data(), nullptr);
    EXPECT_FALSE(list.Compare);
  }
  // A record size of zero or below is refused by the constructor.
  EXPECT_EQ(Raised([] { TZRRecordList list(0); }), "记录大小错误");
  EXPECT_EQ(Raised([] { TZRRecordList list(-4); }), "记录大小错误");
}

TEST(ZRRecordList, FiveByteRecordsLieEightBytesApartAndOnlyFiveAreCopied) {
  TZRRecordList list(5);
  const char a[8] = {'a', 'b', 'c', 'd', 'e', 'X', 'X', 'X'};
  const char b[8] = {'f', 'g', 'h', 'i', 'j', 'Y', 'Y', 'Y'};
  // Growing and then shrinking leaves zeroed slots in the block, so the padding bytes read below
  // show whether Add copied more than five bytes.
  list.SetCount(2);  // zero-filled slots that stay in the block
  list.SetCount(0);
  EXPECT_EQ(list.Add(a), 0);
  EXPECT_EQ(list.Add(b), 1);
  auto* first = static_cast<const char*>(list.Items(0));
  auto* second = static_cast<const char*>(list.Items(1));
  EXPECT_EQ(second - first, 8);
  EXPECT_EQ(std::string(first, 8), std::string("abcde\0\0\0", 8));
  EXPECT_EQ(std::string(second, 8), std::string("fghij\0\0\0", 8));
}

TEST(ZRRecordList, GrowthRunsFourEightTwelveThenSixteensThenQuarters) {
  TZRRecordList list(4);
  std::vector<int32_t> capacities;
  for (int32_t i = 0; i < 118; ++i) {
    list.Add(&i);
    if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
  }
  // Capacity grows by 4 while it is at most 8, by 16 while at most 64, then by a quarter rounded
  // down: 76 + 19 = 95, 95 + 23 = 118 and 118 + 29 = 147.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
  int32_t extra = 118;
  list.Add(&extra);
  EXPECT_EQ(list.Capacity(), 118 + 29);
  // Every reallocation must have kept the earlier records in place.
  for (int32_t i = 0; i <= 118; ++i) ASSERT_EQ(IntAt(list, i), i);
}

TEST(ZRRecordList, IndexOutsideTheListRaises) {
  TZRRecordList list(4);
  EXPECT_EQ(Raised([&] { list.Delete(0); }), "下标超界");
  EXPECT_EQ(Raised([&] { list.Items(0); }), "下标超界");
  int32_t v = 7;
  list.Add(&v);
  list.Add(&v);
  // Indices below 0, or at Count and above, raise from both Items overloads and from Delete; the
  // failed calls leave the count at 2.
  for (int32_t i : {-1, 2, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(Raised([&] { list.Items(i); }), "下标超界") << i;
    EXPECT_EQ(Raised([&] { std::as_const(list).Items(i); }), "下标超界") << i;
    EXPECT_EQ(Raised([&] { list.Delete(i); }), "下标超界") << i;
  }
  EXPECT_EQ(list.Count(), 2);
}

TEST(ZRRecordList, SetCountAndSetCapacityCheckTheirLimits) {
  TZRRecordList list(4);
  // SetCount on an empty list sets the capacity to exactly the count and zero-fills the new
  // records.
  list.SetCount(3);
  EXPECT_EQ(Ints(list), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(list.Capacity(), 3);

  // Capacity may not fall below Count or exceed MaxCount, and the count must stay within 0 to
  // MaxCount; a refused call changes nothing.
  EXPECT_EQ(Raised([&] { list.SetCapacity(2); }), "容量错误");
  EXPECT_EQ(Raised([&] { list.SetCapacity(list.MaxCount() + 1); }), "容量错误");
  EXPECT_EQ(Raised([&] { list.SetCount(-1); }), "数量错误");
  EXPECT_EQ(Raised([&] { list.SetCount(list.MaxCount() + 1); }), "数量错误");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Capacity(), 3);

  // Shrinking drops records at the end; growing again gives zero bytes, not
  // the old values.
  int32_t nine = 9;
  std::memcpy(list.Items(2), &nine, 4);
  // Shrinking the count keeps the capacity at 3.
  list.SetCount(2);
  EXPECT_EQ(list.Capacity(), 3);
  list.SetCount(3);
  EXPECT_EQ(IntAt(list, 2), 0);

  // Raising the capacity keeps the existing records.
  list.SetCapacity(10);
  EXPECT_EQ(list.Capacity(), 10);
  EXPECT_EQ(Ints(list), (std::vector<int32_t>{0, 0, 0}));
  // Unlike SetCount(0), Clear also frees the block.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Data(), nullptr);
}

TEST(ZRRecordList, SortedListRefusesToGrowByCount) {
  TZRRecordList list(4);
  list.Compare = CompareInts;
  // A sorted list raises when the count grows, but by then the capacity has already become 3.
  EXPECT_EQ(Raised([&] { list.SetCount(3); }), "不能用于排序列表");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 3);  // enlarged before the refusal
  int32_t v = 1;
  list.Add(&v);
  list.SetCount(0);  // shrinking is allowed
  EXPECT_EQ(list.Count(), 0);
}

TEST(ZRRecordList, SortedAddKeepsOrderAndStoresNoDuplicates) {
  TZRRecordList list(4);
  list.Compare = CompareInts;
  struct Step {
    int32_t value;
    int32_t index;  // what Add returns
  };
  // A duplicate is not stored, and Add returns the index of the equal record already there; for
  // example, the second 50 returns 2 in [10, 30, 50].
  const Step steps[] = {{50, 0}, {10, 0}, {30, 1}, {50, 2}, {70, 3}, {10, 0}, {20, 1}, {99, 5}};
  for (const auto& s : steps) EXPECT_EQ(list.Add(&s.value), s.index) << s.value;
  EXPECT_EQ(Ints(list), (std::vector<int32_t>{10, 20, 30, 50, 70, 99}));

  int32_t index = -1;
  for (int32_t probe : {10, 30, 99}) {
    EXPECT_TRUE(list.Find(&probe, CompareInts, index));
    EXPECT_EQ(IntAt(list, index), probe);
  }
  struct Miss {
    int32_t key, position;
  };
  // On a miss Find returns false and sets index to where the key would be inserted: 25 goes at 2,
  // between 20 and 30, and 100 at Count.
  for (const Miss& m : {Miss{5, 0}, Miss{25, 2}, Miss{60, 4}, Miss{100, 6}}) {
    EXPECT_FALSE(list.Find(&m.key, CompareInts, index));
    EXPECT_EQ(index, m.position) << m.key;
  }
  TZRRecordList empty(4);
  // On an empty list the miss position is 0.
  EXPECT_FALSE(empty.Find(&index, CompareInts, index));
  EXPECT_EQ(index, 0);
}

TEST(ZRRecordList, CompareSeesTheListAndTheKey) {
  TZRRecordList list(4);
  const TZRRecordList* seen = nullptr;
  int32_t key = 3;
  // Compare accepts a capturing lambda and receives the stored record, the key pointer given to
  // Add, and the list doing the compare.
  list.Compare = [&](const void* stored, const void* k, const TZRRecordList& l) {
    seen = &l;
    EXPECT_EQ(k, &key);
    return CompareInts(stored, k, l);
  };
  int32_t one = 1;
  list.Add(&one);
  list.Add(&key);
  EXPECT_EQ(seen, &list);
}

TEST(ZRRecordList, DeleteMovesLaterRecordsDownAndKeepsTheBlock) {
  TZRRecordList list(4);
  int32_t v = 42;
  list.Add(&v);
  // Delete keeps the block, so the capacity stays at 4.
  list.Delete(0);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 4);

  for (int32_t i = 0; i < 6; ++i) list.Add(&i);
  // Each removal shifts later records down, so the indexes refer to the current list: [0..5]
  // becomes [1,2,3,4,5], then [1,2,4,5], then [1,2,4].
  list.Delete(0);
  list.Delete(2);
  list.Delete(3);
  EXPECT_EQ(Ints(list), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(list.Capacity(), 8);
}
