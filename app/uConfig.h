// The settings of the program (TSettings, a plain value) and their holder
// TConfig, which keeps them under one lock and saves them in the settings
// file ("wmqpt.cfg") at the end of every run and loads them at the start.
// No network here: a window that wants a setting includes this header
// alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DataProtection.h"
#include "zrbase/ZRData.h"

// Every setting, as one value. Day numbers count whole days from
// 1899-12-30. A new value holds zero, false or empty everywhere except
// SaveLogin and IdChkChinaNet (true).
struct TSettings {
  int32_t UpgradeCheck = 0;  // the day of the last upgrade check
  std::string Username;      // GBK
  std::string Password;      // GBK, as typed (sealed only in the file)
  bool SaveLogin = true;
  bool UseIpPhone = false;
  std::string IpPhonePre;
  bool IdChkChinaNet = true;
  int32_t FirstRun = 0;
  int32_t LastRun = 0;
  int32_t RunCount = 0;
  int32_t LastUploadDate = 0;
  int32_t UploadCount = 0;
  int32_t ViewHit = 0;
  std::string CityViewHitCount;
  std::string AreaServer;
  std::string ReserveIP;
  bool UseReserveIP = false;

  // The two values that reset others when they change:
  // a new LastRun V sets FirstRun to V when it is 0 and empties ViewHit and
  // CityViewHitCount; a new LastUploadDate empties UploadCount. The same
  // value again changes nothing.
  void SetLastRun(int32_t value);
  void SetLastUploadDate(int32_t value);

  bool operator==(const TSettings&) const = default;
};

// The settings of the running program. Seventeen published properties,
// saved in TSettings's order (so that LastRun and LastUploadDate load
// before what they reset). LoadFromFile first clears everything (so a file
// of size 0 leaves SaveLogin and IdChkChinaNet false too), then sets the
// values in file order, through the two rules above; a file that fails
// half-way keeps the values read so far.
//
// Password is kept in memory as typed (GBK) and saved sealed (platform data
// protection); a file whose Password record holds plain text is read as that
// text; a sealed value that does not open reads as empty and is logged. The
// password is never logged.
//
// Thread-safe: the value is read whole (Value) and changed whole (Replace)
// or in one step (Update) under one lock, so a change of several values
// (the upload date and count, say) is never seen half-done. Save and load
// run on one thread at a time.
class TConfig : public TZRPreservableObject {
 public:
  // Protection seals and opens Password; null: a TDataProtection on the
  // user's configuration folder, made when a password is first sealed or
  // opened.
  explicit TConfig(std::shared_ptr<const TDataProtection> protection = nullptr);

  // A copy of every setting.
  TSettings Value() const;
  // Every setting at once.
  void Replace(TSettings value);
  // Changes settings in one step: Edit runs on the held value under the
  // lock, so it must not call this object.
  void Update(const std::function<void(TSettings&)>& edit);

  // One value, for the login window that reads and sets them one by one.
  std::string Username() const { return Value().Username; }
  std::string Password() const { return Value().Password; }
  bool SaveLogin() const { return Value().SaveLogin; }
  void SetSaveLogin(bool value);
  bool UseReserveIP() const { return Value().UseReserveIP; }
  void SetUseReserveIP(bool value);
  std::string ReserveIP() const { return Value().ReserveIP; }
  int32_t UpgradeCheck() const { return Value().UpgradeCheck; }

  void SaveToStream(TStream& stream) override;
  void LoadFromStream(TStream& stream) override;
  void Clear() override;

 protected:
  // The published properties read and set the copy that a save or a load
  // works on (file_), which a save takes from the held value and a load or
  // a clear hands back to it whole.
  void DefineProperties(TZRPropertyList& list) override;

 private:
  template <class T>
  void AddField(TZRPropertyList& list, const char* name, T TSettings::*field);
  std::string StoredPassword() const;
  void SetStoredPassword(const std::string& value);
  const TDataProtection& Protection() const;

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const TDataProtection> protection_;  // guarded by mutex_
  TSettings value_;                                            // guarded by mutex_
  TSettings file_;  // the thread that saves or loads (one at a time)
};

// The settings file's name: "wmqpt.cfg" in ProgramHomeDir(ExePath, HomeDir)
// (beside the executable unless a home folder is given).
std::string ConfigFileName(const std::string& exePath, const std::string& homeDir = {});
