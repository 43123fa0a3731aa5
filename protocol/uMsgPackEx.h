// The requests and responses of the exchanges that run on connections of
// their own rather than on the session's: the usage report and the network
// test. Packets, the catalogue and the conventions are those of uMsgPack.h.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/uMsgPack.h"

// ------------------------------------------------------------ usage report

class TMPUserReport02Request : public TMPRequestOf<0x50, 2> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Screen = 0;  // width * 2^20 + height * 2^8 + bits per pixel
  int32_t OsPlatform = 0;
  int32_t OsMajor = 0;
  int32_t OsMinor = 0;
  int32_t OsBuild = 0;
  std::string Platform;  // Str: "WinCE||" + CityViewHitCount
  int32_t Reserved = 0;
  int32_t ClientBuild = 0;
  int32_t FirstRun = 0;
  int32_t RunCount = 0;
  int32_t EchoA = 0;
  std::string UserName;  // EncStr, at most 40 bytes (cut by the caller)
  std::string Terminal;  // EncStr, at most 32 bytes (cut by the caller)
  int32_t Region = 0;
  int32_t EchoB = 0;
  int32_t Uptime = 0;      // seconds since the program started
  int32_t ListRegion = 0;  // 0 after a search
  int32_t ListAge = 0;     // seconds since that list was requested
  std::string Note;        // EncStr, empty
  int32_t NoteAge = 0;
  int32_t UploadCount = 0;
  int32_t Reserved2 = 0;
  std::string Text;  // Str, empty
};

class TMPUserReport02Response : public TMPResultResponse {};

// ------------------------------------------------------------ network test

// Sent only by the network test, with every field 0 or empty.
class TMPUpgrade01Request : public TMPRequestOf<0x00, 1> {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Param1 = 0;
  int32_t Param2 = 0;
  int32_t Param3 = 0;
  int32_t Param4 = 0;
  std::string Text;  // Str
  int32_t Param5 = 0;
  int32_t Param6 = 0;
  int32_t Param7 = 0;
  int32_t Param8 = 0;
};

class TMPUpgrade01Response : public TMPResponse {
 public:
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int32_t Result = 0;
  std::string Text;  // Str
};
