/*
 * Field orders of the usage report and the network-test exchange, built by the same MP_DEFINE_WIRE
 * mechanism as the session messages. Each class's save and load therefore walk one list.
 */
#include "protocol/uMsgPackEx.h"

#include "protocol/uMsgPackWire.h"

namespace {

// UserName, Terminal and Note are enveloped, while Platform and Text are plain Str. The length
// limits noted on the class are not enforced here.
constexpr auto kUserReport02Request = [](auto& m, auto& io) {
  io.Int32(m.Screen);
  io.Int32(m.OsPlatform);
  io.Int32(m.OsMajor);
  io.Int32(m.OsMinor);
  io.Int32(m.OsBuild);
  io.Str(m.Platform);
  io.Int32(m.Reserved);
  io.Int32(m.ClientBuild);
  io.Int32(m.FirstRun);
  io.Int32(m.RunCount);
  io.Int32(m.EchoA);
  io.EncStr(m.UserName);
  io.EncStr(m.Terminal);
  io.Int32(m.Region);
  io.Int32(m.EchoB);
  io.Int32(m.Uptime);
  io.Int32(m.ListRegion);
  io.Int32(m.ListAge);
  io.EncStr(m.Note);
  io.Int32(m.NoteAge);
  io.Int32(m.UploadCount);
  io.Int32(m.Reserved2);
  io.Str(m.Text);
};

constexpr auto kUpgrade01Request = [](auto& m, auto& io) {
  io.Int32(m.Param1);
  io.Int32(m.Param2);
  io.Int32(m.Param3);
  io.Int32(m.Param4);
  io.Str(m.Text);
  io.Int32(m.Param5);
  io.Int32(m.Param6);
  io.Int32(m.Param7);
  io.Int32(m.Param8);
};

// Result comes before Text, the reverse of the request, where Text sits among the integers.
constexpr auto kUpgrade01Response = [](auto& m, auto& io) {
  io.Int32(m.Result);
  io.Str(m.Text);
};

}  // namespace

MP_DEFINE_WIRE(TMPUserReport02Request, kUserReport02Request)
MP_DEFINE_WIRE(TMPUpgrade01Request, kUpgrade01Request)
MP_DEFINE_WIRE(TMPUpgrade01Response, kUpgrade01Response)
