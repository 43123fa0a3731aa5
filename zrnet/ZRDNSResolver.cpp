/*
 * Builds DNS query packets, sends one over UDP and decodes the reply into typed record objects.
 * BuildQuery fills header_ and packet_. Resolve sends packet_ and hands the received bytes to
 * ParseReply, which checks them against header_'s Id and packet_'s size and then calls
 * ParseRecords. ParseRecords reads each record's fixed fields, picks its class with MakeRecord and
 * lets the record's ParseData read its RDATA.
 */
#include "zrnet/ZRDNSResolver.h"

#include <chrono>
#include <mutex>
#include <random>

#include "zrnet/ZRSocketHandler.h"

namespace {

// The resolver's own datagram handler: a UDP IO handler with nothing added.
class TUDPHandler : public TZRUDPIOHandler {};

// Indexed by TZRDNSQueryType: entries 0..15 are TYPE codes 1..16 and the last, for qtSTAR, is 255,
// so the order must follow the enumeration.
constexpr uint16_t kTypeCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 255};

// Raised by the bounds checks of the name reader and the record parser.
[[noreturn]] void RaiseOutside() { throw Exception("Invalid Packet Size 3"); }

uint8_t ByteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// A big-endian (network order) 16-bit read; callers check that both bytes lie inside S.
uint16_t Word(std::string_view s, size_t i) {
  return static_cast<uint16_t>(ByteAt(s, i) << 8 | ByteAt(s, i + 1));
}

uint32_t Long(std::string_view s, size_t i) {
  return static_cast<uint32_t>(ByteAt(s, i)) << 24 | static_cast<uint32_t>(ByteAt(s, i + 1)) << 16 |
         static_cast<uint32_t>(ByteAt(s, i + 2)) << 8 | ByteAt(s, i + 3);
}

void AppendWord(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}

// Bytes 0..3 of Data as "%d.%d.%d.%d"; missing bytes read as 0.
std::string DottedAddress(std::string_view data) {
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(i < data.size() ? ByteAt(data, i) : 0);
  }
  return text;
}

// A domain name of RDATA; a field whose start lies past the data stays empty.
std::string DataName(std::string_view reply, size_t& pos) {
  // DNSReadName moves Pos past the name, so a following field starts after it.
  return pos < reply.size() ? DNSReadName(reply, pos) : std::string();
}

// A 32-bit number of RDATA; one whose bytes are not all present reads as 0.
uint32_t DataLong(std::string_view reply, size_t& pos) {
  uint32_t v = 0;
  if (pos + 4 <= reply.size()) v = Long(reply, pos);
  // Pos advances even when the bytes are missing, so every later number of the record also reads
  // as 0.
  pos += 4;
  return v;
}

// One character string: a length byte and that many bytes (fewer when the
// data ends first). Fewer than two bytes left give the empty text and leave
// Pos alone.
std::string ReadCharString(std::string_view data, size_t& pos) {
  // At least a length byte and one more byte must remain, so a length byte that is the data's last
  // byte reads as empty.
  if (pos >= data.size() || data.size() - pos < 2) return std::string();
  const size_t len = ByteAt(data, pos);
  // substr clips to the bytes left: a length byte of 5 with 3 bytes after it gives those 3 bytes
  // and moves Pos 6 on, past the data, so the next call returns empty.
  std::string text(data.substr(pos + 1, len));
  pos += len + 1;
  return text;
}

// NS and PTR share the name parser and A the address parser; any TYPE code without a case here,
// 255 included, gets the base class, which keeps only RData.
std::unique_ptr<TZRDNSQueryResultRecord> MakeRecord(uint16_t type) {
  switch (type) {
    case 1: return std::make_unique<TZRDNSQRRA>();
    case 2: return std::make_unique<TZRDNSQRRNS>();
    case 5: return std::make_unique<TZRDNSQRRNAME>();
    case 6: return std::make_unique<TZRDNSQRRSOA>();
    case 11: return std::make_unique<TZRDNSQRRWKS>();
    case 12: return std::make_unique<TZRDNSQRRPTR>();
    case 13: return std::make_unique<TZRDNSQRRHINFO>();
    case 14: return std::make_unique<TZRDNSQRRMINFO>();
    case 15: return std::make_unique<TZRDNSQRRMX>();
    case 16: return std::make_unique<TZRDNSQRRText>();
    default: return std::make_unique<TZRDNSQueryResultRecord>();
  }
}

void AppendLabel(std::string& packet, std::string_view piece) {
  packet += static_cast<char>(piece.size() & 0xFF);
  packet += piece;
}

