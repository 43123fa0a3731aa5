/*
 * Drives one outgoing call at a time through ModemManager over D-Bus. Dial picks a voice modem
 * with FindVoiceModem, then creates and starts a call with blocking method calls, and subscribes
 * to the call object's StateChanged signal. CallStateChanged turns each state into a report code,
 * and Finish passes the last code to the stored report and then removes the call. modem_, call_,
 * wasActive_ and report_ describe the current call. DropCall unsubscribes and deletes that call,
 * and both Dial and the destructor run it first, so only one call object is followed at a time.
 */
#include "dialer/ModemBackend.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QTimer>
#include <QVariantMap>

namespace {

const QString kRoot = QStringLiteral("/org/freedesktop/ModemManager1");
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kVoice = QStringLiteral("org.freedesktop.ModemManager1.Modem.Voice");
const QString kCall = QStringLiteral("org.freedesktop.ModemManager1.Call");
// Bounds each blocking call; a service that gives no answer within this time yields an error reply
// rather than a hang.
constexpr int kCallTimeoutMs = 10000;

// ModemManager's call states.
enum : int {
  // Only these four states are acted on; CallStateChanged ignores any other value.
  mmDialing = 1,
  mmRingingOut = 2,
  mmActive = 4,
  mmTerminated = 7,
};

// Blocks the calling thread, and with it the event loop, until the reply arrives or the timeout
// passes; on failure the returned message is an error message, which callers detect with type() !=
// ReplyMessage.
QDBusMessage CallMethod(const QDBusConnection& bus, const QString& path, const QString& iface,
                        const QString& name, const QVariantList& args = {}) {
  QDBusMessage m = QDBusMessage::createMethodCall(TModemBackend::kService, path, iface, name);
  m.setArguments(args);
  return bus.call(m, QDBus::Block, kCallTimeoutMs);
}

}  // namespace

TModemBackend::TModemBackend(QDBusConnection bus) : bus_(std::move(bus)) {}

TModemBackend::~TModemBackend() {
  DropCall();
}

bool TModemBackend::ServicePresent(const QDBusConnection& bus) {
  if (!bus.isConnected() || !bus.interface()) return false;
  // A reply that is not valid, for example a bus error, counts as the service being absent.
  const QDBusReply<bool> reply = bus.interface()->isServiceRegistered(kService);
  return reply.isValid() && reply.value();
}

QString TModemBackend::FindVoiceModem() const {
  const QDBusMessage reply = CallMethod(bus_, kRoot, kObjectManager, QStringLiteral("GetManagedObjects"));
  // A failed or empty reply gives the same empty result as finding no modem.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // a{oa{sa{sv}}}: object -> interface -> properties.
  const QDBusArgument objects = reply.arguments().at(0).value<QDBusArgument>();
  QStringList modems;
  // Each beginMap/beginMapEntry must be closed by its matching end call in this order. Every
  // interface's property map is read only to move past it, and then dropped.
  objects.beginMap();
  while (!objects.atEnd()) {
    QDBusObjectPath path;
    objects.beginMapEntry();
    objects >> path;
    objects.beginMap();
    while (!objects.atEnd()) {
      QString iface;
      QVariantMap properties;
      objects.beginMapEntry();
      objects >> iface >> properties;
      objects.endMapEntry();
      if (iface == kVoice) modems << path.path();
    }
    objects.endMap();
    objects.endMapEntry();
  }
  objects.endMap();
  // Sorting makes the choice independent of the order of the reply, so the result is the lowest
  // path in string order.
  modems.sort();
  return modems.isEmpty() ? QString() : modems.first();
}

void TModemBackend::Dial(const std::string& number, TReport report) {
  // Any earlier call is unsubscribed and deleted before this one begins.
  DropCall();
  report_ = std::move(report);
  wasActive_ = false;
  modem_ = FindVoiceModem();
  if (modem_.isEmpty()) {
    // With no voice modem the dial ends with 0, delivered later from the event loop by Finish.
    Finish(0);
    return;
  }
  QVariantMap properties;
  properties.insert(QStringLiteral("number"), QString::fromStdString(number));
  const QDBusMessage created = CallMethod(bus_, modem_, kVoice, QStringLiteral("CreateCall"), {properties});
  if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty()) {
    // An error name containing InvalidArgs means the modem refused the number, which gives 255;
    // any other failure, including a timeout, gives 0.
    Finish(created.errorName().contains(QStringLiteral("InvalidArgs")) ? 255 : 0);
    return;
  }
  // call_ is set before subscribing, so that DropCall can undo the subscription and delete the
  // call even when Start fails.
  call_ = created.arguments().at(0).value<QDBusObjectPath>().path();
  bus_.connect(kService, call_, kCall, QStringLiteral("StateChanged"), this,
               SLOT(CallStateChanged(int, int, uint)));
  // This only checks that Start was accepted; progress arrives later as StateChanged signals.
  const QDBusMessage started = CallMethod(bus_, call_, kCall, QStringLiteral("Start"));
  if (started.type() != QDBusMessage::ReplyMessage) Finish(0);
}

void TModemBackend::Cancel() {
  // With no call this does nothing. The reply to Hangup is not checked; the end is reported once
  // StateChanged gives the terminated state.
  if (call_.isEmpty()) return;
  CallMethod(bus_, call_, kCall, QStringLiteral("Hangup"));
}

// After Finish, report_ is empty, so later states report nothing. Example: dialling, ringing out,
// active, terminated reports 1, 2, 3, 4; dialling then terminated reports 1 and then 0.
void TModemBackend::CallStateChanged(int, int newState, uint) {
  switch (newState) {
    case mmDialing:
      if (report_) report_(1);
      break;
    case mmRingingOut:
      if (report_) report_(2);
      break;
    case mmActive:
      wasActive_ = true;
      if (report_) report_(3);
      break;
    case mmTerminated:
      Finish(wasActive_ ? 4 : 0);
      break;
    default:
      break;
  }
}

void TModemBackend::Finish(int32_t state) {
  // Moving the report out and emptying report_ means a report is delivered at most once, even if
  // Finish runs again.
  TReport report = std::move(report_);
  report_ = nullptr;
  // The call object goes after the signal that ended it has been handled.
  const QString finished = call_;
  // Both functors use this as their context, so Qt drops them if the backend is destroyed first.
  // The report therefore runs from the event loop, after Dial or the slot has returned.
  QTimer::singleShot(0, this, [this, finished] {
    // If a new Dial has replaced or cleared call_ meanwhile, the check leaves the newer call
    // alone.
    if (!finished.isEmpty() && call_ == finished) DropCall();
  });
  if (report) QTimer::singleShot(0, this, [report, state] { report(state); });
}

void TModemBackend::DropCall() {
  // Unsubscribing before DeleteCall keeps signals from the deleted object away. modem_ still names
  // the modem that owns this call.
  if (call_.isEmpty()) return;
  bus_.disconnect(kService, call_, kCall, QStringLiteral("StateChanged"), this,
                  SLOT(CallStateChanged(int, int, uint)));
  CallMethod(bus_, modem_, kVoice, QStringLiteral("DeleteCall"),
             {QVariant::fromValue(QDBusObjectPath(call_))});
  call_.clear();
}
