// A page of board messages: the list form carried inside the list responses.
//
// Form: "ZRML", UInt16 version 1, Int32 entry count, a flag byte (written 0,
// ignored when read), then the entries: each an item's stream form (full or
// compact, told apart by its first bytes).
//
// Entries usually hold a TMsgItem that the caller owns (Add); an entry can
// instead hold one item already in serialized form (AddData), which the
// list writes as it is (the exchange puts compact items there). Items that
// LoadFromStream creates are owned by the list and freed by Clear and the
// destructor. A list is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgItem.h"

class TMsgList : public TMsgBase {
 public:
  TMsgList() = default;
  TMsgList(const TMsgList&) = delete;
  TMsgList& operator=(const TMsgList&) = delete;
  ~TMsgList() override = default;

  // Appends an entry holding Item (not owned; it must outlive the list's use).
  void Add(TMsgItem* item);
  // Appends an entry holding one item in serialized form (full or compact).
  void AddData(std::string data);
  // Empties the entries and frees the items the list created.
  void Clear();
  int Count() const { return static_cast<int>(FItems.size()); }
  // The entry's item, or nullptr for a serialized entry. An index outside
  // 0..Count()-1 raises Exception "下标超界".
  TMsgItem* Items(int index) const;
  // The entry's serialized form (empty for an entry holding an item).
  const std::string& Data(int index) const;

  void SaveToStream(TStream& stream) const override;
  // Raises "无效的信息列表标记" / "不支持的信息列表版本" for a bad head; the
  // item errors pass through. On failure the list holds what it read so far.
  void LoadFromStream(TStream& stream) override;

 private:
  struct TEntry {
    std::string data;
    TMsgItem* item = nullptr;
  };
  const TEntry& Entry(int index) const;

  std::vector<TEntry> FItems;
  std::vector<std::unique_ptr<TMsgItem>> FOwned;
};
