/*
 * Reads and writes a board message in its two stream forms, and the tagged-element format that the
 * compact form uses. TDataWriter emits a header byte, a type byte, optional length bytes and the
 * payload. TDataReader::Next decodes the same layout and classifies it, after which the caller
 * reads the payload once or Skips it. TMsgItem::SaveToStream builds the full form in one buffer,
 * LoadFromStream tells the forms apart by their first four bytes, and SaveCompactToString drives a
 * TDataWriter over a string sink. TItemText keeps one of a text's two forms and makes the other
 * through the envelope coder when first asked.
 */
#include "protocol/uMsgItem.h"

#include <climits>
#include <cstring>

#include "protocol/uMsgConst.h"
#include "protocol/uMsgEnvelope.h"

namespace {

// Skip discards payloads through a stack buffer of this many bytes, so a huge Size costs reads
// rather than memory.
constexpr int32_t kSkipPiece = 512;
// Payloads up to this size are read in one piece (after a check against what a
// memory stream still holds); longer ones grow as their bytes arrive, so a
// forged length on a stream of unknown size cannot reserve memory.
constexpr int32_t kReadPiece = 65536;

// A negative n comes from a 32-bit length word with its top bit set. Longer payloads grow the
// string one piece at a time, each piece resized just before its bytes are read, so the string
// never runs far ahead of the bytes actually delivered.
void ReadPayload(TStream& s, std::string& out, int32_t n) {
  if (n < 0) throw EReadError();
  if (n <= kReadPiece) {
    TMsgDecoder::ReadRaw(s, out, n);
    return;
  }
  out.clear();
  while (static_cast<int32_t>(out.size()) < n) {
    const size_t old = out.size();
    const int32_t piece = std::min<int32_t>(kReadPiece, n - static_cast<int32_t>(old));
    out.resize(old + static_cast<size_t>(piece));
    s.ReadBuffer(out.data() + old, piece);
  }
}

namespace Element = MsgConst::CompactElement;

[[noreturn]] void ItemVersionError() { throw Exception(Utf8ToGbk("不支持的信息项目版本")); }

}  // namespace

// ----------------------------------------------------------- text helpers

std::string WideToGbk(std::u16string_view text) { return Utf16ToGbk(text); }

std::u16string GbkToWide(std::string_view gbk) { return GbkToUtf16(gbk); }

void ScrambleElement(char* data, size_t size, const std::array<uint8_t, 4>& key) {
  std::array<uint8_t, 4> k = key;
  // A zero key is replaced by one derived from the length, so the key changes with the text's
  // size: a 5-byte payload uses the low byte of 5 XOR ElementMask in all four key positions.
  if (k == std::array<uint8_t, 4>{}) k.fill(static_cast<uint8_t>(size ^ MsgConst::ElementMask));
  // Eight bytes at a time: the key twice over a word (little-endian: byte i
  // of the word takes k[i mod 4]).
  uint32_t k4;
  std::memcpy(&k4, k.data(), 4);
  // k8 holds the key twice, and i stays a multiple of 8 in the word loop, so each 64-bit XOR
  // applies the same key positions as the byte loop would; the tail loop continues with k[i & 3].
  const uint64_t k8 = k4 | static_cast<uint64_t>(k4) << 32;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k8;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ k[i & 3]);
}

// -------------------------------------------------------------- TDataReader

