'''A ModemManager with one modem that places voice calls, for the tests of
wmqpt-dialer's modem back end.

Parameters:
  states  the call states a started call goes through, comma-separated
          ModemManager codes (default "1,2,4,7": dialling, ringing out,
          active, terminated)
  delay   milliseconds between two states (default 50)

CreateCall refuses a number with anything but digits, "+", "*" and "#"
(InvalidArgs). Hangup terminates the call at once.
'''

import dbus
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.ModemManager1'
MAIN_OBJ = '/org/freedesktop/ModemManager1'
MAIN_IFACE = 'org.freedesktop.ModemManager1'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MODEM = MAIN_OBJ + '/Modem/0'
MODEM_IFACE = 'org.freedesktop.ModemManager1.Modem'
VOICE = 'org.freedesktop.ModemManager1.Modem.Voice'
CALL = 'org.freedesktop.ModemManager1.Call'
TERMINATED = 7


def load(mock, parameters):
    states = [int(s) for s in str(parameters.get('states', '1,2,4,7')).split(',') if s]
    delay = int(parameters.get('delay', 50))
    mock.AddMethod(MAIN_IFACE, 'ScanDevices', '', '', '')
    mock.AddObject(MODEM, MODEM_IFACE, {'State': dbus.Int32(11)}, [])
    modem = mockobject.objects[MODEM]
    modem.AddProperties(VOICE, {'Calls': dbus.Array([], signature='o'), 'EmergencyOnly': dbus.Boolean(False)})
    counter = [0]

    def set_state(call, new, reason=0):
        old = int(call.props[CALL]['State'])
        call.props[CALL]['State'] = dbus.Int32(new)
        call.EmitSignal(CALL, 'StateChanged', 'iiu', [old, new, reason])

    def create_call(self, properties):
        number = str(properties.get('number', ''))
        if not number or any(c not in '0123456789+*#' for c in number):
            raise dbus.exceptions.DBusException('Invalid number',
                                                name='org.freedesktop.ModemManager1.Error.Core.InvalidArgs')
        path = '%s/Call/%d' % (MAIN_OBJ, counter[0])
        counter[0] += 1
        mock.AddObject(path, CALL, {'Number': number, 'State': dbus.Int32(0), 'Direction': dbus.Int32(2)}, [])
        call = mockobject.objects[path]
        call.timers = []

        def start(call_self):
            for i, state in enumerate(states):
                def step(state=state):
                    if int(call.props[CALL]['State']) != TERMINATED:
                        set_state(call, state)
                    return False
                call.timers.append(GLib.timeout_add(delay * (i + 1), step))

        def hangup(call_self):
            for t in call.timers:
                GLib.source_remove(t)
            call.timers = []
            if int(call.props[CALL]['State']) != TERMINATED:
                set_state(call, TERMINATED, 3)

        call.AddMethod(CALL, 'Start', '', '', start)
        call.AddMethod(CALL, 'Hangup', '', '', hangup)
        return dbus.ObjectPath(path)

    def delete_call(self, path):
        if str(path) in mockobject.objects:
            mock.RemoveObject(str(path))

    modem.AddMethod(VOICE, 'CreateCall', 'a{sv}', 'o', create_call)
    modem.AddMethod(VOICE, 'DeleteCall', 'o', '', delete_call)
