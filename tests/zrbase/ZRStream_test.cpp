/*
 * Tests the stream classes: a read cache and a write cache that sit in front of another TStream
 * and move data in 4096-byte pieces, a read-only stream that reads a caller's memory in place, the
 * copy routines, and TStream's ReadBuffer and Remaining. Two local doubles take the wrapped
 * stream's place. CountingSource serves numbered bytes and logs each request and each answer;
 * RecordingTarget logs each write and can be switched to fail. The cache tests check the exact
 * sizes asked of these doubles, so they pin down the piece size and when data bypasses the cache.
 */
#include "zrbase/ZRStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A source that serves a fixed number of bytes and records every read it sees.
class CountingSource : public TStream {
 public:
  explicit CountingSource(int32_t size) : size_(size) {}
  // Byte k of the source is k mod 251, so a test can check that every byte arrived in order. A
  // read returns fewer than count once size_ is reached, and 0 at the end.
  int32_t Read(void* buffer, int32_t count) override {
    asked.push_back(count);
    int32_t n = std::min(count, size_ - pos_);
    for (int32_t i = 0; i < n; ++i) static_cast<char*>(buffer)[i] = static_cast<char>((pos_ + i) % 251);
    pos_ += n;
    answered.push_back(n);
    return n;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  // asked holds each count requested and answered holds what was served; the cache tests compare
  // both against whole 4096-byte pieces.
  std::vector<int32_t> asked, answered;

 private:
  int32_t size_;
  int32_t pos_ = 0;
};

// A target that records the size of every write and can be told to fail.
class RecordingTarget : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  // When fail is set this returns 0 without recording anything, which the write cache treats as a
  // failed delivery.
  int32_t Write(const void* buffer, int32_t count) override {
    if (fail) return 0;
    writes.push_back(count);
    data.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  std::vector<int32_t> writes;
  std::string data;
  bool fail = false;
};

// The error messages compared below are held in GBK, so UTF-8 literals are converted before
// comparing.
std::string Gbk(const char* utf8) { return Utf8ToGbk(utf8); }

}  // namespace

// Read 10 fills a 4096-byte cache. Read 5000 takes the 4086 cached bytes, then 914 of the 1904
// that a second fill gets, leaving 990 cached. The last Read returns those 990 after a third
// request gets 0.
TEST(ZRReadCacheStream, ServesSmallReadsFromTheCacheAndStopsAtTheEnd) {
  CountingSource src(6000);
  TZRReadCacheStream s(&src);
  std::vector<char> buf(6000);
  EXPECT_EQ(s.Read(buf.data(), 10), 10);
  EXPECT_EQ(s.Read(buf.data() + 10, 5000), 5000);
  EXPECT_EQ(s.Read(buf.data() + 5010, 2000), 990);
  EXPECT_EQ(src.asked, (std::vector<int32_t>{4096, 4096, 4096}));
  EXPECT_EQ(src.answered, (std::vector<int32_t>{4096, 1904, 0}));
  // Reaching the end of the source drops the cache buffer, and a later Read returns 0 without
  // bringing it back.
  EXPECT_FALSE(s.HasReadBuffer());
  EXPECT_EQ(s.Read(buf.data(), 1), 0);
  EXPECT_FALSE(s.HasReadBuffer());
  for (int i = 0; i < 6000; ++i) ASSERT_EQ(buf[i], static_cast<char>(i % 251)) << i;
}

TEST(ZRReadCacheStream, LargeReadsBypassTheCache) {
  CountingSource src(20000);
  TZRReadCacheStream s(&src);
  std::vector<char> buf(20000);
  // 9000 = 2 × 4096 + 808, so only 808 bytes pass through the refilled cache and 3288 stay in it.
  EXPECT_EQ(s.Read(buf.data(), 9000), 9000);
  // two whole pieces straight into the caller's buffer, the rest through the cache
  EXPECT_EQ(src.asked, (std::vector<int32_t>{4096, 4096, 4096}));
  EXPECT_EQ(s.ReadCached(), 4096 - 808);
}

