/*
 * Keeps the board cache of the account that logged in or opened offline, and defers the costly
 * password verifier until the person is idle. Prepare installs the login window's hooks: a
 * successful login opens the account's cache, stores the password and marks a verifier pending.
 * JoinMainWindow hands the cache to the main window's board and installs an application-wide event
 * filter whose single-shot timer restarts on every tap or key. When the timer fires,
 * StartDerivation derives the verifier on a low-priority thread, then posts CollectLocked to the
 * GUI thread to store it. SettleVerifier, called before the offline open and in the destructor,
 * finishes any pending verifier at once; mutex_ guards this shared state.
 */
#include "client/uDeadZone.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <cstring>
#include <exception>
#include <utility>

#include "app/uDM.h"
#include "board/ui/uMain.h"
#include "client/uLoginForm.h"
#include "zrbase/uLog.h"

namespace {

// The GUI thread's end of the derivation: the quiet timer, restarted by
// every tap and key while a verifier is pending.
class TQuietWatch : public QObject {
 public:
  explicit TQuietWatch(std::function<bool()> pending) : pending_(std::move(pending)) {}
  QTimer* Timer() { return &timer_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::KeyPress:
      case QEvent::TouchBegin:
      case QEvent::TouchEnd:
        // A running timer is always pushed back, but an idle one starts only while a verifier is
        // due, so taps alone never start a derivation.
        if (timer_.isActive() || pending_()) timer_.start();
        break;
      default:
        break;
    }
    // The event is never consumed; it goes on to its target.
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool()> pending_;
  QTimer timer_;
};

}  // namespace

TDeadZone::TDeadZone(std::string folder, TOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {}

TDeadZone::~TDeadZone() {
  // The filter is removed while context_ still exists, and only if the application object does
  // too.
  if (context_ && QCoreApplication::instance())
    QCoreApplication::instance()->removeEventFilter(context_.get());
  SettleVerifier();
}

std::string TDeadZone::FolderOf(const TdmMain& dm) {
  const std::string& config = dm.ConfigPath();
  const size_t slash = config.rfind('/');
  // For example, "wmqpt.cfg" gives ".", "/wmqpt.cfg" gives "/", and "/home/a/wmqpt.cfg" gives
  // "/home/a".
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
    // The file is read before the lock is taken. CollectLocked then lands any earlier derivation
    // in the old cache before that cache is replaced.
    std::lock_guard lock(mutex_);
    CollectLocked();
    // Another account's verifier still to keep is kept in its own file
    // first; the same account's older password needs none.
    if (pending_ && kept_ && kept_->Account() != cache->Account())
      kept_->Remember(password_, options_.Iterations);
    // A login again from the main window (its board paused meanwhile) may
    // be another account's: the object its board keeps to stays the same.
    if (kept_) {
      *kept_ = std::move(*cache);
    } else {
      kept_ = std::move(cache);
    }
    // The earlier password is wiped first, because ForgetPasswordLocked also clears pending_.
    ForgetPasswordLocked();
    password_ = password;
    pending_ = true;
  };
  login.HasKeptBoard = [this](const std::string& user) {
    // This checks only that the file exists; nothing is read.
    return ::access(TBoardCache::FileName(folder_, user).c_str(), F_OK) == 0;
  };
  login.OpenKeptBoard = [this](const std::string& user, const std::string& password) -> std::string {
    // The file's verifier is the last login's.
    SettleVerifier();
    std::unique_ptr<TBoardCache> cache = Open(user);
    // The returned text is the refusal; an empty string means the cache opened.
    if (cache->Empty()) return kOfflineNoneText;
    if (!cache->CheckPassword(password)) return kOfflineWrongPasswordText;
    std::lock_guard lock(mutex_);
    kept_ = std::move(cache);
    return {};
  };
}