// QNAME for Name: one length-prefixed label per "."-separated piece (a
// trailing "." adds none), then the zero byte. A PTR question for a name
// without "in-addr" asks for the reversed pieces under in-addr.arpa.
void AppendQName(std::string& packet, std::string_view name, bool reverse) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // An empty name gives no pieces and so a QNAME of the zero byte alone; "a.bc" gives the bytes 1
  // a 2 b c 0.
  while (start < name.size()) {
    const size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(name.substr(start));
      break;
    }
    pieces.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  if (reverse) {
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) AppendLabel(packet, *it);
    AppendLabel(packet, "in-addr");
    AppendLabel(packet, "arpa");
  } else {
    for (auto piece : pieces) AppendLabel(packet, piece);
  }
  packet += '\0';
}

uint16_t RandomId() {
  static std::mutex mutex;
  static std::mt19937 generator;
  std::lock_guard<std::mutex> lock(mutex);
  // The static generator is reseeded from the system clock on every call; the mutex serialises
  // callers because the generator is shared.
  generator.seed(static_cast<std::mt19937::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65534)(generator));
}

}  // namespace

// T indexes kTypeCodes directly, so it must be a member of the enumeration.
uint16_t DNSQueryTypeCode(TZRDNSQueryType t) { return kTypeCodes[t]; }

// The Id is drawn only when the header is constructed, so one resolver sends the same Id with all
// its queries.
TZRDNSHeader::TZRDNSHeader() : Id(RandomId()) {}

std::string DNSReadName(std::string_view reply, size_t& pos) {
  const size_t len = reply.size();
  size_t p = pos;
  if (p >= len) RaiseOutside();
  std::string name;
  bool jumped = false;
  // After holds where the name continues past its first pointer; Pos ends there when any pointer
  // was followed.
  size_t after = 0;
  // Bytes examined so far: a name that has looked at more bytes than the
  // reply holds must be going round a loop of pointers.
  size_t examined = 0;
  auto examine = [&](size_t n) {
    examined += n;
    if (examined > len) throw Exception("Invalid Name Pointer " + std::to_string(p));
  };
  for (;;) {
    uint8_t b = ByteAt(reply, p);
    // The top two bits 11 mark a compression pointer whose low 14 bits are an offset: the bytes C0
    // 0C jump to offset 12. Chained pointers are all followed before a label is read.
    while ((b & 0xC0) == 0xC0) {
      if (p + 1 >= len) RaiseOutside();
      examine(2);
      // Only the first pointer decides where the caller resumes; later jumps do not change it.
      if (!jumped) {
        jumped = true;
        after = p + 2;
      }
      p = static_cast<size_t>(b & 0x3F) << 8 | ByteAt(reply, p + 1);
      if (p >= len) RaiseOutside();
      b = ByteAt(reply, p);
    }
    // The label's bytes and the byte after them must lie inside the reply.
    // A zero byte adds an empty label and does not move.
    if (b > 0 && p + b + 1 >= len) RaiseOutside();
    // Each label counts its length byte and its bytes against the budget, so in total a name never
    // examines more bytes than the reply's size.
    examine(1 + b);
    if (b > 0) {
      name.append(reply.substr(p + 1, b));
      p += b + 1;
    }
    // Every label, the root's empty one included, adds a dot; the last dot is dropped after the
    // loop, so a name of only the root gives the empty text.
    name += '.';
    // A zero byte ends the name, and so does reaching the reply's last byte. E.g. at offset 12 the
    // bytes 3 w w w 0 give "www" and leave Pos at 17, just past the zero.
    if (ByteAt(reply, p) == 0 || p >= len - 1) break;
  }
  name.pop_back();
  pos = jumped ? after : p + 1;
  return name;
}

// Types with no class of their own read nothing beyond RData.
void TZRDNSQueryResultRecord::ParseData(std::string_view, size_t) {}

void TZRDNSQueryResultRecord::Assign(const TZRDNSQueryResultRecord& source) {
  // The ClassName of both objects names the mismatch in the text.
  throw Exception(std::string("Cannot assign a ") + source.ClassName() + " to a " + ClassName());
}

void TZRDNSQRRNAME::ParseData(std::string_view reply, size_t dataPos) {
  HostName = DataName(reply, dataPos);
}

void TZRDNSQRRNAME::Assign(const TZRDNSQueryResultRecord& source) {
  // Only HostName is copied; Name, TTL and the other common fields of the target stay as they
  // were.
  if (const auto* s = dynamic_cast<const TZRDNSQRRNAME*>(&source)) {
    HostName = s->HostName;
  } else {
    TZRDNSQueryResultRecord::Assign(source);
  }
}

void TZRDNSQRRRDATA::ParseData(std::string_view, size_t) {
  // Reads RData, which ParseRecords sets before calling ParseData, not Reply; fewer than four
  // bytes are padded with 0.
  if (!RData.empty()) Address = DottedAddress(RData);
}

