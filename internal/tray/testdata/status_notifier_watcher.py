#!/usr/bin/python3
"""A stand-in org.kde.StatusNotifierWatcher for the tray's tests.

Owns the watcher's name on the session bus and appends one line
"SENDER SERVICE" to the file named by its argument for each
RegisterStatusNotifierItem call.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, record_path):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.record_path = record_path

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        with open(self.record_path, "a", encoding="utf-8") as f:
            f.write(f"{sender} {service}\n")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1])
    # Taken last, so that the object is there once the name shows.
    name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del watcher, name


main()
