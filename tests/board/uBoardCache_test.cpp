// The kept boards of a dead zone: what is kept of a board (the top without
// a gap, at most a few hundred offers, numbers only where opened), the file
// and its round trip, its mode, its refusal when it is another account's
// or damaged or cut short (one log line, no crash), a save killed at any
// moment (the old file or the new one), the password verifier kept beside
// the boards, and the age texts.
#include "board/uBoardCache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "tests/support/CaptureLog.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int32_t kShenzhen = 40197;
constexpr int32_t kHangzhou = 40101;
constexpr uint32_t kCheapIterations = 1000;  // a real verifier; the default's cost is not under test

TMyMsgItem Offer(int64_t key, std::string content, std::string tel, std::string publisher = "pub") {
  TMyMsgItem m;
  m.Key = key;
  m.PubTime = 0x5D8F4A21u + static_cast<uint32_t>(key);
  m.Category = key % 2 ? mcFreight : mcVehicle;
  m.Location = kShenzhen;
  m.State = key % 5 == 0 ? msClosed : msOpen;
  m.SetContent(std::move(content));
  m.SetTel(std::move(tel));
  m.SetPublisher(std::move(publisher));
  m.LoadState = lsLoaded;
  return m;
}

TKeptBoard Board(int32_t city, int32_t category, int count, int64_t keptAt = 1797422400000) {
  TKeptBoard b;
  b.City = city;
  b.Category = category;
  b.KeptAt = keptAt;
  for (int k = 0; k < count; ++k) b.Items.push_back(Offer(1000 + k, "货源 " + std::to_string(k), "$1"));
  return b;
}

