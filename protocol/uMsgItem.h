// A board message (one freight or vehicle offer) and the tagged-element
// reader and writer of its compact stream form.
//
// An item has two stream forms, told apart by the first bytes:
//   full form "ZRMI" + UInt16 version (4, or 5 when AuxD is carried), the
//     28-byte block AuxA..AuxC, [AuxD], then Content, Tel, Publisher as
//     UInt16-prefixed byte strings in their enveloped form. The item writes
//     only this form (one buffer, one stream write).
//   compact form "MI" + version 1 + flag byte (bit 1 deleted, bit 0 closed),
//     PubTime, Serial, AuxB, AuxA (14 bytes), then a sequence of tagged
//     elements (TDataReader) whose texts come in clear. Servers send items in
//     this form; SaveCompactToStream writes it for the exchange.
//
// The item's three texts have a stored form, enveloped: Content with version
// 2, Tel with 18 + (length mod 6), Publisher with version 1. Each text is
// kept in the form it came in (stored from the full form or StoredX, clear
// from the compact form or SetX) and the other form is made, once, when it
// is first asked for: a page received in the compact form is never
// compressed and opened again on its way to the board. GetX gives the clear
// text, StoredX the stored form. Texts are GBK byte strings.
//
// Items are plain values used by one thread at a time, for reading too (the
// const accessors fill in the other form).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgCategory.h"

// Values of TMsgItem::State.
enum : uint8_t {
  msOpen = 0,       // open offer
  msClosed = 1,     // deal closed
  msDeleted = 0x2F  // deleted by its publisher
};

// Kinds of tagged elements (TDataReader::Kind). Values of 1 to 15 are single
// values, 16 to 26 and 29, 30 arrays (by element class and size).
enum : int32_t {
  dkUnknown = 0,  // undefined class, or a size that the class does not allow
  dkBytes = 27,   // byte string
  dkWide = 28,    // UTF-16 string
  dkRecord = 31   // nested sequence of elements up to a 0 header byte
};

// Element classes (the high nibble of an element's type byte), as written by
// TDataWriter. Classes 5 to 11 carry single values; the reader tells them
// apart only by their kind.
enum : uint8_t {
  dcRecord = 0,
  dcArray = 2,
  dcBytes = 3,
  dcWide = 4,
  dcInt = 5,
  dcUInt = 6,
  dcFloat = 7,
};

// Reads tagged elements from a stream. A plain value; the stream is not
// owned and must outlive the reader.
//
// Element: header byte H (0 ends the sequence; bit 7 set: numbered, Tag =
// H & 0x7F; else named, (H & 0x7F) scrambled name bytes follow), type byte T,
// then when bit 3 of T is set an explicit little-endian length of 1 << (T & 3)
// bytes, else the payload is (T & 7) + 1 bytes. T >> 4 is the class.
//
// Hostile input: every length is checked against what a memory stream still
// holds before memory is reserved; Skip of nested records is iterative; the
// end of the stream where a header is expected ends the sequence.
class TDataReader {
 public:
  // A value read with a size other than the element's.
  class ESize : public Exception {
   public:
    ESize() : Exception("Read size invalid") {}
  };

  explicit TDataReader(TStream& stream) : Stream(&stream) {}

  std::string Name;    // name of the current element; empty when numbered
  int32_t Size = 0;    // payload bytes (arrays: without the element-type byte)
  int32_t Count = 0;   // characters of a string, elements of an array, else 0
  uint8_t Header = 0;  // the header byte
  uint8_t TypeByte = 0;  // the type byte; for an array, the element-type byte
  uint8_t Tag = 0;     // the number of a numbered element
  int32_t Kind = 0;    // classification 0..31 (dk... above)
  std::array<uint8_t, 4> Key{};  // scrambles names and string payloads
  TStream* Stream;

  // Reads the next element's header and classifies it; false at the end of
  // the sequence (a 0 header byte or no more bytes).
  bool Next();
  bool IsNumbered() const { return (Header & 0x80) != 0; }
  // Passes over the current element's payload (a record: its nested elements
  // and closing 0), through a fixed 512-byte buffer.
  void Skip();
  // Reads a single value of Size bytes; raises ESize unless (TypeByte & 7) + 1
  // equals Size.
  void ReadValue(void* buffer, int32_t size);
  // Read and unscramble a byte-string / UTF-16 payload of the current element.
  void ReadBytes(std::string& text);
  void ReadWide(std::u16string& text);

 private:
  void ReadScrambled(std::string& out, int32_t size);
};

// Writes tagged elements in the form TDataReader reads. Names (1 to 127
// bytes) and string payloads are scrambled with Key; values are written
// unscrambled, little-endian. The caller closes every record with EndRecord
// and the whole sequence with End (a 0 byte).
class TDataWriter {
 public:
  explicit TDataWriter(TStream& stream) : Stream(&stream) {}

  std::array<uint8_t, 4> Key{};
  TStream* Stream;

  // An element is numbered (tag 0..127) or named.
  struct TId {
    TId(int tag) : tag(tag) {}  // NOLINT: numbered by default
    TId(const char* name) : name(name) {}
    TId(std::string_view name) : name(name) {}
    int tag = -1;
    std::string_view name;
  };

