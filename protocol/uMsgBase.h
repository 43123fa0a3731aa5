// The message coder: the base class of every message object and the
// primitive field encodings all messages are written and read with.
//
// A message's stream form is the plain concatenation of its fields in the
// order its class declares them: no tags, no count, no overall length; the
// reader must know which class it expects. All integers are little-endian.
// Every primitive issues exactly one stream write or read of its size; a
// short read raises EReadError (the message is left partly filled), a short
// write EWriteError. Byte strings are carried byte for byte (GBK texts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zrbase/ZRClasses.h"

// Base of every request, response, board message and message list. A message
// object is used by one thread at a time.
class TMsgBase {
 public:
  TMsgBase() = default;
  TMsgBase(const TMsgBase&) = default;
  TMsgBase& operator=(const TMsgBase&) = default;
  virtual ~TMsgBase() = default;

  // Reads the bytes of Data in place through a read-only memory stream.
  virtual void LoadFromString(std::string_view data);
  // The message's stream form; empty when it writes nothing.
  virtual void SaveToString(std::string& data) const;
  std::string SaveToString() const {
    std::string s;
    SaveToString(s);
    return s;
  }
  // Write and read the fields in declaration order. The base raises EAbstractError.
  virtual void SaveToStream(TStream& stream) const;
  virtual void LoadFromStream(TStream& stream);
  // Raise EFCreateError / EFOpenError when the file cannot be created / opened.
  virtual void SaveToFile(const std::string& fileName) const;
  virtual void LoadFromFile(const std::string& fileName);
};

// The envelope's class-level operations live on the coder classes.
class TMsgCoder {
 public:
  TMsgCoder() = delete;
};

class TMsgEncoder : public TMsgCoder {
 public:
  static void WriteInt64(TStream& s, int64_t v);
  static void WriteInt32(TStream& s, int32_t v);
  static void WriteInt16(TStream& s, int16_t v);
  static void WriteUInt16(TStream& s, uint16_t v);
  static void WriteUInt8(TStream& s, uint8_t v);
  static void WriteBool(TStream& s, bool v);
  static void WriteDouble(TStream& s, double v);
  // UInt16 byte count N, then N bytes. A text over 65535 bytes is refused
  // with Exception "字符串超过65535字节" (nothing is written).
  static void WriteStr(TStream& s, std::string_view text);
  // The text enveloped with version 1, then as WriteStr. Text is not changed.
  static void WriteEncStr(TStream& s, std::string_view text);
  // The bytes alone; nothing for an empty run.
  static void WriteRaw(TStream& s, std::string_view data);
  static void WriteRaw(TStream& s, const void* data, int32_t size);

  // Envelopes Data in place with the given envelope version (see uMsgEnvelope.h).
  static void Encrypt(std::string& data, int version);
};

class TMsgDecoder : public TMsgCoder {
 public:
  static int64_t ReadInt64(TStream& s);
  static int32_t ReadInt32(TStream& s);
  static int16_t ReadInt16(TStream& s);
  static uint16_t ReadUInt16(TStream& s);
  static uint8_t ReadUInt8(TStream& s);
  // Any non-zero byte reads as true.
  static bool ReadBool(TStream& s);
  static double ReadDouble(TStream& s);
  static void ReadStr(TStream& s, std::string& text);
  static std::string ReadStr(TStream& s) {
    std::string t;
    ReadStr(s, t);
    return t;
  }
  // ReadStr, then Decrypt: a field that is not enveloped comes back as it is.
  static void ReadEncStr(TStream& s, std::string& text);
  static std::string ReadEncStr(TStream& s) {
    std::string t;
    ReadEncStr(s, t);
    return t;
  }
  // Exactly N bytes. N is checked against what the stream can still give
  // where its size is known, before any memory is reserved.
  static void ReadRaw(TStream& s, std::string& data, int32_t n);

  // Opens an envelope in place; text without the envelope marker is left as it is.
  static void Decrypt(std::string& data);
};