std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void WriteAll(const std::string& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void ExpectSameItem(const TMyMsgItem& a, const TMyMsgItem& b) {
  EXPECT_EQ(a.Key, b.Key);
  EXPECT_EQ(a.PubTime, b.PubTime);
  EXPECT_EQ(a.Category, b.Category);
  EXPECT_EQ(a.Location, b.Location);
  EXPECT_EQ(a.State, b.State);
  EXPECT_EQ(a.TelOpened, b.TelOpened);
  EXPECT_EQ(a.LoadState, lsLoaded);
  EXPECT_EQ(a.Content(), b.Content());
  EXPECT_EQ(a.Tel(), b.Tel());
  EXPECT_EQ(a.Publisher(), b.Publisher());
}

void ExpectSame(const TBoardCacheData& a, const TBoardCacheData& b) {
  EXPECT_EQ(a.Account, b.Account);
  EXPECT_EQ(a.Verifier, b.Verifier);
  ASSERT_EQ(a.Boards.size(), b.Boards.size());
  for (size_t i = 0; i < a.Boards.size(); ++i) {
    EXPECT_EQ(a.Boards[i].City, b.Boards[i].City);
    EXPECT_EQ(a.Boards[i].Category, b.Boards[i].Category);
    EXPECT_EQ(a.Boards[i].KeptAt, b.Boards[i].KeptAt);
    ASSERT_EQ(a.Boards[i].Items.size(), b.Boards[i].Items.size());
    for (size_t k = 0; k < a.Boards[i].Items.size(); ++k)
      ExpectSameItem(a.Boards[i].Items[k], b.Boards[i].Items[k]);
  }
}

// A cache of Account in Dir whose clock reads Now.
struct Rig {
  explicit Rig(std::string account = "driver01")
      : cache(dir.Path().string(), std::move(account), [this] { return now; }) {}
  testsupport::TempDir dir{"wmqpt-kept"};
  int64_t now = 1797422400000;
  TBoardCache cache;
};

TEST(KeptBoards, RoundTripOfTheFormatAndTheFile) {
  TBoardCacheData data;
  data.Account = "\xCB\xBE\xBB\xFA";  // 司机 in GBK: any byte may be in a name
  data.Verifier = MakePasswordVerifier("pw", kCheapIterations);
  data.Boards.push_back(Board(kShenzhen, bcAll, 3));
  data.Boards.push_back(Board(kHangzhou, bcFreight, 0));
  data.Boards.push_back(Board(kHangzhou, bcVehicle, kKeptOffersPerBoard));
  TMyMsgItem& edge = data.Boards[0].Items[1];
  edge.Key = INT64_MIN;
  edge.PubTime = UINT32_MAX;
  edge.Location = -1;
  edge.State = msDeleted;
  edge.TelOpened = true;
  edge.SetTel("13800001111");
  edge.SetContent(std::string(4000, '\xB0'));
  data.Boards[0].Items[2].SetContent("");
  data.Boards[0].Items[2].SetPublisher("");
  ExpectSame(DecodeBoardCache(EncodeBoardCache(data)), data);

  // No verifier and no board is a file too.
  TBoardCacheData bare;
  bare.Account = "a";
  ExpectSame(DecodeBoardCache(EncodeBoardCache(bare)), bare);

  // Through the file.
  testsupport::TempDir dir("wmqpt-kept");
  TBoardCache cache(dir.Path().string(), data.Account);
  for (auto it = data.Boards.rbegin(); it != data.Boards.rend(); ++it) cache.Put(*it);
  cache.Remember("pw", kCheapIterations);
  TBoardCache again(dir.Path().string(), data.Account);
  ASSERT_TRUE(again.Load());
  ExpectSame(again.Data(), cache.Data());
  EXPECT_TRUE(again.CheckPassword("pw"));
  ASSERT_NE(again.Find(kHangzhou, bcVehicle), nullptr);
  EXPECT_EQ(again.Find(kHangzhou, bcVehicle)->Items.size(), static_cast<size_t>(kKeptOffersPerBoard));
  EXPECT_EQ(again.Find(kShenzhen, bcVehicle), nullptr);
  EXPECT_EQ(again.Newest()->City, kShenzhen);
}

TEST(KeptBoards, WhatIsKeptOfABoard) {
  TBoardStore store;
  store.InsertEmptyAtTop(kKeptOffersPerBoard + 50);
  for (int32_t i = 0; i < store.Count(); ++i) store[i] = Offer(i, "o" + std::to_string(i), "$1");
  // Numbers: opened by the user, the account's own offer, another's
  // number that came on a page, and the server's codes.
  store[0].SetTel("13800000000");  // not opened
  store[1].SetTel("13811111111");
  store[1].TelOpened = true;
  store[2] = Offer(2, "mine", "0571-1234567", "driver01");
  store[3].SetTel("$2");
  store[4].SetTel("$3");
  const TKeptBoard all = KeptBoardOf(store, kShenzhen, bcAll, 42, "driver01");
  EXPECT_EQ(all.City, kShenzhen);
  EXPECT_EQ(all.Category, bcAll);
  EXPECT_EQ(all.KeptAt, 42);
  ASSERT_EQ(all.Items.size(), static_cast<size_t>(kKeptOffersPerBoard)) << "at most a page of a few hundred";
  const std::vector<std::string> tels = {"$1", "13811111111", "0571-1234567", "$2", "$3", "$1"};
  for (size_t i = 0; i < tels.size(); ++i) EXPECT_EQ(all.Items[i].Tel(), tels[i]) << i;
  EXPECT_EQ(all.Items[0].Content(), "o0") << "texts as shown";

  // The top without a gap: the first slot not loaded ends what is kept.
  store[7].LoadState = lsRequested;
  EXPECT_EQ(KeptBoardOf(store, kShenzhen, bcAll, 42, "driver01").Items.size(), 7u);
  store[0] = TMyMsgItem();
  EXPECT_TRUE(KeptBoardOf(store, kShenzhen, bcAll, 42, "driver01").Items.empty());

  // The cache keeps the lists it was given, the latest first, at most
  // kKeptBoards, one entry per list; an empty page keeps nothing.
  Rig rig;
  rig.cache.Keep(store, kShenzhen, bcAll);
  EXPECT_TRUE(rig.cache.Empty());
  for (int i = 0; i < kKeptBoards + 2; ++i) rig.cache.Put(Board(kHangzhou + i, bcAll, 1));
  rig.cache.Put(Board(kHangzhou + 3, bcAll, 2));
  ASSERT_EQ(rig.cache.Data().Boards.size(), static_cast<size_t>(kKeptBoards));
  EXPECT_EQ(rig.cache.Newest()->City, kHangzhou + 3);
  EXPECT_EQ(rig.cache.Newest()->Items.size(), 2u);
  EXPECT_EQ(rig.cache.Find(kHangzhou + 1, bcAll), nullptr) << "the oldest went";
}

TEST(KeptBoards, TheFileIsTheOwnersAlone) {
  Rig rig;
  const std::string file = rig.cache.File();
  // A wide umask and an old file readable by all: the new file is 0600.
  WriteAll(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  const mode_t old = ::umask(0);
  rig.cache.Put(Board(kShenzhen, bcAll, 5));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  // One file per account, in the settings folder.
  EXPECT_EQ(std::filesystem::path(file).parent_path(), rig.dir.Path());
  EXPECT_NE(TBoardCache::FileName("/d", "driver01"), TBoardCache::FileName("/d", "driver02"));
}

TEST(KeptBoards, AnotherAccountsFileIsRefused) {
  testsupport::CaptureLog log;
  Rig a("driver01");
  a.cache.Put(Board(kShenzhen, bcAll, 5));
  a.cache.Remember("secret", kCheapIterations);
  // B's file is A's copied over it: B sees nothing of A's and may not use
  // A's password.
  TBoardCache b(a.dir.Path().string(), "driver02");
  std::filesystem::copy_file(a.cache.File(), b.File());
  EXPECT_FALSE(b.Load());
  EXPECT_TRUE(b.Empty());
  EXPECT_FALSE(b.CheckPassword("secret"));
  EXPECT_EQ(b.Account(), "driver02");
  EXPECT_NE(log.All().find("Kept boards refused: " + b.File() + ": they belong to another account"),
            std::string::npos)
      << log.All();
  // B's next save replaces the file with B's own.
  b.Put(Board(kHangzhou, bcAll, 1));
  TBoardCache b2(a.dir.Path().string(), "driver02");
  ASSERT_TRUE(b2.Load());
  EXPECT_EQ(b2.Newest()->City, kHangzhou);
}

TEST(KeptBoards, DamagedOrCutShortFilesAreRefusedWithALogLine) {
  TBoardCacheData data;
  data.Account = "driver01";
  data.Verifier = MakePasswordVerifier("pw", kCheapIterations);
  data.Boards.push_back(Board(kShenzhen, bcAll, 3));
  const std::string good = EncodeBoardCache(data);

  // Every cut refuses.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_THROW(DecodeBoardCache(good.substr(0, n)), EBoardCache) << n;
  // Every single flipped bit refuses (the checksum, or the head before it).
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
    EXPECT_THROW(DecodeBoardCache(bad), EBoardCache) << i;
  }
  // Well-checksummed payloads that break a rule.
  auto withPayload = [](std::string payload) {
    std::string out("WMQPTKB\x01", 8);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += payload;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
    for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return out;
  };
  const std::string account(
      "\x01"
      "a",
      2);
  const std::string noVerifier(4 + 1 + 1, '\0');
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"another version",
       [&] {
         std::string s = good;
         s[7] = 2;
         return s;
       }(),
       "another version"},
      {"not ours", "PK\x03\x04" + good.substr(4), "not a file of kept boards"},
      {"trailing byte", good + "x", "bytes after their end"},
      {"too many boards", withPayload(account + noVerifier + "\x05"), "too many kept boards"},
      {"no category",
       withPayload(account + noVerifier + "\x01" + std::string(4, '\0') + std::string("\x07\0\0\0", 4) +
                   std::string(8, '\0') + std::string(2, '\0')),
       "no category"},
      {"too many offers",
       withPayload(account + noVerifier + "\x01" + std::string(4, '\0') + std::string("\x01\0\0\0", 4) +
                   std::string(8, '\0') + std::string("\x65\0", 2)),
       "too many kept offers"},
      {"half a verifier", withPayload(account + std::string("\x01\0\0\0", 4) + std::string(2, '\0') + "\0"),
       "damaged password verifier"},
      {"payload left over", withPayload(account + noVerifier + std::string(1, '\0') + "z"),
       "bytes after their end"},
  };
  for (const auto& c : cases) {
    try {
      DecodeBoardCache(c.bytes);
      ADD_FAILURE() << c.what << " was read";
    } catch (const EBoardCache& e) {
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << c.what << ": " << e.Message();
    }
  }

  // Through the file: refused with one log line, nothing kept, never a
  // crash; the next save replaces it.
  testsupport::CaptureLog log;
  Rig rig;
  for (const std::string& bytes :
       {good.substr(0, good.size() / 2), std::string(), std::string(kKeptFileMaxSize + 1, 'x')}) {
    WriteAll(rig.cache.File(), bytes);
    EXPECT_FALSE(rig.cache.Load());
    EXPECT_TRUE(rig.cache.Empty());
  }
  EXPECT_EQ(log.Entries().size(), 3u) << log.All();
  EXPECT_NE(log.All().find("Kept boards refused: " + rig.cache.File() + ": the kept boards are cut short"),
            std::string::npos)
      << log.All();
  EXPECT_NE(log.All().find("too large"), std::string::npos) << log.All();
  // A folder where the file should be is refused too.
  std::filesystem::remove(rig.cache.File());
  std::filesystem::create_directory(rig.cache.File());
  EXPECT_FALSE(rig.cache.Load());
  std::filesystem::remove(rig.cache.File());
  // No file: nothing to say.
  const size_t before = log.Entries().size();
  EXPECT_FALSE(rig.cache.Load());
  EXPECT_EQ(log.Entries().size(), before);
}

