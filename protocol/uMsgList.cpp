/*
 * Keeps an ordered list of entries, each either an item pointer or a block of bytes already in
 * item stream form, and writes or reads them as one list stream. Add keeps only the pointer; items
 * made by LoadFromStream are owned by FOwned until Clear.
 */
#include "protocol/uMsgList.h"

#include <cstring>

#include "protocol/uMsgConst.h"

void TMsgList::Add(TMsgItem* item) { FItems.push_back(TEntry{std::string(), item}); }

void TMsgList::AddData(std::string data) { FItems.push_back(TEntry{std::move(data), nullptr}); }

void TMsgList::Clear() {
  FItems.clear();
  FOwned.clear();
}

const TMsgList::TEntry& TMsgList::Entry(int index) const {
  if (index < 0 || index >= Count()) throw Exception(Utf8ToGbk("下标超界"));
  return FItems[static_cast<size_t>(index)];
}

TMsgItem* TMsgList::Items(int index) const { return Entry(index).item; }

const std::string& TMsgList::Data(int index) const { return Entry(index).data; }

void TMsgList::SaveToStream(TStream& stream) const {
  TMsgEncoder::WriteRaw(stream, MsgConst::ListTag, 4);
  TMsgEncoder::WriteUInt16(stream, MsgConst::ListVersion);
  TMsgEncoder::WriteInt32(stream, Count());
  // A constant false flag; LoadFromStream reads it and ignores it.
  TMsgEncoder::WriteBool(stream, false);
  for (const TEntry& e : FItems) {
    if (e.item) {
      e.item->SaveToStream(stream);
    } else {
      // Data entries are written verbatim and must already be in an item stream form for the list
      // to load back.
      TMsgEncoder::WriteRaw(stream, e.data);
    }
  }
}

void TMsgList::LoadFromStream(TStream& stream) {
  // A load that fails partway leaves the items read before the failure in the list.
  Clear();
  char tag[4];
  stream.ReadBuffer(tag, 4);
  if (std::memcmp(tag, MsgConst::ListTag, 4) != 0) throw Exception(Utf8ToGbk("无效的信息列表标记"));
  if (TMsgDecoder::ReadUInt16(stream) != MsgConst::ListVersion) throw Exception(Utf8ToGbk("不支持的信息列表版本"));
  const int32_t count = TMsgDecoder::ReadInt32(stream);
  TMsgDecoder::ReadBool(stream);
  // Nothing is reserved from the count: a forged count fails at the end of
  // the bytes, after as many items as they really held.
  for (int32_t i = 0; i < count; ++i) {
    FOwned.push_back(std::make_unique<TMsgItem>());
    TMsgItem* item = FOwned.back().get();
    item->LoadFromStream(stream);
    Add(item);
  }
}