void TDeadZone::JoinMainWindow(TfrmMain& window, int32_t homeCity) {
  if (!kept_) return;
  // The watch and its timer are made once and reused by later joins.
  if (!context_) {
    auto watch = std::make_unique<TQuietWatch>([this] { return VerifierPending(); });
    quiet_ = watch->Timer();
    quiet_->setSingleShot(true);
    quiet_->setInterval(options_.QuietMs);
    QObject::connect(quiet_, &QTimer::timeout, watch.get(), [this] { StartDerivation(); });
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(watch.get());
    context_ = std::move(watch);
  }
  // A pending verifier starts the quiet count at once, without waiting for a first tap.
  if (VerifierPending()) quiet_->start();
  window.Board().SetKeeper(kept_.get());
  // The age shown is Now minus KeptAt, both in the cache's clock.
  if (const TKeptBoard* home = kept_->Find(homeCity, bcAll))
    window.ShowKept(*home, kept_->Now() - home->KeptAt);
}

bool TDeadZone::ShowOffline(TfrmMain& window) {
  const TKeptBoard* newest = kept_ ? kept_->Newest() : nullptr;
  if (!newest) return false;
  window.ShowOffline(*newest, kept_->Now() - newest->KeptAt);
  return true;
}

QStringList TDeadZone::FirstRowTexts(const std::string& user) const {
  try {
    TBoardCache cache(folder_, user, options_.Clock);
    // A file that fails to load warms nothing.
    if (!cache.Load()) return {};
    const TKeptBoard* newest = cache.Newest();
    return newest ? BoardRowTexts(newest->Items) : QStringList();
  } catch (...) {
    // Only a help: a file that does not read warms nothing.
    return {};
  }
}

bool TDeadZone::VerifierPending() const {
  std::lock_guard lock(mutex_);
  // This stays true from the login until CollectLocked has taken the finished future.
  return pending_ || deriving_.valid();
}

void TDeadZone::StartDerivation() {
  std::lock_guard lock(mutex_);
  // Nothing to do if no password waits, a derivation is already running, or no cache is open.
  if (!pending_ || deriving_.valid() || !kept_) return;
  // std::exchange leaves password_ empty, so the thread's copy is the only one left.
  auto derive = [current = kept_->Verifier(), password = std::exchange(password_, {}),
                 iterations = options_.Iterations]() mutable {
    // Below every other thread of the program, so that a tap meanwhile is
    // answered first.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    std::optional<TPasswordVerifier> verifier;
    std::exception_ptr error;
    try {
      verifier = TBoardCache::VerifierFor(current, password, iterations);
    } catch (...) {
      error = std::current_exception();
    }
    ::explicit_bzero(password.data(), password.size());
    if (error) std::rethrow_exception(error);
    return verifier;
  };
  deriving_ = std::async(std::launch::async, [this, derive = std::move(derive)]() mutable {
    // However it ends, the GUI thread then keeps what it brought.
    struct TTell {
      TDeadZone* zone;
      ~TTell() {
        // However derive ends, collection is queued to the GUI thread through context_, so no
        // polling is needed.
        QMetaObject::invokeMethod(
            zone->context_.get(),
            [zone = zone] {
              std::lock_guard lock(zone->mutex_);
              zone->CollectLocked();
            },
            Qt::QueuedConnection);
      }
    } tell{this};
    return derive();
  });
  // pending_ is cleared here, but VerifierPending stays true through deriving_.valid().
  pending_ = false;
}

void TDeadZone::CollectLocked() {
  // A future is invalid when nothing was started or get() has already consumed it.
  if (!deriving_.valid()) return;
  try {
    // get() waits for the thread and rethrows its error. An empty optional leaves the kept
    // verifier as it is.
    std::optional<TPasswordVerifier> verifier = deriving_.get();
    if (verifier && kept_) kept_->SetVerifier(std::move(*verifier));
  } catch (const Exception& e) {
    // A failure is only logged; the password is already gone, so this login keeps no new verifier.
    AppLog.WriteEntry("Password verifier not made: " + e.Message());
  } catch (const std::exception& e) {
    AppLog.WriteEntry(std::string("Password verifier not made: ") + e.what());
  } catch (...) {
    AppLog.WriteEntry("Password verifier not made");
  }
}

void TDeadZone::ForgetPasswordLocked() {
  ::explicit_bzero(password_.data(), password_.size());
  password_.clear();
  pending_ = false;
}

void TDeadZone::SettleVerifier() {
  std::lock_guard lock(mutex_);
  CollectLocked();
  // With no derivation started, Remember derives and saves the verifier on the calling thread.
  if (pending_ && kept_) kept_->Remember(password_, options_.Iterations);
  ForgetPasswordLocked();
}