TEST(KeptBoards, ASaveKilledAtAnyMomentLeavesTheOldFileOrTheNew) {
  Rig rig;
  rig.cache.Put(Board(kShenzhen, bcAll, kKeptOffersPerBoard));
  const std::string file = rig.cache.File();
  std::mt19937 random(25);
  std::set<int32_t> seen;
  int cutShort = 0;  // kills that fell while a new file was being written
  for (int round = 0; round < 40; ++round) {
    // The writer says when its first save is done, so the kill falls among
    // its saves however slowly a loaded machine lets it start.
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves new versions of the file without end: a city of its own each.
      ::close(started[0]);
      TBoardCache writer(rig.dir.Path().string(), "driver01");
      writer.Load();
      for (int32_t city = 1;; ++city) {
        writer.Put(Board(city, bcAll, kKeptOffersPerBoard));
        if (city == 1) {
          const char done = 1;
          (void)!::write(started[1], &done, 1);
        }
      }
    }
    ::close(started[1]);
    char done = 0;
    ASSERT_EQ(::read(started[0], &done, 1), 1) << "the writer ended before its first save";
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (std::filesystem::exists(file + ".tmp")) ++cutShort;
    TBoardCache reader(rig.dir.Path().string(), "driver01");
    ASSERT_TRUE(reader.Load()) << "round " << round;
    ASSERT_FALSE(reader.Empty());
    EXPECT_EQ(reader.Newest()->Items.size(), static_cast<size_t>(kKeptOffersPerBoard));
    seen.insert(reader.Newest()->City);
  }
  // The kills fell during saves (files of several versions were found,
  // and new files left half written), and a save after them works (the
  // temporary file left behind is reused).
  EXPECT_GT(seen.size(), 1u);
  EXPECT_GT(cutShort, 0);
  rig.cache.Load();
  rig.cache.Put(Board(kHangzhou, bcAll, 1));
  TBoardCache after(rig.dir.Path().string(), "driver01");
  ASSERT_TRUE(after.Load());
  EXPECT_EQ(after.Newest()->City, kHangzhou);
}