void TZRDNSQRRRDATA::Assign(const TZRDNSQueryResultRecord& source) {
  if (const auto* s = dynamic_cast<const TZRDNSQRRRDATA*>(&source)) {
    Address = s->Address;
  } else {
    TZRDNSQueryResultRecord::Assign(source);
  }
}

void TZRDNSQRRSOA::ParseData(std::string_view reply, size_t dataPos) {
  // The fields are read in RDATA order; each name moves P past itself, and once the data runs out
  // the names read empty and the numbers 0.
  size_t p = dataPos;
  MName = DataName(reply, p);
  RName = DataName(reply, p);
  Serial = DataLong(reply, p);
  Refresh = DataLong(reply, p);
  Retry = DataLong(reply, p);
  Expire = DataLong(reply, p);
  Minimum = DataLong(reply, p);
}

void TZRDNSQRRWKS::ParseData(std::string_view, size_t) {
  // Bytes 0..3 are the address, byte 4 the protocol and the rest the bitmap.
  Address = DottedAddress(RData);
  Protocol = RData.size() > 4 ? ByteAt(RData, 4) : 0;
  Bitmap = RData.size() > 5 ? RData.substr(5) : std::string();
}

void TZRDNSQRRText::ParseData(std::string_view reply, size_t dataPos) {
  Strings.Clear();
  // Reads from DataPos to the end of the record's RDATA, because Reply is cut there.
  const std::string_view data = dataPos < reply.size() ? reply.substr(dataPos) : std::string_view();
  size_t p = 0;
  for (;;) {
    std::string s = ReadCharString(data, p);
    // An empty character string ends the list, so strings after a zero-length one are not kept.
    if (s.empty()) break;
    Strings.Add(std::move(s));
  }
}

void TZRDNSQRRHINFO::ParseData(std::string_view reply, size_t dataPos) {
  // Strings is filled as for TXT, then CPU and OS are read again from the start of the RDATA.
  TZRDNSQRRText::ParseData(reply, dataPos);
  const std::string_view data = dataPos < reply.size() ? reply.substr(dataPos) : std::string_view();
  size_t p = 0;
  CPU = ReadCharString(data, p);
  OS = ReadCharString(data, p);
}

void TZRDNSQRRMINFO::ParseData(std::string_view reply, size_t dataPos) {
  // DataPos moves past the first name, so the second one starts after it.
  RMailBx = DataName(reply, dataPos);
  EMailBx = DataName(reply, dataPos);
}

void TZRDNSQRRMX::ParseData(std::string_view reply, size_t dataPos) {
  // Preference keeps its previous value when its two bytes are missing; DataPos moves on
  // regardless, so Exchange is looked for at its proper offset.
  if (dataPos + 2 <= reply.size()) Preference = Word(reply, dataPos);
  dataPos += 2;
  Exchange = DataName(reply, dataPos);
}

void TZRDNSQRRMX::Assign(const TZRDNSQueryResultRecord& source) {
  if (const auto* s = dynamic_cast<const TZRDNSQRRMX*>(&source)) {
    Preference = s->Preference;
    Exchange = s->Exchange;
  } else {
    TZRDNSQueryResultRecord::Assign(source);
  }
}

