/*
 * Implements the message base's string and file forms and the primitive field coder. Strings and
 * files pass through a memory or file stream into the virtual SaveToStream and LoadFromStream,
 * which concrete messages override; the base versions throw. Numbers are copied as their native
 * bytes, and strings carry a 16-bit length prefix.
 */
#include "protocol/uMsgBase.h"

#include <bit>
#include <cstring>

#include "zrbase/ZRStream.h"

// Every primitive copies host bytes straight to the stream, so a big-endian host would produce a
// different wire format; the build stops instead.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian; add byte swaps for this host");

// ------------------------------------------------------------------ TMsgBase

void TMsgBase::LoadFromString(std::string_view data) {
  TZRReadOnlyMemoryStream s(data);
  LoadFromStream(s);
}

// The whole form is built in a memory stream first, so Data is left unchanged if SaveToStream
// throws.
void TMsgBase::SaveToString(std::string& data) const {
  TMemoryStream s;
  SaveToStream(s);
  data = s.ToString();
}

void TMsgBase::SaveToStream(TStream&) const { throw EAbstractError(); }

void TMsgBase::LoadFromStream(TStream&) { throw EAbstractError(); }

void TMsgBase::SaveToFile(const std::string& fileName) const {
  TFileStream f(fileName, fmCreate);
  SaveToStream(f);
}

void TMsgBase::LoadFromFile(const std::string& fileName) {
  TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f);
}

// --------------------------------------------------------------- TMsgEncoder

void TMsgEncoder::WriteInt64(TStream& s, int64_t v) { s.WriteBuffer(&v, 8); }
void TMsgEncoder::WriteInt32(TStream& s, int32_t v) { s.WriteBuffer(&v, 4); }
void TMsgEncoder::WriteInt16(TStream& s, int16_t v) { s.WriteBuffer(&v, 2); }
void TMsgEncoder::WriteUInt16(TStream& s, uint16_t v) { s.WriteBuffer(&v, 2); }
void TMsgEncoder::WriteUInt8(TStream& s, uint8_t v) { s.WriteBuffer(&v, 1); }

void TMsgEncoder::WriteBool(TStream& s, bool v) {
  uint8_t b = v ? 1 : 0;
  s.WriteBuffer(&b, 1);
}

void TMsgEncoder::WriteDouble(TStream& s, double v) { s.WriteBuffer(&v, 8); }

void TMsgEncoder::WriteStr(TStream& s, std::string_view text) {
  // The 16-bit prefix cannot carry more; cutting the text would send a
  // different one without a word, so a longer text is refused.
  if (text.size() > 0xFFFF) throw Exception(Utf8ToGbk("字符串超过65535字节"));
  // After the check this cast loses no bits: a 65535-byte text gives the prefix 0xFFFF.
  uint16_t n = static_cast<uint16_t>(text.size());
  WriteUInt16(s, n);
  if (n > 0) s.WriteBuffer(text.data(), n);
}

void TMsgEncoder::WriteEncStr(TStream& s, std::string_view text) {
  // Enveloping works on a copy and can lengthen it, so WriteStr may refuse the result: a
  // 65534-byte text gains version 1's two header bytes and becomes 65536 bytes.
  std::string copy(text);
  Encrypt(copy, 1);
  WriteStr(s, copy);
}

void TMsgEncoder::WriteRaw(TStream& s, std::string_view data) {
  WriteRaw(s, data.data(), static_cast<int32_t>(data.size()));
}

void TMsgEncoder::WriteRaw(TStream& s, const void* data, int32_t size) {
  if (size > 0) s.WriteBuffer(data, size);
}

// --------------------------------------------------------------- TMsgDecoder

int64_t TMsgDecoder::ReadInt64(TStream& s) {
  int64_t v;
  s.ReadBuffer(&v, 8);
  return v;
}

int32_t TMsgDecoder::ReadInt32(TStream& s) {
  int32_t v;
  s.ReadBuffer(&v, 4);
  return v;
}

int16_t TMsgDecoder::ReadInt16(TStream& s) {
  int16_t v;
  s.ReadBuffer(&v, 2);
  return v;
}

uint16_t TMsgDecoder::ReadUInt16(TStream& s) {
  uint16_t v;
  s.ReadBuffer(&v, 2);
  return v;
}

uint8_t TMsgDecoder::ReadUInt8(TStream& s) {
  uint8_t v;
  s.ReadBuffer(&v, 1);
  return v;
}

bool TMsgDecoder::ReadBool(TStream& s) { return ReadUInt8(s) != 0; }

double TMsgDecoder::ReadDouble(TStream& s) {
  double v;
  s.ReadBuffer(&v, 8);
  return v;
}

void TMsgDecoder::ReadStr(TStream& s, std::string& text) {
  uint16_t n = ReadUInt16(s);
  // The prefix alone sets the size, at most 65535 bytes. If the stream then comes up short,
  // EReadError leaves Text already resized.
  text.resize(n);
  if (n > 0) s.ReadBuffer(text.data(), n);
}

void TMsgDecoder::ReadEncStr(TStream& s, std::string& text) {
  std::string tmp;
  ReadStr(s, tmp);
  text = std::move(tmp);
  Decrypt(text);
}

void TMsgDecoder::ReadRaw(TStream& s, std::string& data, int32_t n) {
  if (n < 0) throw EReadError();
  // A count larger than what the stream can still give fails before memory
  // is reserved (streams that cannot tell, such as a connection, are bounded
  // by the callers' own limits).
  const int64_t rest = s.Remaining();
  // Remaining is negative when the stream cannot tell its size, and then only n >= 0 is checked.
  // With 10 bytes left, n = 12 throws before any resize.
  if (rest >= 0 && n > rest) throw EReadError();
  data.resize(static_cast<size_t>(n));
  if (n > 0) s.ReadBuffer(data.data(), n);
}
