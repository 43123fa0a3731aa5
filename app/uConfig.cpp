/*
 * Keeps the settings as one value under a mutex and moves them to and from a stream through a
 * working copy, file_. A save copies the held value into file_ and lets the base class read each
 * published property from it. A load fills file_ from the held value and lets the base class write
 * the properties into it. It then hands file_ back whole with Replace, even when the load throws.
 * Password passes through data protection on the way out and in, and two setters reset dependent
 * counters as values arrive.
 */
#include "app/uConfig.h"

#include <filesystem>

#include "platform/AppPaths.h"
#include "zrbase/uLog.h"

void TSettings::SetLastRun(int32_t value) {
  // The same value again returns before anything resets, so reloading an unchanged day keeps the
  // view counters.
  if (value == LastRun) return;
  // Only a LastRun that arrives while FirstRun is still 0 fills FirstRun; later ones leave it
  // alone.
  if (FirstRun == 0) FirstRun = value;
  LastRun = value;
  CityViewHitCount.clear();
  ViewHit = 0;
}

void TSettings::SetLastUploadDate(int32_t value) {
  if (value == LastUploadDate) return;
  LastUploadDate = value;
  UploadCount = 0;
}

TConfig::TConfig(std::shared_ptr<const TDataProtection> protection) : protection_(std::move(protection)) {}

TSettings TConfig::Value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void TConfig::Replace(TSettings value) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
}

void TConfig::Update(const std::function<void(TSettings&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(value_);
}

void TConfig::SetSaveLogin(bool value) {
  Update([value](TSettings& s) { s.SaveLogin = value; });
}

void TConfig::SetUseReserveIP(bool value) {
  Update([value](TSettings& s) { s.UseReserveIP = value; });
}

// ------------------------------------------------------------------ the file

void TConfig::SaveToStream(TStream& stream) {
  // A snapshot taken under the lock, so the properties read one consistent copy while other
  // threads keep changing the held value.
  file_ = Value();
  TZRPreservableObject::SaveToStream(stream);
}

void TConfig::LoadFromStream(TStream& stream) {
  // The load clears and sets the values one by one, the two rules among
  // them; the held value changes once, at the end, also after a failure
  // (the values read so far stay).
  file_ = Value();
  try {
    TZRPreservableObject::LoadFromStream(stream);
  } catch (...) {
    // Hands back the values read before the failure, then rethrows to the caller.
    Replace(file_);
    throw;
  }
  Replace(file_);
}

void TConfig::Clear() {
  TZRPreservableObject::Clear();
  // Whatever the base Clear wrote through the setters lands in file_; this makes it the held
  // value.
  Replace(file_);
}

const TDataProtection& TConfig::Protection() const {
  std::lock_guard lock(mutex_);
  // Made on first use under mutex_, which is not recursive: nothing already holding the lock (an
  // Update edit, say) may reach this.
  if (!protection_) protection_ = std::make_shared<const TDataProtection>();
  return *protection_;
}

std::string TConfig::StoredPassword() const {
  const std::string& plain = file_.Password;
  if (plain.empty()) return {};
  try {
    return Protection().Protect(plain);
  } catch (const Exception& e) {
    // Better no saved password than a readable one: the user types it again.
    AppLog.WriteEntry("The password is not saved: it could not be sealed (" + e.Message() + ")");
    return {};
  }
}

void TConfig::SetStoredPassword(const std::string& value) {
  std::string plain;
  try {
    plain = Protection().Unprotect(value);
  } catch (const Exception& e) {
    AppLog.WriteEntry("The saved password is ignored: it could not be opened (" + e.Message() + ")");
  }
  // When opening fails, plain stays empty, so the stored password becomes empty rather than
  // keeping an earlier one.
  file_.Password = plain;
}

template <class T>
void TConfig::AddField(TZRPropertyList& list, const char* name, T TSettings::*field) {
  // Getter and setter capture this and the member pointer and touch only file_, so streaming takes
  // no lock.
  list.AddAccessors<T>(
      name, [this, field] { return file_.*field; }, [this, field](const T& v) { file_.*field = v; });
}

void TConfig::DefineProperties(TZRPropertyList& list) {
  TZRPreservableObject::DefineProperties(list);
  // The order is the file's order and matters: LastRun resets ViewHit and
  // CityViewHitCount, LastUploadDate resets UploadCount, so both come
  // before what they reset.
  AddField(list, "UpgradeCheck", &TSettings::UpgradeCheck);
  AddField(list, "Username", &TSettings::Username);
  list.AddAccessors<std::string>(
      "Password", [this] { return StoredPassword(); },
      [this](const std::string& v) { SetStoredPassword(v); });
  AddField(list, "SaveLogin", &TSettings::SaveLogin);
  AddField(list, "UseIpPhone", &TSettings::UseIpPhone);
  AddField(list, "IpPhonePre", &TSettings::IpPhonePre);
  AddField(list, "IdChkChinaNet", &TSettings::IdChkChinaNet);
  AddField(list, "FirstRun", &TSettings::FirstRun);
  // Example: with file_.LastRun 7 and a record of 8, ViewHit and CityViewHitCount are emptied,
  // then the later records for them set the file's values.
  list.AddAccessors<int32_t>(
      "LastRun", [this] { return file_.LastRun; }, [this](int32_t v) { file_.SetLastRun(v); });
  AddField(list, "RunCount", &TSettings::RunCount);
  list.AddAccessors<int32_t>(
      "LastUploadDate", [this] { return file_.LastUploadDate; },
      [this](int32_t v) { file_.SetLastUploadDate(v); });
  AddField(list, "UploadCount", &TSettings::UploadCount);
  AddField(list, "ViewHit", &TSettings::ViewHit);
  AddField(list, "CityViewHitCount", &TSettings::CityViewHitCount);
  AddField(list, "AreaServer", &TSettings::AreaServer);
  AddField(list, "ReserveIP", &TSettings::ReserveIP);
  AddField(list, "UseReserveIP", &TSettings::UseReserveIP);
}

std::string ConfigFileName(const std::string& exePath, const std::string& homeDir) {
  return (std::filesystem::path(ProgramHomeDir(exePath, homeDir)) / "wmqpt.cfg").string();
}
