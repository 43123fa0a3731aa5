// The request and response catalogue of the message servers.
//
// Every exchange is one request answered by one response. A request travels
// as a packet: the marker ">" (0x3E), its command code, its layout version and
// then its body (SaveToString), all sent as one byte string with no length
// and no checksum. A response carries no header: the sender knows which class
// it expects and reads it straight from the connection's buffered stream.
//
// Each class writes and reads its fields in wire order with the coder
// primitives of uMsgBase.h, in both directions: the client writes requests
// and reads responses; the local exchange reads requests and writes
// responses. Texts are GBK. Fields the client does not use are still read
// and carried. A short read raises EReadError and leaves the object partly
// filled; request classes never fail while they are written.
//
// Objects belong to the thread that performs the exchange.
//
// This unit holds the packet helpers, the catalogue table, the Check text,
// the area-server table and the classes of the exchanges on the session's
// connection; uMsgPackEx.h holds those of the exchanges that run on
// connections of their own (usage report, network test).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protocol/uMsgConst.h"
#include "protocol/uMsgBase.h"
#include "zrbase/ZRSysUtils.h"

// ------------------------------------------------------------ shared texts

// The fixed texts that this protocol shares with the service. They are
// values of the service rather than of the program: the defaults below match
// the local exchange, and the deployment settings may replace them. Both
// ends must use the same values.
struct TMPSharedTexts {
  // Put in front of the user name before the Check digest (five bytes).
  std::string CheckPrefix{MsgConst::CheckPrefix};
  // Put after the user name before the Check digest (two bytes).
  std::string CheckSuffix{MsgConst::CheckSuffix};
};

// The Check text of a user name: the MD5 digest of CheckPrefix + UserName
// (GBK bytes) + CheckSuffix, as 32 upper-case hexadecimal digits, high nibble
// first. Sent by TMPGetUserInfo01Request and TMPChgMIS01Request.
std::string MPCheckText(std::string_view userName, const TMPSharedTexts& texts = {});

// -------------------------------------------------------- requests, packets

// Base of every request: a message with a command code and a layout version.
class TMPRequest : public TMsgBase {
 public:
  virtual uint8_t Command() const = 0;
  virtual uint8_t Version() const = 0;
  // Whether the request may be sent once more when its connection turned
  // out closed before any answer came: the catalogue's SafeToRepeat for its
  // command (false for a command it does not hold).
  bool SafeToRepeat() const;
};

// Base of every response.
class TMPResponse : public TMsgBase {};

// Gives a request class its command code and version, both at class level
// (kCommand, kVersion) and through the object.
template <uint8_t C, uint8_t V>
class TMPRequestOf : public TMPRequest {
 public:
  static constexpr uint8_t kCommand = C;
  static constexpr uint8_t kVersion = V;
  uint8_t Command() const override { return C; }
  uint8_t Version() const override { return V; }
};

// The first byte of every request packet.
inline constexpr uint8_t kMPPacketMarker = 0x3E;  // ">"

// The packet of a request: ">", command, version, then the body.
std::string MPPacket(const TMPRequest& request);

// A packet that does not begin with the marker.
class EMPBadPacket : public Exception {
 public:
  EMPBadPacket();
};

struct TMPPacketHeader {
  uint8_t Command = 0;
  uint8_t Version = 0;
};

// The receiving side: reads the three header bytes of a packet. Raises
// EReadError when fewer arrive and EMPBadPacket when the marker is wrong. The
// body follows in the stream; MPNewRequest says which class reads it.
TMPPacketHeader MPReadPacketHeader(TStream& stream);

// One line of the catalogue: a command, its request and its response class,
// and whether the request is safe to repeat: sending it twice leaves the
// service as sending it once (log-in, pages, searches, look-ups, the version
// check). Publishing and changes of state are not: a repeat could act twice.
struct TMPCatalogueEntry {
  uint8_t Command;
  uint8_t Version;
  const char* RequestName;
  const char* ResponseName;
  std::unique_ptr<TMPRequest> (*NewRequest)();
  std::unique_ptr<TMPResponse> (*NewResponse)();
  bool SafeToRepeat;
};

