#include "client/uDeadZone.h"

#include <unistd.h>

#include "app/uDM.h"
#include "board/ui/uMain.h"
#include "client/uLoginForm.h"

TDeadZone::TDeadZone(std::string folder, TOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {}

std::string TDeadZone::FolderOf(const TdmMain& dm) {
  const std::string& config = dm.ConfigPath();
  const size_t slash = config.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : config.substr(0, slash);
}

std::unique_ptr<TBoardCache> TDeadZone::Open(const std::string& user) const {
  auto cache = std::make_unique<TBoardCache>(folder_, user, options_.Clock);
  cache->Load();
  return cache;
}

void TDeadZone::Prepare(TfrmLogin& login) {
  login.OnLoggedIn = [this](const std::string& user, const std::string& password) {
    std::unique_ptr<TBoardCache> cache = Open(user);
    cache->Remember(password, options_.Iterations);
    // A login again from the main window (its board paused meanwhile) may
    // be another account's: the object its board keeps to stays the same.
    if (kept_) {
      *kept_ = std::move(*cache);
    } else {
      kept_ = std::move(cache);
    }
  };
  login.HasKeptBoard = [this](const std::string& user) {
    return ::access(TBoardCache::FileName(folder_, user).c_str(), F_OK) == 0;
  };
  login.OpenKeptBoard = [this](const std::string& user, const std::string& password) -> std::string {
    std::unique_ptr<TBoardCache> cache = Open(user);
    if (cache->Empty()) return kOfflineNoneText;
    if (!cache->CheckPassword(password)) return kOfflineWrongPasswordText;
    kept_ = std::move(cache);
    return {};
  };
}

void TDeadZone::JoinMainWindow(TfrmMain& window, int32_t homeCity) {
  if (!kept_) return;
  window.Board().SetKeeper(kept_.get());
  if (const TKeptBoard* home = kept_->Find(homeCity, bcAll))
    window.ShowKept(*home, kept_->Now() - home->KeptAt);
}

bool TDeadZone::ShowOffline(TfrmMain& window) {
  const TKeptBoard* newest = kept_ ? kept_->Newest() : nullptr;
  if (!newest) return false;
  window.ShowOffline(*newest, kept_->Now() - newest->KeptAt);
  return true;
}