TZRDNSQueryResultRecord& TZRDNSQueryResult::Items(int index) const {
  if (index < 0 || index >= Count()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *items_[static_cast<size_t>(index)];
}

TZRDNSQueryResultRecord& TZRDNSQueryResult::Add(std::unique_ptr<TZRDNSQueryResultRecord> record) {
  items_.push_back(std::move(record));
  return *items_.back();
}

TZRDNSResolver::TZRDNSResolver() = default;

void TZRDNSResolver::BuildQuery(const std::string& name) {
  // 0x0100 is the recursion-desired bit; the other flag bits of a query stay zero.
  header_.Flags = AllowRecursiveQueries ? 0x0100 : 0x0000;
  // One question is made per query type in the set, in enumeration order.
  header_.QDCount = static_cast<uint16_t>(QueryRecords.size());
  packet_.clear();
  if (header_.QDCount == 0) return;
  // The header is Id, flags and QDCount, then ANCount, NSCount and ARCount as six zero bytes.
  AppendWord(packet_, header_.Id);
  AppendWord(packet_, header_.Flags);
  AppendWord(packet_, header_.QDCount);
  packet_.append(6, '\0');
  for (TZRDNSQueryType t : QueryRecords) {
    // Every question repeats the same name; only a PTR question for a name without "in-addr" is
    // reversed under in-addr.arpa.
    AppendQName(packet_, name, t == qtPTR && name.find("in-addr") == std::string::npos);
    AppendWord(packet_, DNSQueryTypeCode(t));
    // QCLASS 1, the Internet class.
    AppendWord(packet_, 1);
  }
}

void TZRDNSResolver::Resolve(const std::string& name, int32_t timeoutMs) {
  BuildQuery(name);
  if (packet_.empty()) throw Exception("Invalid Query Count 0");
  std::string reply;
  {
    // The handler lives only in this block, so it is destroyed before the reply is parsed.
    TUDPHandler handler;
    handler.CreateHandle();
    handler.SendToString(packet_, IPv4TextToLong(ServerAddr), ServerPort);
    reply = handler.RecvString(timeoutMs);
  }
  ParseReply(reply);
}

void TZRDNSResolver::ParseReply(std::string_view reply) {
  static const char* const kRCodeTexts[] = {
      "RCode NO Error",
      "DNS Server Reports Query Format Error",
      "DNS Server Reports Query Server Error",
      "DNS Server Reports Query Name Error",
      "DNS Server Reports Query Not Implemented Error",
      "DNS Server Reports Query Refused Error",
  };
  // A reply of 4 bytes or fewer is reported as "TimedOut".
  if (reply.size() <= 4) throw Exception("TimedOut");
  // The Id is compared before any other part of the reply is read.
  if (Word(reply, 0) != header_.Id) {
    throw Exception("Invalid Header Id " + std::to_string(header_.Id));
  }
  header_.Flags = Word(reply, 2);
  // RCode is the low four bits of the flags; codes above 5 get the generic text.
  if (const uint16_t rcode = header_.RCode(); rcode != 0) {
    throw Exception(rcode <= 5 ? kRCodeTexts[rcode] : "Server Returned Unknown Error");
  }
  if (reply.size() < 12) throw Exception("Received Packet is too small. Less than 12 bytes 29");
  // A reply shorter than the query it answers is refused.
  if (reply.size() < packet_.size()) {
    throw Exception("Received Packet is too small. Less than 12 bytes 30");
  }
  header_.QDCount = Word(reply, 4);
  header_.ANCount = Word(reply, 6);
  header_.NSCount = Word(reply, 8);
  header_.ARCount = Word(reply, 10);
  // The three counts are summed and cut to 16 bits; records are parsed only when some are
  // announced and bytes follow the 12-byte header.
  const uint16_t n = static_cast<uint16_t>(header_.ANCount + header_.NSCount + header_.ARCount);
  if (n > 0 && reply.size() > 12) ParseRecords(reply, n);
}

void TZRDNSResolver::ParseRecords(std::string_view reply, int count) {
  result_.Clear();
  size_t pos = 12;
  // At least one question is passed over even when QDCount is 0; only the first question's name,
  // type and class are kept.
  const int questions = header_.QDCount > 1 ? header_.QDCount : 1;
  for (int i = 0; i < questions; ++i) {
    std::string qname = DNSReadName(reply, pos);
    if (pos + 4 > reply.size()) RaiseOutside();
    if (i == 0) {
      result_.QueryName = std::move(qname);
      result_.QueryType = Word(reply, pos);
      result_.QueryClass = Word(reply, pos + 2);
    }
    pos += 4;
  }
  for (int i = 0; i < count; ++i) {
    std::string name = DNSReadName(reply, pos);
    // TYPE, CLASS, TTL and RDLENGTH fill the 10 bytes after the name.
    if (pos + 10 > reply.size()) RaiseOutside();
    const uint16_t type = Word(reply, pos);
    const size_t dataLength = Word(reply, pos + 8);
    const size_t dataPos = pos + 10;
    // RDATA is clipped to the reply, while DataLength keeps the length the record announces.
    const size_t dataEnd = std::min(reply.size(), dataPos + dataLength);
    auto& record = result_.Add(MakeRecord(type));
    // TYPE n maps to enumeration value n-1; other codes leave the default qtA.
    if (type >= 1 && type <= 16) record.QueryType = static_cast<TZRDNSQueryType>(type - 1);
    record.RecordClass = Word(reply, pos + 2);
    record.Name = std::move(name);
    record.TTL = Long(reply, pos + 4);
    // RData is set before ParseData because the A and WKS records read it instead of Reply.
    record.RData = std::string(reply.substr(dataPos, dataEnd - dataPos));
    record.DataLength = static_cast<int32_t>(dataLength);
    // Reply is cut at the record's end, so ParseData cannot read past this RDATA, while pointers
    // back into earlier bytes still resolve.
    record.ParseData(reply.substr(0, dataEnd), dataPos);
    // The announced length moves Pos even past the reply's end; the next DNSReadName then raises.
    pos = dataPos + dataLength;
  }
}