bool TDataReader::Next() {
  // Every field is reset first, so a false return or an unclassified element carries nothing over
  // from the previous element; a failed one-byte read counts as a 0 header, so the end of the
  // stream ends the sequence.
  uint8_t h = 0;
  Name.clear();
  Size = 0;
  Count = 0;
  Kind = dkUnknown;
  Tag = 0;
  if (Stream->Read(&h, 1) != 1) h = 0;
  Header = h;
  if (h == 0) return false;
  if (h & 0x80) {
    Tag = h & 0x7F;
  } else {
    const int32_t len = h & 0x7F;
    Name.resize(static_cast<size_t>(len));
    Stream->ReadBuffer(Name.data(), len);
    ScrambleElement(Name.data(), Name.size(), Key);
  }
  const uint8_t t = TMsgDecoder::ReadUInt8(*Stream);
  TypeByte = t;
  if (t & 8) {
    uint8_t len[8] = {};
    // Reads 1, 2, 4 or 8 length bytes into a zeroed buffer; only the low four form Size, and a
    // fourth byte of 0x80 or more makes Size negative, which the array, byte and wide checks below
    // refuse.
    Stream->ReadBuffer(len, 1 << (t & 3));
    Size = static_cast<int32_t>(static_cast<uint32_t>(len[0] | (len[1] << 8) | (len[2] << 16)) |
                                (static_cast<uint32_t>(len[3]) << 24));
  } else {
    // Without bit 3 the size sits in the low three bits: T = 0x53 is class 5 with 4 bytes, which
    // becomes Kind 3 below.
    Size = (t & 7) + 1;
  }
  switch (t >> 4) {
    case 0:
      Kind = dkRecord;
      break;
    case 2: {
      const uint8_t e = TMsgDecoder::ReadUInt8(*Stream);
      TypeByte = e;
      if (Size > INT32_MIN) --Size;  // the element-type byte is part of the payload
      // The element size is (e & 7) + 1; a negative payload or one that is not a whole number of
      // elements keeps dkUnknown. Example: Size 9 with element byte 0x53 leaves 8 payload bytes, s
      // = 4, Count 2 and k = 2, so Kind 18.
      const int32_t s = (e & 7) + 1;
      if (Size < 0 || Size % s != 0) break;
      Count = Size / s;
      // k is log2 of the element size; sizes 3, 5, 6 and 7 give -1, and classes 5 and 6 then keep
      // no kind.
      const int k = s == 1 ? 0 : s == 2 ? 1 : s == 4 ? 2 : s == 8 ? 3 : -1;
      switch (e >> 4) {
        case 5:
          if (k >= 0) Kind = 16 + k;
          break;
        case 6:
          if (k >= 0) Kind = 20 + k;
          break;
        case 7:
          if (s == 4) Kind = 24;
          if (s == 8) Kind = 25;
          break;
        case 8: Kind = 26; break;
        case 10: Kind = 29; break;
        case 11: Kind = 30; break;
        default: break;
      }
      break;
    }
    case 3:
      if (Size >= 0) {
        Count = Size;
        Kind = dkBytes;
      }
      break;
    case 4:
      if (Size >= 0 && Size % 2 == 0) {
        Count = Size / 2;
        Kind = dkWide;
      }
      break;
    case 5:
    case 6: {
      // Class 5 maps sizes 1, 2, 4, 8 to kinds 1 to 4, class 6 to kinds 5 to 8; any other size
      // stays dkUnknown.
      const int base = (t >> 4) == 5 ? 1 : 5;
      if (Size == 1) Kind = base;
      if (Size == 2) Kind = base + 1;
      if (Size == 4) Kind = base + 2;
      if (Size == 8) Kind = base + 3;
      break;
    }
    case 7:
      if (Size == 4) Kind = 9;
      if (Size == 8) Kind = 10;
      break;
    case 8: Kind = 11; break;
    case 9:
      if (Size == 1) Kind = 12;
      if (Size == 2) Kind = 13;
      break;
    case 10: Kind = 14; break;
    case 11: Kind = 15; break;
    default: break;  // 1 and 12..15: no defined kind; skipped as plain payload
  }
  return true;
}

void TDataReader::Skip() {
  // Consumes Size bytes and zeroes Size, so a second Skip reads nothing.
  auto skipPayload = [this] {
    char buf[kSkipPiece];
    while (Size > 0) {
      const int32_t piece = std::min(Size, kSkipPiece);
      Stream->ReadBuffer(buf, piece);
      Size -= piece;
    }
    Size = 0;
  };
  if (Kind != dkRecord) {
    skipPayload();
    return;
  }
  // Nested records are followed by depth, not by recursion, so that deep
  // nesting in hostile input cannot exhaust the stack. The end of the stream
  // closes every open record.
  size_t depth = 1;
  // Each Next inside a record opens a deeper record, closes one (a 0 byte or the end of the
  // stream), or yields a leaf whose payload is dropped. Example: a record holding a record holding
  // one value goes depth 1 to 2, skips the value, then two 0 bytes take it to 1 and 0.
  while (depth > 0) {
    if (!Next()) {
      --depth;
    } else if (Kind == dkRecord) {
      ++depth;
    } else {
      skipPayload();
    }
  }
}

