// The boards kept for a dead zone: the newest page of each list the user
// looked at (city and category), as the board showed it, in a file of the
// account's own in the settings folder. After a login the main window shows
// the kept page at once, marked with its age, until the first answer
// replaces it; when no server can be reached the login window opens it
// read-only, after the password checks against the verifier kept beside it.
//
// What is kept of a board: the loaded slots from the top down without a
// gap, at most kKeptOffersPerBoard, their texts as shown; a telephone
// number only where the user opened it (or the offer is the account's own),
// any other number becomes the "$1" code (ask the server). At most
// kKeptBoards lists, the most recently kept first.
//
// The file ("board-<hex>.kept", the hex naming the account) is written
// whole to "<file>.tmp" (mode 0600), flushed to the device and renamed over
// the old one, so a save cut short by a kill leaves the old file or the new
// one, never a part. Its layout, all integers little-endian:
//
//   "WMQPTKB" version(1)                 8 bytes
//   payload length                       u32
//   payload:
//     account (GBK)                      str8
//     verifier: iterations u32, salt str8, digest str8 (all empty: none)
//     board count                        u8  (<= kKeptBoards)
//     per board: city i32, category i32, kept-at i64 (ms since 1970),
//                offer count u16 (<= kKeptOffersPerBoard), then per offer:
//                key i64, time u32, category i32, location i32, state u16,
//                flags u8 (1: number opened), content str16, tel str8,
//                publisher str8
//   CRC-32 of everything before it       u32
//
// (strN: an N-bit length, then that many bytes.) A file that is damaged,
// cut short, of another version, too large, or that names another account
// is refused with a log line and left alone until the next save replaces it.
//
// Threads: a TBoardCache belongs to one thread at a time (the login thread
// fills the verifier, then the user-interface thread keeps boards).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/uBoard.h"
#include "platform/PasswordVerifier.h"

// A kept file that cannot be used (damaged, cut short, another account).
class EBoardCache : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr int32_t kKeptOffersPerBoard = 100;
inline constexpr int32_t kKeptBoards = 4;
// The largest kept file read (far above what the limits above can make).
inline constexpr size_t kKeptFileMaxSize = 8u << 20;

// One kept list: its newest page as shown.
struct TKeptBoard {
  int32_t City = 0;
  int32_t Category = bcAll;
  int64_t KeptAt = 0;             // ms since 1970 (wall clock)
  std::vector<TMyMsgItem> Items;  // newest first, every one loaded
};

// What one account's file holds.
struct TBoardCacheData {
  std::string Account;  // GBK, as the login sent it
  TPasswordVerifier Verifier;
  std::vector<TKeptBoard> Boards;  // the most recently kept first
};

// The file's bytes, and back. Decode raises EBoardCache (naming what is
// wrong) for anything Encode would not have written.
std::string EncodeBoardCache(const TBoardCacheData& data);
TBoardCacheData DecodeBoardCache(std::string_view bytes);

// The kept page of Store (City's list in Category) for Account at Now (ms
// since 1970): see above.
TKeptBoard KeptBoardOf(const TBoardStore& store, int32_t city, int32_t category, int64_t now,
                       std::string_view account);

// How old a kept page is, in the board's words (UTF-8): "刚刚" below a
// minute (or when the clock went back), "3分钟前", "2小时前", "5天前".
std::string KeptAgeText(int64_t ageMs);
// Ms until KeptAgeText(AgeMs + passed) differs from KeptAgeText(AgeMs).
int64_t KeptAgeTextChangesIn(int64_t ageMs);

// One account's kept boards and their file.
class TBoardCache : public TBoardKeeper {
 public:
  // Folder: the settings folder; Account: GBK. Clock: ms since 1970
  // (empty: the system's).
  TBoardCache(std::string folder, std::string account, std::function<int64_t()> clock = {});

  // The file of Account in Folder.
  static std::string FileName(const std::string& folder, std::string_view account);
  const std::string& File() const { return file_; }
  const std::string& Account() const { return data_.Account; }

  // Reads the file. False when there is none, or when it is refused
  // (damaged, another account: one log line naming the file and why); the
  // object then holds nothing kept. Never raises.
  bool Load();
  // Writes the file (see above). Raises Exception on a failure to write.
  void Save() const;

  const TBoardCacheData& Data() const { return data_; }
  // The kept page of City's list in Category, or of the list kept last;
  // null when none is kept.
  const TKeptBoard* Find(int32_t city, int32_t category) const;
  const TKeptBoard* Newest() const;
  bool Empty() const { return data_.Boards.empty(); }
  // Ms since 1970 now.
  int64_t Now() const;

  // Puts Board first (in place of the same list), drops what exceeds
  // kKeptBoards, and saves; a failure to save is logged.
  void Put(TKeptBoard board);
  // TBoardKeeper: Put(KeptBoardOf(Store, City, Category, Now(), account)).
  void Keep(const TBoardStore& store, int32_t city, int32_t category) override;

  // After a successful login with Password: a new verifier when the one
  // kept does not verify Password, saved (failures logged). Iterations:
  // the cost of a new one.
  void Remember(std::string_view password, uint32_t iterations = TPasswordVerifier::kDefaultIterations);
  // Remember in two steps, for a caller that derives away from the thread
  // that owns this object: the verifier to keep for Password when Current
  // (a copy of Verifier()) does not verify it, else none (any thread; raises
  // Exception when the derivation fails); then SetVerifier keeps and saves it.
  static std::optional<TPasswordVerifier> VerifierFor(const TPasswordVerifier& current,
                                                      std::string_view password, uint32_t iterations);
  void SetVerifier(TPasswordVerifier verifier);
  const TPasswordVerifier& Verifier() const { return data_.Verifier; }
  // Whether Password is the one of the last successful login kept here.
  bool CheckPassword(std::string_view password) const;

 private:
  void SaveOrLog() const;

  std::string file_;
  std::function<int64_t()> clock_;
  TBoardCacheData data_;
};
