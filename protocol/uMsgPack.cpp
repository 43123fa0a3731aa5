/*
 * Implements the packet helpers, the command catalogue and the wire forms of the session's
 * messages. MPPacket puts the marker, command and version bytes before a request body, and
 * MPReadPacketHeader checks those three bytes on the receiving side. A constant table maps each
 * (command, version) pair to factories for its request and response classes and to a repeat flag.
 * Find scans that table, and SafeToRepeat, MPNewRequest and MPNewResponse all go through Find.
 * Each message states its field order once, as a generic lambda, and MP_DEFINE_WIRE turns that
 * lambda into both SaveToStream and LoadFromStream; the area-server table is coded by hand.
 */
#include "protocol/uMsgPack.h"

#include "protocol/uMsgPackEx.h"
#include "protocol/uMsgPackWire.h"
#include "zrbase/ZRHash.h"

// -------------------------------------------------------------- Check text

std::string MPCheckText(std::string_view userName, const TMPSharedTexts& texts) {
  // The digest covers the bytes of prefix, user name and suffix in that order. The user name is
  // hashed exactly as passed, so any conversion to GBK is the caller's job.
  std::string input;
  input.reserve(texts.CheckPrefix.size() + userName.size() + texts.CheckSuffix.size());
  input.append(texts.CheckPrefix).append(userName).append(texts.CheckSuffix);
  return MD5HexOfText(input);
}

// ----------------------------------------------------------------- packets

std::string MPPacket(const TMPRequest& request) {
  // For command 0x10, version 3, the packet starts 3E 10 03 and the body follows at once. There is
  // no length field, so the receiver learns which class reads the body only from these two bytes.
  std::string packet{static_cast<char>(kMPPacketMarker), static_cast<char>(request.Command()),
                     static_cast<char>(request.Version())};
  packet += request.SaveToString();
  return packet;
}

EMPBadPacket::EMPBadPacket() : Exception(Utf8ToGbk("无效的请求包标记")) {}

TMPPacketHeader MPReadPacketHeader(TStream& stream) {
  uint8_t head[3];
  // The marker is checked, but the pair is not looked up here. An unknown command still returns a
  // header, and it shows up later as nullptr from MPNewRequest.
  stream.ReadBuffer(head, 3);
  if (head[0] != kMPPacketMarker) throw EMPBadPacket();
  return {head[1], head[2]};
}

namespace {

// Command and version come from the request class's own constants, so a catalogue line cannot
// disagree with that class's Command() and Version(). The lambdas capture nothing, so they convert
// to plain function pointers, which keeps the table constexpr.
template <class Req, class Resp>
constexpr TMPCatalogueEntry Entry(const char* requestName, const char* responseName, bool safeToRepeat) {
  return {Req::kCommand,
          Req::kVersion,
          requestName,
          responseName,
          []() -> std::unique_ptr<TMPRequest> { return std::make_unique<Req>(); },
          []() -> std::unique_ptr<TMPResponse> { return std::make_unique<Resp>(); },
          safeToRepeat};
}

// For example, MP_ENTRY(Login03, kRepeatable) names TMPLogin03Request and TMPLogin03Response, both
// as types and as text.
#define MP_ENTRY(Op, repeat) \
  Entry<TMP##Op##Request, TMP##Op##Response>("TMP" #Op "Request", "TMP" #Op "Response", repeat)

constexpr bool kRepeatable = true;
constexpr bool kActsOnce = false;

// Find returns the first match, so if a pair appeared twice, the later line would never be
// reached.
constexpr TMPCatalogueEntry kCatalogue[] = {
    MP_ENTRY(Login03, kRepeatable),         MP_ENTRY(GetNew02, kRepeatable),
    MP_ENTRY(GetOld02, kRepeatable),        MP_ENTRY(SearchSetParam02, kRepeatable),
    MP_ENTRY(SearchGetNew01, kRepeatable),  MP_ENTRY(SearchGetOld01, kRepeatable),
    MP_ENTRY(GetUserInfo01, kRepeatable),   MP_ENTRY(GetMsgItemTel01, kRepeatable),
    MP_ENTRY(ChgMIS01, kActsOnce),          MP_ENTRY(Upload01, kActsOnce),
    MP_ENTRY(UserReport02, kActsOnce),      MP_ENTRY(Upgrade01, kRepeatable),
};

#undef MP_ENTRY

const TMPCatalogueEntry* Find(uint8_t command, uint8_t version) {
  for (const auto& e : kCatalogue)
    if (e.Command == command && e.Version == version) return &e;
  return nullptr;
}

}  // namespace

std::span<const TMPCatalogueEntry> MPCatalogue() { return kCatalogue; }

bool TMPRequest::SafeToRepeat() const {
  // A request whose pair is not in the table reports false, so it is never sent again.
  const auto* e = Find(Command(), Version());
  return e && e->SafeToRepeat;
}

