#!/usr/bin/python3
"""A stand-in for the desktop's notification server (org.freedesktop.Notifications) on the test's
private bus. Each notification is printed on standard output, one line each:

    ready
    notify <summary>|<body>|<actions, comma-separated>

On SIGUSR1 it clicks the last notification, as a person does: ActionInvoked(id, "default").
"""
import signal
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"

loop = GLib.MainLoop()
node = Gio.DBusNodeInfo.new_for_xml(XML)
state = {"conn": None, "last": 0, "next": 1}


def say(line):
    print(line, flush=True)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        _app, _replaces, _icon, summary, body, actions, _hints, _timeout = params.unpack()
        nid = state["next"]
        state["next"] += 1
        state["last"] = nid
        say("notify %s|%s|%s" % (summary, body, ",".join(actions)))
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "CloseNotification":
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_bus(conn, name):
    state["conn"] = conn
    conn.register_object(PATH, node.interfaces[0], on_call, None, None)


def click():
    state["conn"].emit_signal(None, PATH, IFACE, "ActionInvoked",
                              GLib.Variant("(us)", (state["last"], "default")))
    return GLib.SOURCE_CONTINUE


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, click)
GLib.timeout_add_seconds(300, loop.quit)  # never outlives a stuck test
Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda c, n: say("ready"), lambda c, n: sys.exit("cannot own " + n))
loop.run()