TEST(ZRWriteCacheStream, DeliversWholePiecesAndTheRestOnDestruction) {
  RecordingTarget t;
  std::string a(100, 'a'), b(5000, 'b');
  {
    TZRWriteCacheStream s(&t);
    EXPECT_EQ(s.Write(a.data(), 100), 100);
    EXPECT_TRUE(t.writes.empty());
    // The 100 cached bytes plus 3996 of b make the one full piece delivered now; the other 1004
    // wait until the stream is destroyed at the end of the block.
    EXPECT_EQ(s.Write(b.data(), 5000), 5000);
    EXPECT_EQ(t.writes, (std::vector<int32_t>{4096}));
  }
  EXPECT_EQ(t.writes, (std::vector<int32_t>{4096, 1004}));
  EXPECT_EQ(t.data, a + b);
}

// A failed delivery raises EWriteError and drops the write buffer, whether it comes from Flush or
// from a Write that completes a piece.
TEST(ZRWriteCacheStream, FailedTargetRaisesAndLeavesNoBuffer) {
  RecordingTarget t;
  TZRWriteCacheStream s(&t);
  std::string a(10, 'a');
  s.Write(a.data(), 10);
  t.fail = true;
  EXPECT_THROW(s.Flush(), EWriteError);
  EXPECT_FALSE(s.HasWriteBuffer());
  std::string big(5000, 'x');
  // 100 bytes stay below one piece, so nothing is sent yet; the 5000 that follow complete a piece,
  // and sending it fails.
  s.Write(big.data(), 100);
  EXPECT_THROW(s.Write(big.data(), 5000), EWriteError);
  EXPECT_FALSE(s.HasWriteBuffer());
}

// Each call must throw an Exception whose GBK message starts with the class name. A null wrapped
// stream is refused in the constructor, with no class name in the message.
TEST(ZRCacheStream, RefusesWhatItsDirectionForbids) {
  RecordingTarget t;
  CountingSource src(10);
  TZRReadCacheStream r(&src);
  TZRWriteCacheStream w(&t);
  char c[5000] = {};
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { r.Write(c, 5000); }, "TZRReadCacheStream" + Gbk("不支持写操作")},
      {[&] { w.Write(c, 10); w.Read(c, 1); }, "TZRWriteCacheStream" + Gbk("不支持读操作")},
      {[&] { r.GetSize(); }, "TZRReadCacheStream" + Gbk("不能确定大小")},
      {[&] { r.SetSize(3); }, "TZRReadCacheStream" + Gbk("不允许改变大小")},
      {[&] { r.Seek(0, soBeginning); }, "TZRReadCacheStream" + Gbk("不支持任何定位操作")},
      {[&] { TZRReadCacheStream bad(nullptr); }, Gbk("参数为nil")},
      {[&] { TZRWriteCacheStream bad(nullptr); }, Gbk("参数为nil")},
  };
  for (const auto& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << "no exception for " << k.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), k.message);
    }
  }
}

// Positions are not clamped: Seek past the end gives 15, and Seek before the start gives -5 (15 -
// 20). Reads from either position give 0 rather than raising.
TEST(ZRReadOnlyMemoryStream, ReadsInPlaceWithUnclampedPositions) {
  const char data[] = "0123456789";
  TZRReadOnlyMemoryStream s(data, 10);
  char b[16] = {};
  EXPECT_EQ(s.Seek(-1, soEnd), 9);
  EXPECT_EQ(s.Read(b, 5), 1);
  EXPECT_EQ(b[0], '9');
  EXPECT_EQ(s.Seek(5, soEnd), 15);
  EXPECT_EQ(s.Read(b, 5), 0);
  EXPECT_EQ(s.Seek(-20, soCurrent), -5);
  EXPECT_EQ(s.Read(b, 5), 0);
  s.SetPosition(2);
  EXPECT_EQ(s.Read(b, 0), 0);
  EXPECT_EQ(s.Read(b, 100), 8);
  EXPECT_EQ(std::string(b, 8), "23456789");
  // Memory returns the caller's pointer, so the data is read where it lies.
  EXPECT_EQ(s.Memory(), data);
}

// These messages are compared as UTF-8 through MessageUtf8, unlike the GBK comparison above.
TEST(ZRReadOnlyMemoryStream, RefusesEveryChange) {
  TZRReadOnlyMemoryStream s(std::string_view("abc"));
  TMemoryStream other;
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { s.Write("x", 1); }, "只读流不支持写操作"},
      {[&] { s.SetSize(1); }, "只读流不允许改变大小"},
      {[&] { s.Clear(); }, "只读流不支持清除"},
      {[&] { s.LoadFromStream(other); }, "只读流不支持载入"},
  };
  for (const auto& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << "no exception for " << k.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.MessageUtf8(), k.message);
    }
  }
}