std::unique_ptr<TMPRequest> MPNewRequest(uint8_t command, uint8_t version) {
  const auto* e = Find(command, version);
  return e ? e->NewRequest() : nullptr;
}

std::unique_ptr<TMPResponse> MPNewResponse(uint8_t command, uint8_t version) {
  const auto* e = Find(command, version);
  return e ? e->NewResponse() : nullptr;
}

// ------------------------------------------------------------ area servers

void TAreaServers_32::LoadFromStream(TStream& stream) {
  // Only the upper bound is checked. A negative count skips the loop and is stored as it came.
  int32_t n = TMsgDecoder::ReadInt32(stream);
  if (n > kMaxCount) throw EOverload();
  // Clearing first keeps entries from an earlier load from lingering past the new count.
  Items = {};
  for (int32_t i = 0; i < n; ++i) {
    Items[i].Reserved = TMsgDecoder::ReadInt32(stream);
    Items[i].Address = static_cast<uint32_t>(TMsgDecoder::ReadInt32(stream));
  }
  // Count is set only after every entry has arrived. A short read therefore leaves the old Count
  // alongside entries that were already overwritten.
  Count = n;
}

void TAreaServers_32::SaveToStream(TStream& stream) const {
  if (Count > kMaxCount) throw EOverload();
  TMsgEncoder::WriteInt32(stream, Count);
  // A negative Count writes the count alone, with no entries.
  for (int32_t i = 0; i < Count; ++i) {
    TMsgEncoder::WriteInt32(stream, Items[i].Reserved);
    // The cast keeps the bit pattern, so an address such as 0xC0000001 travels as a negative Int32
    // and reads back unchanged.
    TMsgEncoder::WriteInt32(stream, static_cast<int32_t>(Items[i].Address));
  }
}

void TAreaServers_32::Add(uint32_t address, int32_t reserved) {
  // A negative count kept from a load is treated as an empty table before appending.
  if (Count < 0) Count = 0;
  if (Count >= kMaxCount) throw EOverload();
  Items[Count++] = {reserved, address};
}

// Only the first Count entries are compared, so two tables with equal counts but different zeroed
// tails still compare equal.
bool TAreaServers_32::operator==(const TAreaServers_32& o) const {
  if (Count != o.Count) return false;
  for (int32_t i = 0; i < Count; ++i)
    if (!(Items[i] == o.Items[i])) return false;
  return true;
}

// ---------------------------------------------------------------- messages
//
// Each wire order below is the field order of the class, read and written
// the same way.