TEST(KeptBoards, ThePasswordVerifierKeepsNoPassword) {
  Rig rig;
  EXPECT_FALSE(rig.cache.CheckPassword("")) << "no verifier verifies nothing";
  rig.cache.Remember("s3cret-password", kCheapIterations);
  const TPasswordVerifier first = rig.cache.Data().Verifier;
  EXPECT_TRUE(rig.cache.CheckPassword("s3cret-password"));
  for (const char* wrong : {"", "s3cret-passwor", "s3cret-password ", "S3CRET-PASSWORD"})
    EXPECT_FALSE(rig.cache.CheckPassword(wrong)) << wrong;
  const std::string bytes = ReadAll(rig.cache.File());
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);

  // The same password again keeps the verifier; another one replaces it.
  rig.cache.Remember("s3cret-password", kCheapIterations);
  EXPECT_EQ(rig.cache.Data().Verifier, first);
  rig.cache.Remember("new-password", kCheapIterations);
  EXPECT_NE(rig.cache.Data().Verifier.Salt, first.Salt);
  EXPECT_FALSE(rig.cache.CheckPassword("s3cret-password"));
  TBoardCache again(rig.dir.Path().string(), "driver01");
  ASSERT_TRUE(again.Load());
  EXPECT_TRUE(again.CheckPassword("new-password"));

  // Two verifiers of one password differ (salted) and both verify it.
  const TPasswordVerifier a = MakePasswordVerifier("pw", kCheapIterations);
  const TPasswordVerifier b = MakePasswordVerifier("pw", kCheapIterations);
  EXPECT_NE(a.Digest, b.Digest);
  EXPECT_TRUE(VerifyPassword(a, "pw"));
  EXPECT_TRUE(VerifyPassword(b, "pw"));
  EXPECT_EQ(a.Iterations, kCheapIterations);
  EXPECT_EQ(MakePasswordVerifier("pw").Iterations, TPasswordVerifier::kDefaultIterations);
  // A verifier out of bounds verifies nothing (a crafted file cannot hold the check).
  TPasswordVerifier huge = a;
  huge.Iterations = TPasswordVerifier::kMaxIterations + 1;
  EXPECT_FALSE(VerifyPassword(huge, "pw"));
}

TEST(KeptBoards, AgeTexts) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {-5000, "刚刚"},
      {0, "刚刚"},
      {59999, "刚刚"},
      {60000, "1分钟前"},
      {3 * 60000 + 59999, "3分钟前"},
      {59 * 60000, "59分钟前"},
      {60 * 60000, "1小时前"},
      {23 * 3600000 + 1, "23小时前"},
      {24 * 3600000LL, "1天前"},
      {400 * 24 * 3600000LL, "400天前"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeptAgeText(c.ms), c.text) << c.ms;
}

}  // namespace