void TDataReader::ReadValue(void* buffer, int32_t size) {
  // For an array TypeByte is the element-type byte, so the size checked is the element size; a
  // one-element array reads just like a single value, which is how AuxC is read.
  if ((TypeByte & 7) + 1 != size) throw ESize();
  Stream->ReadBuffer(buffer, size);
}

void TDataReader::ReadScrambled(std::string& out, int32_t size) {
  ReadPayload(*Stream, out, size);
  ScrambleElement(out.data(), out.size(), Key);
}

void TDataReader::ReadBytes(std::string& text) { ReadScrambled(text, Size); }

void TDataReader::ReadWide(std::u16string& text) {
  std::string raw;
  ReadScrambled(raw, Size);
  text.resize(raw.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Pairs are decoded low byte first whatever the host order; an odd final byte is left out of
    // text.
    text[i] = static_cast<char16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  }
}

// -------------------------------------------------------------- TDataWriter

void TDataWriter::WriteHeader(const TId& id) {
  // A numbered header is the single byte 0x80 | tag, so even tag 0 cannot be read as the 0 end
  // byte.
  if (id.tag >= 0) {
    if (id.tag > 0x7F) throw EInvalidOperation("element number out of range");
    const uint8_t h = static_cast<uint8_t>(0x80 | id.tag);
    Stream->WriteBuffer(&h, 1);
    return;
  }
  if (id.name.empty() || id.name.size() > 0x7F) throw EInvalidOperation("element name must have 1 to 127 bytes");
  // Room for the length byte plus the longest allowed name of 127 bytes.
  char buf[0x80];
  buf[0] = static_cast<char>(id.name.size());
  std::memcpy(buf + 1, id.name.data(), id.name.size());
  ScrambleElement(buf + 1, id.name.size(), Key);
  Stream->WriteBuffer(buf, static_cast<int32_t>(id.name.size() + 1));
}

void TDataWriter::WriteTypeAndLength(uint8_t cls, uint32_t size) {
  uint8_t buf[5];
  // Chooses 1, 2 or 4 length bytes: a 300-byte string of class dcBytes gets type byte 0x39 and the
  // length bytes 0x2C 0x01.
  const int ll = size <= 0xFF ? 0 : size <= 0xFFFF ? 1 : 2;
  buf[0] = static_cast<uint8_t>((cls << 4) | 8 | ll);
  const int n = 1 << ll;
  for (int i = 0; i < n; ++i) buf[1 + i] = static_cast<uint8_t>(size >> (8 * i));
  Stream->WriteBuffer(buf, 1 + n);
}

void TDataWriter::WriteScrambled(std::string_view payload) {
  // Scrambling a copy leaves the caller's text untouched.
  std::string copy(payload);
  ScrambleElement(copy.data(), copy.size(), Key);
  TMsgEncoder::WriteRaw(*Stream, copy);
}

void TDataWriter::WriteValue(TId id, uint8_t cls, const void* data, int32_t size) {
  if (size < 1 || size > 8 || cls > 15) throw EInvalidOperation("a value has 1 to 8 bytes");
  WriteHeader(id);
  // Values use the implicit form: bit 3 clear, size - 1 in the low three bits, no length bytes.
  const uint8_t t = static_cast<uint8_t>((cls << 4) | (size - 1));
  Stream->WriteBuffer(&t, 1);
  Stream->WriteBuffer(data, size);
}

void TDataWriter::WriteArray(TId id, uint8_t elemCls, int32_t elemSize, const void* data, int32_t count) {
  if (elemSize < 1 || elemSize > 8 || count < 0 || elemCls > 15) throw EInvalidOperation("invalid array");
  WriteHeader(id);
  const int64_t bytes = static_cast<int64_t>(elemSize) * count;
  // The written length is bytes + 1 for the element-type byte, so it must still fit the reader's
  // signed 32-bit Size; the product is therefore formed in 64 bits.
  if (bytes >= INT32_MAX) throw EInvalidOperation("array too long");
  WriteTypeAndLength(dcArray, static_cast<uint32_t>(bytes + 1));
  const uint8_t e = static_cast<uint8_t>((elemCls << 4) | (elemSize - 1));
  Stream->WriteBuffer(&e, 1);
  TMsgEncoder::WriteRaw(*Stream, data, static_cast<int32_t>(bytes));
}