namespace {

// Each lambda is called with a const message and a TWriter when saving, and with a mutable message
// and a TReader when loading. A field listed here is therefore written and read at the same
// position and width.
constexpr auto kLogin03Request = [](auto& m, auto& io) {
  io.EncStr(m.UserName);
  io.EncStr(m.Password);
  io.EncStr(m.Terminal);
  io.Int32(m.ClientVersion);
};

// Texts travel as plain Str here. The area-server table comes last and reads its own count.
constexpr auto kLogin03Response = [](auto& m, auto& io) {
  io.Int32(m.Result);
  io.Double(m.ServerTime);
  io.Int32(m.EchoA);
  io.Int32(m.UserType);
  io.Int32(m.UserScope);
  io.Int32(m.Region);
  io.Double(m.Date1);
  io.Double(m.Date2);
  io.Str(m.Tel1);
  io.Str(m.Tel2);
  io.Str(m.Tel3);
  io.Str(m.Tel4);
  io.Int32(m.PublishRight);
  io.Int32(m.PublishInterval);
  io.Int32(m.Value3);
  io.UInt8(m.Byte1);
  io.UInt8(m.Byte2);
  io.Reserved16();
  io.Str(m.RealName);
  io.Str(m.NickName);
  io.Int16(m.Short1);
  io.Str(m.Text1);
  io.Str(m.Company);
  io.Str(m.Address);
  io.Str(m.Url);
  io.Str(m.Site);
  io.Int32(m.Value4);
  io.Int32(m.EchoB);
  io.Str(m.Text2);
  io.Table(m.AreaServers);
};

constexpr auto kGetNew02Request = [](auto& m, auto& io) {
  io.Int32(m.Kind);
  io.Int32(m.Region);
  io.Int32(m.KnownTotal);
  io.Int64(m.NewestKey);
  io.Bool(m.Flag);
};

constexpr auto kGetOld02Request = [](auto& m, auto& io) {
  io.Int32(m.Kind);
  io.Int32(m.Region);
  io.Int32(m.Start);
  io.Int32(m.Count);
  io.Bool(m.Flag);
};

// This is defined on TMPListResponse, so the four list response classes inherit the same methods.
constexpr auto kListResponse = [](auto& m, auto& io) {
  io.Bool(m.Reset);
  io.Int32(m.Total);
  io.Str(m.ListData);
};

constexpr auto kResultResponse = [](auto& m, auto& io) { io.Int32(m.Result); };

constexpr auto kSearchSetParam02Request = [](auto& m, auto& io) {
  io.Int32(m.Kind);
  io.Str(m.Regions);
  io.Int32(m.Reserved);
  io.Int32(m.Options);
  io.Str(m.OrKeys);
  io.Str(m.AndKeys);
};

constexpr auto kSearchGetNew01Request = [](auto& m, auto& io) { io.Int32(m.KnownTotal); };

constexpr auto kSearchGetOld01Request = [](auto& m, auto& io) {
  io.Int32(m.Start);
  io.Int32(m.Count);
};

constexpr auto kGetUserInfo01Request = [](auto& m, auto& io) {
  io.EncStr(m.UserName);
  io.EncStr(m.Check);
};

// Unlike the login order, this one has no dates or echo fields, and every text is an EncStr.
constexpr auto kGetUserInfo01Response = [](auto& m, auto& io) {
  io.Bool(m.Status);
  io.Int32(m.Value0);
  io.Int32(m.UserType);
  io.Int32(m.UserScope);
  io.Int32(m.Region);
  io.EncStr(m.Tel1);
  io.EncStr(m.Tel2);
  io.EncStr(m.Tel3);
  io.EncStr(m.Tel4);
  io.UInt8(m.Byte1);
  io.UInt8(m.Byte2);
  io.Reserved16();
  io.EncStr(m.RealName);
  io.EncStr(m.NickName);
  io.Int16(m.Short1);
  io.EncStr(m.Text1);
  io.EncStr(m.Company);
  io.EncStr(m.Address);
  io.EncStr(m.Url);
  io.EncStr(m.Site);
  io.Int32(m.Value4);
  io.EncStr(m.Text2);
};

constexpr auto kGetMsgItemTel01Request = [](auto& m, auto& io) {
  io.Int32(m.Region);
  io.Int32(m.Position);
  io.Int64(m.Key);
  io.Int32(m.Kind);
  io.Bool(m.Flag);
};

// Tel and Publisher are read as Str and kept in that form; the accessors below open them.
constexpr auto kGetMsgItemTel01Response = [](auto& m, auto& io) {
  io.Int64(m.Key);
  io.Str(m.Tel);
  io.Str(m.Publisher);
};

constexpr auto kChgMIS01Request = [](auto& m, auto& io) {
  io.Int64(m.Key);
  io.Int32(m.Category);
  io.Int32(m.Location);
  io.EncStr(m.Publisher);
  io.EncStr(m.Check);
  io.UInt16(m.NewState);
};

constexpr auto kUpload01Request = [](auto& m, auto& io) {
  io.Int32(m.Category);
  io.Int32(m.CityFrom);
  io.Int32(m.CityPut);
  io.Int32(m.CityTo);
  io.Str(m.Content);
  io.Str(m.Tel);
  io.Int32(m.UserRegion);
  io.Str(m.UserName);
};

}  // namespace

// Each line defines both SaveToStream and LoadFromStream of its class from one field order.
MP_DEFINE_WIRE(TMPLogin03Request, kLogin03Request)
MP_DEFINE_WIRE(TMPLogin03Response, kLogin03Response)
MP_DEFINE_WIRE(TMPGetNew02Request, kGetNew02Request)
MP_DEFINE_WIRE(TMPGetOld02Request, kGetOld02Request)
MP_DEFINE_WIRE(TMPListResponse, kListResponse)
MP_DEFINE_WIRE(TMPResultResponse, kResultResponse)
MP_DEFINE_WIRE(TMPSearchSetParam02Request, kSearchSetParam02Request)
MP_DEFINE_WIRE(TMPSearchGetNew01Request, kSearchGetNew01Request)
MP_DEFINE_WIRE(TMPSearchGetOld01Request, kSearchGetOld01Request)
MP_DEFINE_WIRE(TMPGetUserInfo01Request, kGetUserInfo01Request)
MP_DEFINE_WIRE(TMPGetUserInfo01Response, kGetUserInfo01Response)
MP_DEFINE_WIRE(TMPGetMsgItemTel01Request, kGetMsgItemTel01Request)
MP_DEFINE_WIRE(TMPGetMsgItemTel01Response, kGetMsgItemTel01Response)
MP_DEFINE_WIRE(TMPChgMIS01Request, kChgMIS01Request)
MP_DEFINE_WIRE(TMPUpload01Request, kUpload01Request)

std::string TMPGetMsgItemTel01Response::GetTel() const {
  // Decrypting a copy leaves the stored field in wire form, so the accessor can be called again.
  // Any error from Decrypt reaches the caller.
  std::string t = Tel;
  TMsgDecoder::Decrypt(t);
  return t;
}

std::string TMPGetMsgItemTel01Response::GetPublisher() const {
  std::string t = Publisher;
  TMsgDecoder::Decrypt(t);
  return t;
}
