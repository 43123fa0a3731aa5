#include "client/uDeadZone.h"

#include <sched.h>
#include <unistd.h>

#include <QMetaObject>

#include "app/uDM.h"
#include "board/ui/uMain.h"
#include "client/uLoginForm.h"

TDeadZone::TDeadZone(std::string folder, TOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {}

TDeadZone::~TDeadZone() {
  if (deriving_.joinable()) deriving_.join();
  KeepDerived();
}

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
    // A derivation for an earlier login ends first: its verifier is the
    // earlier account's.
    if (deriving_.joinable()) deriving_.join();
    {
      std::lock_guard lock(derivedLock_);
      derived_.reset();
    }
    std::unique_ptr<TBoardCache> cache = Open(user);
    // A login again from the main window (its board paused meanwhile) may
    // be another account's: the object its board keeps to stays the same.
    if (kept_) {
      *kept_ = std::move(*cache);
    } else {
      kept_ = std::move(cache);
    }
    DeriveVerifier(password);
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

void TDeadZone::DeriveVerifier(std::string password) {
  deriving_ = std::thread([this, kept = kept_->Data().Verifier, password = std::move(password)] {
    // Only when nothing else wants the processor.
    sched_param idle{};
    sched_setscheduler(0, SCHED_IDLE, &idle);
    std::optional<TPasswordVerifier> fresh = TBoardCache::FreshVerifier(kept, password, options_.Iterations);
    if (!fresh) return;
    {
      std::lock_guard lock(derivedLock_);
      derived_ = std::move(fresh);
    }
    QMetaObject::invokeMethod(
        &context_, [this] { KeepDerived(); }, Qt::QueuedConnection);
  });
}

void TDeadZone::KeepDerived() {
  std::optional<TPasswordVerifier> derived;
  {
    std::lock_guard lock(derivedLock_);
    derived = std::exchange(derived_, std::nullopt);
  }
  if (derived && kept_) kept_->SetVerifier(std::move(*derived));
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