// Every command of the protocol, in the catalogue's order.
std::span<const TMPCatalogueEntry> MPCatalogue();

// A fresh request / response object for a command and version; nullptr for a
// pair the catalogue does not hold.
std::unique_ptr<TMPRequest> MPNewRequest(uint8_t command, uint8_t version);
std::unique_ptr<TMPResponse> MPNewResponse(uint8_t command, uint8_t version);

// --------------------------------------------------------- area servers

// The area-server table of the login response: alternative message-server
// addresses. Wire form: Int32 count N, then N entries of 8 bytes. At most 16
// entries; a count of 0 or less carries none and is kept as it came.
class TAreaServers_32 {
 public:
  static constexpr int32_t kMaxCount = 16;

  // A count above 16 ("Overload").
  class EOverload : public Exception {
   public:
    EOverload() : Exception("Overload") {}
  };

  struct TEntry {
    int32_t Reserved = 0;  // not used by the client
    uint32_t Address = 0;  // IPv4, first octet most significant: 10.1.2.3 is 0x0A010203
    bool operator==(const TEntry&) const = default;
  };

  // Raises EOverload for a count above 16 before anything else is read.
  void LoadFromStream(TStream& stream);
  // Writes the count and max(Count, 0) entries; EOverload above 16.
  void SaveToStream(TStream& stream) const;

  // Appends an entry; EOverload when the table is full.
  void Add(uint32_t address, int32_t reserved = 0);
  void Clear() { *this = TAreaServers_32(); }

  bool operator==(const TAreaServers_32& o) const;

  int32_t Count = 0;
  std::array<TEntry, kMaxCount> Items{};
};

// ------------------------------------------------------------------ login

class TMPLogin03Request : public TMPRequestOf<0x10, 3> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  // The ClientVersion of a program build number: B + 4 * 2^16 + 2 * 2^24.
  static int32_t MakeClientVersion(uint16_t build) { return build + (4 << 16) + (2 << 24); }

  std::string UserName;  // EncStr
  std::string Password;  // EncStr
  std::string Terminal;  // EncStr, opaque
  int32_t ClientVersion = 0;
};

// The user block that the login response and the publisher details share:
// the same fields in the same order (the login response puts a few more
// between them, and carries its texts as Str where the details envelope
// theirs).
struct TMPUserFields {
  int32_t UserType = 0;   // 2: "正式", else "试用"
  int32_t UserScope = 0;  // 11: "全国", else "本地"
  int32_t Region = 0;     // home region
  std::string Tel1;
  std::string Tel2;
  std::string Tel3;  // mobile
  std::string Tel4;  // network number
  uint8_t Byte1 = 0;
  uint8_t Byte2 = 0;
  // (a reserved UInt16 follows Byte2 on the wire: written as 0, read and ignored)
  std::string RealName;
  std::string NickName;
  int16_t Short1 = 0;
  std::string Text1;
  std::string Company;
  std::string Address;
  std::string Url;
  std::string Site;  // plain text or a small XML text with "<url>" and "</url>"
  int32_t Value4 = 0;
  std::string Text2;
};

// Wire order: Result, ServerTime, EchoA, UserType, UserScope, Region, Date1,
// Date2, Tel1..Tel4 (Str), PublishRight, PublishInterval, Value3, Byte1,
// Byte2, reserved UInt16, RealName, NickName, Short1, Text1, Company,
// Address, Url, Site (Str), Value4, EchoB, Text2 (Str), AreaServers.
class TMPLogin03Response : public TMPResponse, public TMPUserFields {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Result = 0;  // 0 success, 1 no such user, 2 wrong password
  double ServerTime = 0;
  int32_t EchoA = 0;
  double Date1 = 0;
  double Date2 = 0;
  int32_t PublishRight = 0;     // negative: may not publish
  int32_t PublishInterval = 0;  // milliseconds between two publications
  int32_t Value3 = 0;
  int32_t EchoB = 0;
  TAreaServers_32 AreaServers;
};

// ----------------------------------------------------------- board pages