  // A single value of 1 to 8 bytes of the given class (dcInt, dcUInt, dcFloat,
  // or 8..11), its size carried in the type byte.
  void WriteValue(TId id, uint8_t cls, const void* data, int32_t size);
  void WriteInt(TId id, int32_t v) { WriteValue(id, dcInt, &v, 4); }
  void WriteUInt16(TId id, uint16_t v) { WriteValue(id, dcUInt, &v, 2); }
  void WriteUInt8(TId id, uint8_t v) { WriteValue(id, dcUInt, &v, 1); }
  // An array of Count elements of ElemSize (1..8) bytes each, of class ElemCls.
  void WriteArray(TId id, uint8_t elemCls, int32_t elemSize, const void* data, int32_t count);
  void WriteBytes(TId id, std::string_view text);
  void WriteWide(TId id, std::u16string_view text);
  // A raw element: any class and payload, unscrambled, with an explicit length.
  void WriteElement(TId id, uint8_t cls, std::string_view payload);
  void BeginRecord(TId id);
  void EndRecord() { End(); }
  // Ends the sequence (or a record): one 0 byte.
  void End();

 private:
  void WriteHeader(const TId& id);
  void WriteTypeAndLength(uint8_t cls, uint32_t size);
  void WriteScrambled(std::string_view payload);
};

// Scrambles or unscrambles (the same operation) a name or string payload in
// place: byte i XOR key[i mod 4]; a zero key uses the payload length's low
// byte XOR MsgConst::ElementMask for every key byte.
void ScrambleElement(char* data, size_t size, const std::array<uint8_t, 4>& key);

// One of an item's texts, in its clear and its stored (enveloped) form,
// either of which is made from the other on first need.
class TItemText {
 public:
  enum TKind : uint8_t { tkContent, tkTel, tkPublisher };
  explicit TItemText(TKind kind) : kind_(kind) {}

  // The stored form; a clear text is enveloped the first time.
  const std::string& Stored() const;
  // The clear text; a stored form is opened the first time (raising the
  // envelope's error for a damaged one, every time it is asked for).
  const std::string& Text() const;
  void SetStored(std::string stored);
  // Raises EEnvelopeTooLong for a content of 65536 bytes or more (its
  // stored form could not carry it), leaving the text as it was.
  void SetText(std::string text);
  // Compares the stored forms.
  bool operator==(const TItemText& o) const { return Stored() == o.Stored(); }

 private:
  TKind kind_;
  mutable std::string stored_;  // valid when hasStored_
  mutable std::string clear_;   // the clear text, valid when hasClear_
  mutable bool hasStored_ = true;
  mutable bool hasClear_ = false;
};

class TMsgItem : public TMsgBase {
 public:
  // The 28-byte block AuxA..AuxC, in the order the full form writes it.
  int32_t AuxA = 0;      // carried for the server
  int32_t AuxB = 0;      // carried for the server; low 16 bits end the key
  uint32_t PubTime = 0;  // MS-DOS packed date and time of publication
  uint16_t Serial = 0;   // with PubTime and AuxB identifies the message
  uint8_t State = 0;     // msOpen, msClosed, msDeleted
  uint8_t AuxByte = 0;   // carried for the server
  int32_t Category = 0;  // mcVehicle, mcFreight
  int32_t Location = 0;  // region code of the offer
  int32_t AuxC = 0;      // carried for the server
  int32_t AuxD = 0;      // carried for the server; full form version 5 only

  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;
  // The compact form, as a server sends it (flag byte from State, the
  // elements of MsgConst::CompactElement but the discarded one, texts in
  // clear, then a closing 0 byte).
  void SaveCompactToStream(TStream& stream) const;
  std::string SaveCompactToString() const;

  // Zeroes AuxA through AuxD and empties the three texts.
  void Clear();
  // PubTime + Serial * 2^32 + (AuxB & 0xFFFF) * 2^48.
  int64_t GetKey() const;

  // The clear texts (a damaged stored form raises the envelope's error).
  std::string GetContent() const { return content_.Text(); }
  std::string GetTel() const { return tel_.Text(); }
  std::string GetPublisher() const { return publisher_.Text(); }
  // SetContent raises EEnvelopeTooLong for a text of 65536 bytes or more.
  void SetContent(std::string_view text) { content_.SetText(std::string(text)); }
  void SetTel(std::string_view text) { tel_.SetText(std::string(text)); }
  void SetPublisher(std::string_view text) { publisher_.SetText(std::string(text)); }
  // The texts as stored: enveloped (or whatever a full form carried).
  const std::string& StoredContent() const { return content_.Stored(); }
  const std::string& StoredTel() const { return tel_.Stored(); }
  const std::string& StoredPublisher() const { return publisher_.Stored(); }
  void SetStoredContent(std::string stored) { content_.SetStored(std::move(stored)); }
  void SetStoredTel(std::string stored) { tel_.SetStored(std::move(stored)); }
  void SetStoredPublisher(std::string stored) { publisher_.SetStored(std::move(stored)); }

  // Field by field, texts in their stored form.
  bool operator==(const TMsgItem& o) const;

 private:
  TItemText content_{TItemText::tkContent};
  TItemText tel_{TItemText::tkTel};
  TItemText publisher_{TItemText::tkPublisher};
};

// UTF-16 (host order) <-> GBK through UTF-8; unpaired surrogates become U+FFFD.
std::string WideToGbk(std::u16string_view text);
std::u16string GbkToWide(std::string_view gbk);
