// Private to the catalogue units: each message class states its wire order
// once, as a function of (message, io), and both directions walk it - the
// writer with a const message, the reader filling it - so that the two can
// never disagree about the order or the width of a field.
#pragma once

#include <string>
#include <string_view>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgPack.h"

namespace mpwire {

struct TWriter {
  TStream& s;
  void Int64(int64_t v) { TMsgEncoder::WriteInt64(s, v); }
  void Int32(int32_t v) { TMsgEncoder::WriteInt32(s, v); }
  void Int16(int16_t v) { TMsgEncoder::WriteInt16(s, v); }
  void UInt16(uint16_t v) { TMsgEncoder::WriteUInt16(s, v); }
  void UInt8(uint8_t v) { TMsgEncoder::WriteUInt8(s, v); }
  void Bool(bool v) { TMsgEncoder::WriteBool(s, v); }
  void Double(double v) { TMsgEncoder::WriteDouble(s, v); }
  void Str(std::string_view v) { TMsgEncoder::WriteStr(s, v); }
  void EncStr(std::string_view v) { TMsgEncoder::WriteEncStr(s, v); }
  // A reserved UInt16: written as 0.
  void Reserved16() { TMsgEncoder::WriteUInt16(s, 0); }
  void Table(const TAreaServers_32& t) { t.SaveToStream(s); }
};

// Reads into non-const references only, so a field of the wrong width does
// not compile.
struct TReader {
  TStream& s;
  void Int64(int64_t& v) { v = TMsgDecoder::ReadInt64(s); }
  void Int32(int32_t& v) { v = TMsgDecoder::ReadInt32(s); }
  void Int16(int16_t& v) { v = TMsgDecoder::ReadInt16(s); }
  void UInt16(uint16_t& v) { v = TMsgDecoder::ReadUInt16(s); }
  void UInt8(uint8_t& v) { v = TMsgDecoder::ReadUInt8(s); }
  void Bool(bool& v) { v = TMsgDecoder::ReadBool(s); }
  void Double(double& v) { v = TMsgDecoder::ReadDouble(s); }
  void Str(std::string& v) { TMsgDecoder::ReadStr(s, v); }
  void EncStr(std::string& v) { TMsgDecoder::ReadEncStr(s, v); }
  // A reserved UInt16: read and ignored.
  void Reserved16() { TMsgDecoder::ReadUInt16(s); }
  void Table(TAreaServers_32& t) { t.LoadFromStream(s); }
};

template <class M, class F>
void Save(const M& m, TStream& s, F fields) {
  TWriter io{s};
  fields(m, io);
}

template <class M, class F>
void Load(M& m, TStream& s, F fields) {
  TReader io{s};
  fields(m, io);
}

}  // namespace mpwire

// Defines Class::SaveToStream and Class::LoadFromStream from one wire order.
#define MP_DEFINE_WIRE(Class, fields)                                                  \
  void Class::SaveToStream(TStream& s) const { mpwire::Save(*this, s, fields); }     \
  void Class::LoadFromStream(TStream& s) { mpwire::Load(*this, s, fields); }