class TMPGetNew02Request : public TMPRequestOf<0x21, 2> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Kind = 0;  // mcBoth, mcVehicle or mcFreight (protocol/uMsgCategory.h)
  int32_t Region = 0;
  int32_t KnownTotal = 0;
  int64_t NewestKey = 0;
  bool Flag = true;
};

class TMPGetOld02Request : public TMPRequestOf<0x22, 2> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Kind = 0;
  int32_t Region = 0;
  int32_t Start = 0;  // position of the newest message wanted
  int32_t Count = 0;
  bool Flag = true;
};

// The one layout of the four list responses. ListData holds a TMsgList in
// serialized form, newest message first, or nothing.
class TMPListResponse : public TMPResponse {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  bool Reset = false;
  int32_t Total = 0;
  std::string ListData;  // Str
};

class TMPGetNew02Response : public TMPListResponse {};
class TMPGetOld02Response : public TMPListResponse {};

// ------------------------------------------------------------------ search

class TMPSearchSetParam02Request : public TMPRequestOf<0x25, 2> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Kind = 0;
  std::string Regions;  // Str: region codes, 4 bytes little-endian each
  int32_t Reserved = 0;
  int32_t Options = 0x00030001;
  std::string OrKeys;   // Str: one keyword per CR LF line
  std::string AndKeys;  // Str: one keyword per CR LF line
};

// Base of the responses that are one Int32 Result.
class TMPResultResponse : public TMPResponse {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Result = 0;
};

class TMPSearchSetParam02Response : public TMPResultResponse {};  // 0: accepted

class TMPSearchGetNew01Request : public TMPRequestOf<0x26, 1> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t KnownTotal = 0;
};

class TMPSearchGetNew01Response : public TMPListResponse {};

class TMPSearchGetOld01Request : public TMPRequestOf<0x27, 1> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Start = 0;
  int32_t Count = 0;
};

class TMPSearchGetOld01Response : public TMPListResponse {};

// ------------------------------------------------------ publisher details

class TMPGetUserInfo01Request : public TMPRequestOf<0x18, 1> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  std::string UserName;  // EncStr
  std::string Check;     // EncStr: MPCheckText(UserName)
};

// Wire order: Status, Value0, UserType, UserScope, Region, Tel1..Tel4,
// Byte1, Byte2, reserved UInt16, RealName, NickName, Short1, Text1, Company,
// Address, Url, Site, Value4, Text2. Every text is enveloped on the wire
// (EncStr) and kept opened here.
class TMPGetUserInfo01Response : public TMPResponse, public TMPUserFields {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  bool Status = false;
  int32_t Value0 = 0;
};

// -------------------------------------------------------- telephone text

class TMPGetMsgItemTel01Request : public TMPRequestOf<0x29, 1> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Region = 0;  // 0 for search results
  int32_t Position = 0;
  int64_t Key = 0;
  int32_t Kind = 0;  // 0 for search results
  bool Flag = false;  // true for a region list
};

// Tel and Publisher are kept as they came (possibly enveloped); the
// accessors open a copy and raise the envelope errors for a damaged one.
class TMPGetMsgItemTel01Response : public TMPResponse {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  std::string GetTel() const;
  std::string GetPublisher() const;

  int64_t Key = 0;
  std::string Tel;        // Str
  std::string Publisher;  // Str
};

// --------------------------------------------------------- state change

class TMPChgMIS01Request : public TMPRequestOf<0x2C, 1> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int64_t Key = 0;
  int32_t Category = 0;
  int32_t Location = 0;
  std::string Publisher;  // EncStr
  std::string Check;      // EncStr: MPCheckText(Publisher)
  uint16_t NewState = 0;  // 1 deal closed, 47 deleted
};

class TMPChgMIS01Response : public TMPResultResponse {};

// ----------------------------------------------------------------- publish

class TMPUpload01Request : public TMPRequestOf<0x30, 2> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Category = 0;  // mcFreight or mcVehicle (protocol/uMsgCategory.h)
  int32_t CityFrom = 0;
  int32_t CityPut = 0;
  int32_t CityTo = 0;
  std::string Content;  // Str
  std::string Tel;      // Str
  int32_t UserRegion = 0;
  std::string UserName;  // Str
};

class TMPUpload01Response : public TMPResultResponse {};  // > 0: accepted