TEST(ZRReadOnlyMemoryStream, SavesAllItsBytes) {
  TZRReadOnlyMemoryStream s(std::string_view("hello"));
  s.SetPosition(3);
  TMemoryStream m;
  // All five bytes are saved even though the position is 3.
  s.SaveToStream(m);
  EXPECT_EQ(m.ToString(), "hello");
}

// CopyStream copies exactly its count and does nothing for 0 or a negative count; asking for 501
// with 500 left raises EReadError. CopyAvailable takes -1 as everything remaining (3000 - 100 =
// 2900) and 0 as nothing.
TEST(CopyRoutines, CopyExactCountsAndWhatIsAvailable) {
  std::string text(3000, 'q');
  text[2999] = 'z';
  {
    TZRReadOnlyMemoryStream src(text);
    TMemoryStream dst;
    CopyStream(src, dst, 2500);
    EXPECT_EQ(dst.GetSize(), 2500);
    CopyStream(src, dst, 0);
    CopyStream(src, dst, -3);
    EXPECT_EQ(dst.GetSize(), 2500);
    EXPECT_THROW(CopyStream(src, dst, 501), EReadError);
  }
  {
    TZRReadOnlyMemoryStream src(text);
    src.SetPosition(100);
    TMemoryStream dst;
    EXPECT_EQ(CopyAvailable(src, dst, -1), 2900);
    EXPECT_EQ(dst.ToString(), text.substr(100));
  }
  {
    TZRReadOnlyMemoryStream src(text);
    TMemoryStream dst;
    EXPECT_EQ(CopyAvailable(src, dst, 1500), 1500);
    EXPECT_EQ(CopyAvailable(src, dst, 0), 0);
  }
}

// A read that gets fewer bytes than asked raises EReadError, both directly and through a read
// cache.
TEST(TStream, ReadBufferRaisesOnAShortRead) {
  TZRReadOnlyMemoryStream src(std::string_view("abc"));
  char b[4];
  EXPECT_THROW(src.ReadBuffer(b, 4), EReadError);
  TZRReadOnlyMemoryStream src2(std::string_view("abc"));
  TZRReadCacheStream cache(&src2);
  EXPECT_THROW(cache.ReadBuffer(b, 4), EReadError);
}

TEST(TStream, RemainingTellsWhatReadsCanStillGiveOrMinusOne) {
  TZRReadOnlyMemoryStream view(std::string_view("0123456789"));
  TMemoryStream mem;
  mem.WriteBuffer("abcdef", 6);
  CountingSource forwardOnly(100);
  TZRReadOnlyMemoryStream source(std::string_view("0123456789"));
  TZRReadCacheStream cached(&source);
  char b[4];
  // The cache asks for 4096, receives all 10 bytes and hands out 3, so the source has 0 left and
  // the cache's Remaining is the 7 it holds.
  cached.ReadBuffer(b, 3);  // the cache now holds 7 of the 10 bytes
  struct {
    const char* name;
    std::function<int64_t()> remaining;
    int64_t expected;
  } cases[] = {
      {"view at 0", [&] { view.SetPosition(0); return view.Remaining(); }, 10},
      {"view at 4", [&] { view.SetPosition(4); return view.Remaining(); }, 6},
      {"view past the end", [&] { view.SetPosition(15); return view.Remaining(); }, 0},
      {"view before the start", [&] { view.SetPosition(-3); return view.Remaining(); }, 0},
      {"memory at its end", [&] { return mem.Remaining(); }, 0},
      {"memory at 2", [&] { mem.SetPosition(2); return mem.Remaining(); }, 4},
      {"forward-only", [&] { return forwardOnly.Remaining(); }, -1},
      {"read cache over memory", [&] { return cached.Remaining(); }, 7},
  };
  // A stream that cannot tell, such as the forward-only CountingSource, gives -1; positions
  // outside 0..size give 0.
  for (const auto& c : cases) EXPECT_EQ(c.remaining(), c.expected) << c.name;
}
