// --modem: places calls through ModemManager's voice interface over D-Bus,
// as calls are made on Linux phones.
//
// A dial asks the first modem with a voice interface to create a call for
// the number (Modem.Voice.CreateCall), starts it (Call.Start) and follows
// the call's StateChanged signals:
//   dialling -> 1, ringing out -> 2, active -> 3,
//   terminated -> 4 after it was active, else 0.
// A number the modem refuses as invalid reports 255; any other failure 0.
// Cancel hangs the call up (Call.Hangup). A finished call is deleted from
// the modem (Modem.Voice.DeleteCall).
#pragma once

#include <QDBusConnection>
#include <QString>

#include "dialer/DialerBackend.h"

class TModemBackend : public TDialerBackend {
  Q_OBJECT

 public:
  static constexpr const char* kService = "org.freedesktop.ModemManager1";

  explicit TModemBackend(QDBusConnection bus);
  ~TModemBackend() override;

  // Whether the modem service is on Bus.
  static bool ServicePresent(const QDBusConnection& bus);

  void Dial(const std::string& number, TReport report) override;
  void Cancel() override;

  // The first modem object that has the voice interface; empty when none.
  QString FindVoiceModem() const;

 private slots:
  void CallStateChanged(int oldState, int newState, uint reason);

 private:
  void Finish(int32_t state);
  void DropCall();

  QDBusConnection bus_;
  QString modem_;
  QString call_;
  bool wasActive_ = false;
  TReport report_;
};