void TDataWriter::WriteBytes(TId id, std::string_view text) {
  WriteHeader(id);
  WriteTypeAndLength(dcBytes, static_cast<uint32_t>(text.size()));
  WriteScrambled(text);
}

void TDataWriter::WriteWide(TId id, std::u16string_view text) {
  std::string raw(text.size() * 2, '\0');
  // Written low byte first on any host, the order ReadWide expects.
  for (size_t i = 0; i < text.size(); ++i) {
    raw[2 * i] = static_cast<char>(text[i] & 0xFF);
    raw[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  WriteHeader(id);
  WriteTypeAndLength(dcWide, static_cast<uint32_t>(raw.size()));
  ScrambleElement(raw.data(), raw.size(), Key);  // a copy of its own already
  TMsgEncoder::WriteRaw(*Stream, raw);
}

void TDataWriter::WriteElement(TId id, uint8_t cls, std::string_view payload) {
  if (cls > 15) throw EInvalidOperation("invalid element class");
  WriteHeader(id);
  WriteTypeAndLength(cls, static_cast<uint32_t>(payload.size()));
  TMsgEncoder::WriteRaw(*Stream, payload);
}

void TDataWriter::BeginRecord(TId id) {
  WriteHeader(id);
  // A record's type byte is 0: class 0 with no length; its elements follow until a 0 header
  // written by End or EndRecord.
  const uint8_t t = dcRecord << 4;
  Stream->WriteBuffer(&t, 1);
}

void TDataWriter::End() {
  const uint8_t z = 0;
  Stream->WriteBuffer(&z, 1);
}

// ----------------------------------------------------------------- TMsgItem

namespace {

// The sum of the field sizes AuxA through AuxC: 4 + 4 + 4 + 2 + 1 + 1 + 4 + 4 + 4.
constexpr size_t kBlockSize = 28;

// memcpy needs no alignment and copies host-order bytes, so the full form carries its fields in
// the host's byte order.
template <typename T>
void Put(char*& p, T v) {
  std::memcpy(p, &v, sizeof v);
  p += sizeof v;
}

template <typename T>
void Get(const char*& p, T& v) {
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
}

void PutStr(char*& p, const std::string& s) {
  const uint16_t n = static_cast<uint16_t>(s.size());
  Put(p, n);
  std::memcpy(p, s.data(), n);
  p += n;
}

}  // namespace

void TMsgItem::SaveToStream(TStream& stream) const {
  // Version 5 and its extra four bytes only for a nonzero AuxD; a version-4 load sets AuxD to 0,
  // so the value comes back the same.
  const uint16_t version = AuxD != 0 ? 5 : 4;
  auto len16 = [](const std::string& s) { return static_cast<size_t>(static_cast<uint16_t>(s.size())); };
  const std::string& content = content_.Stored();
  const std::string& tel = tel_.Stored();
  const std::string& publisher = publisher_.Stored();
  // 4 tag bytes and 2 version bytes, the 28-byte block, 4 for AuxD, three UInt16 length prefixes,
  // then the texts; len16 cuts each length to 16 bits exactly as PutStr does, so the writes end
  // exactly at the end of the buffer.
  std::string buf(6 + kBlockSize + (version == 5 ? 4 : 0) + 6 + len16(content) + len16(tel) + len16(publisher), '\0');
  char* p = buf.data();
  std::memcpy(p, MsgConst::ItemTag, 4);
  p += 4;
  Put(p, version);
  Put(p, AuxA);
  Put(p, AuxB);
  Put(p, PubTime);
  Put(p, Serial);
  Put(p, State);
  Put(p, AuxByte);
  Put(p, Category);
  Put(p, Location);
  Put(p, AuxC);
  if (version == 5) Put(p, AuxD);
  PutStr(p, content);
  PutStr(p, tel);
  PutStr(p, publisher);
  TMsgEncoder::WriteRaw(stream, buf);
}

void TMsgItem::LoadFromStream(TStream& stream) {
  char head[4];
  stream.ReadBuffer(head, 4);
  if (std::memcmp(head, MsgConst::ItemTag, 4) == 0) {
    const uint16_t version = TMsgDecoder::ReadUInt16(stream);
    // Only versions 4 and 5 are accepted, and the check comes before any field is changed.
    if (version != 4 && version != 5) ItemVersionError();
    char block[kBlockSize + 4];
    stream.ReadBuffer(block, version == 5 ? kBlockSize + 4 : kBlockSize);
    const char* p = block;
    Get(p, AuxA);
    Get(p, AuxB);
    Get(p, PubTime);
    Get(p, Serial);
    Get(p, State);
    Get(p, AuxByte);
    Get(p, Category);
    Get(p, Location);
    Get(p, AuxC);
    AuxD = 0;
    if (version == 5) Get(p, AuxD);
    // The texts are kept in their stored form as read; Text opens them only when first asked.
    for (TItemText* t : {&content_, &tel_, &publisher_}) t->SetStored(TMsgDecoder::ReadStr(stream));
    return;
  }
  // Otherwise the first two bytes must be the compact tag, the third its version and the fourth
  // the flag byte; Clear runs only after these checks pass.
  if (std::memcmp(head, MsgConst::CompactTag, 2) != 0) throw Exception(Utf8ToGbk("无效的信息项目标记"));
  if (static_cast<uint8_t>(head[2]) != MsgConst::CompactVersion) ItemVersionError();
  Clear();
  const uint8_t flags = static_cast<uint8_t>(head[3]);
  // Bit 1 wins over bit 0 when both are set.
  State = (flags & 2) ? msDeleted : (flags & 1) ? msClosed : msOpen;
  char fixed[14];
  stream.ReadBuffer(fixed, 14);
  const char* p = fixed;
  Get(p, PubTime);
  Get(p, Serial);
  Get(p, AuxB);
  Get(p, AuxA);

  TDataReader r(stream);
  r.Key = MsgConst::ItemKey;
  while (r.Next()) {
    // Named elements are not part of an item and are passed over.
    if (!r.IsNumbered()) {
      r.Skip();
      continue;
    }
    switch (r.Tag) {
      case Element::Location:
        r.ReadValue(&Location, 4);
        break;
      case Element::Category: {
        uint16_t c;
        r.ReadValue(&c, 2);
        Category = c;
        break;
      }
      case Element::AuxD:
        r.ReadValue(&AuxD, 4);
        break;
      case Element::AuxC:
        if (r.Count == 1) {
          r.ReadValue(&AuxC, 4);
        } else {
          r.Skip();
        }
        break;
      // Read only to consume the payload; the value is dropped.
      case Element::Discarded: {
        int32_t discard;
        r.ReadValue(&discard, 4);
        break;
      }
      case Element::AuxByte:
        r.ReadValue(&AuxByte, 1);
        break;
      // A text element of another kind is treated as absent.
      case Element::Content:
        // Content arrives as UTF-16 and Tel and Publisher as UTF-8; each becomes GBK clear text,
        // enveloped only if Stored is later asked for.
        if (r.Kind == dkWide) {
          std::u16string w;
          r.ReadWide(w);
          content_.SetText(WideToGbk(w));
        } else {
          r.Skip();
        }
        break;
      case Element::Tel:
      case Element::Publisher:
        if (r.Kind == dkBytes) {
          std::string u;
          r.ReadBytes(u);
          if (r.Tag == Element::Tel) {
            tel_.SetText(Utf8ToGbk(u));
          } else {
            publisher_.SetText(Utf8ToGbk(u));
          }
        } else {
          r.Skip();
        }
        break;
      default: r.Skip(); break;
    }
  }
}

namespace {

// A write-only stream that appends to a string.
class TStringSink : public TStream {
 public:
  // Lets TDataWriter append straight into the string being built; reading yields nothing.
  explicit TStringSink(std::string& out) : out_(out) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    out_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }

 private:
  std::string& out_;
};

}  // namespace

void TMsgItem::SaveCompactToStream(TStream& stream) const {
  TMsgEncoder::WriteRaw(stream, SaveCompactToString());
}

std::string TMsgItem::SaveCompactToString() const {
  // Opening stored texts can raise the envelope's errors before any byte is produced.
  const std::u16string content = GbkToUtf16(content_.Text());
  const std::string tel = GbkToUtf8(tel_.Text()), publisher = GbkToUtf8(publisher_.Text());
  std::string out;
  out.reserve(64 + 2 * content.size() + tel.size() + publisher.size());
  // msDeleted sets bit 1 and msClosed bit 0; any other State writes 0 and loads back as msOpen.
  const uint8_t flags = State == msDeleted ? 2 : State == msClosed ? 1 : 0;
  const char head[4] = {MsgConst::CompactTag[0], MsgConst::CompactTag[1], static_cast<char>(MsgConst::CompactVersion),
                        static_cast<char>(flags)};
  out.append(head, 4);
  char fixed[14];
  char* p = fixed;
  Put(p, PubTime);
  Put(p, Serial);
  Put(p, AuxB);
  Put(p, AuxA);
  out.append(fixed, 14);

  TStringSink m(out);
  TDataWriter w(m);
  w.Key = MsgConst::ItemKey;
  w.WriteInt(Element::Location, Location);
  w.WriteUInt16(Element::Category, static_cast<uint16_t>(Category));
  if (AuxD != 0) w.WriteInt(Element::AuxD, AuxD);
  // A one-element array of 4-byte ints, the only shape the loader takes for AuxC.
  w.WriteArray(Element::AuxC, dcInt, 4, &AuxC, 1);
  w.WriteUInt8(Element::AuxByte, AuxByte);
  w.WriteWide(Element::Content, content);
  w.WriteBytes(Element::Tel, tel);
  w.WriteBytes(Element::Publisher, publisher);
  w.End();
  return out;
}

bool TMsgItem::operator==(const TMsgItem& o) const {
  return AuxA == o.AuxA && AuxB == o.AuxB && PubTime == o.PubTime && Serial == o.Serial && State == o.State &&
         AuxByte == o.AuxByte && Category == o.Category && Location == o.Location && AuxC == o.AuxC &&
         AuxD == o.AuxD && content_ == o.content_ && tel_ == o.tel_ && publisher_ == o.publisher_;
}

void TMsgItem::Clear() {
  AuxA = AuxB = 0;
  PubTime = 0;
  Serial = 0;
  State = AuxByte = 0;
  Category = Location = AuxC = AuxD = 0;
  for (TItemText* t : {&content_, &tel_, &publisher_}) t->SetStored(std::string());
}

int64_t TMsgItem::GetKey() const {
  // Example: PubTime 0x12345678, Serial 2 and AuxB 0x10003 give 0x0003000212345678; bits above the
  // low 16 of AuxB do not reach the key.
  const uint64_t k = static_cast<uint64_t>(PubTime) | (static_cast<uint64_t>(Serial) << 32) |
                     (static_cast<uint64_t>(static_cast<uint32_t>(AuxB) & 0xFFFF) << 48);
  return static_cast<int64_t>(k);
}

// ----------------------------------------------------------------- TItemText

const std::string& TItemText::Stored() const {
  if (!hasStored_) {
    std::string t;
    // Encrypt can then envelope the text without reallocating.
    t.reserve(clear_.size() + 3);  // room for the header: enveloped in place
    t = clear_;
    // Content uses version 2, Publisher version 1, and Tel one chosen by its length: a 10-byte
    // number gives 18 + 4 = 22.
    TMsgEncoder::Encrypt(t, kind_ == tkContent ? 2 : kind_ == tkTel ? MsgEnvelope::TelVersion(t.size()) : 1);
    stored_ = std::move(t);
    hasStored_ = true;
  }
  return stored_;
}

const std::string& TItemText::Text() const {
  if (!hasClear_) {
    // Decrypting a copy leaves the stored form intact; if Decrypt raises, hasClear_ stays false
    // and each later call raises again.
    std::string t = stored_;
    TMsgDecoder::Decrypt(t);
    clear_ = std::move(t);
    hasClear_ = true;
  }
  return clear_;
}

void TItemText::SetStored(std::string stored) {
  stored_ = std::move(stored);
  hasStored_ = true;
  hasClear_ = false;
  clear_.clear();
}

void TItemText::SetText(std::string text) {
  // Checked before any member changes, so a refused text leaves both forms as they were.
  if (kind_ == tkContent && text.size() > 0xFFFF) throw EEnvelopeTooLong(Utf8ToGbk("加密文本超过65535字节"));
  clear_ = std::move(text);
  hasClear_ = true;
  hasStored_ = false;
  stored_.clear();
}
