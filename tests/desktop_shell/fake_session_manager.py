#!/usr/bin/python3
"""A stand-in for the desktop's session manager on the test's private bus: it takes one client's
registration, and on SIGUSR1 ends the session the way a logout does (QueryEndSession, then
EndSession), printing each step and each answer on standard output, one per line:

    registered <app-id>
    query-end answered ok=<true|false>
    end answered ok=<true|false>
"""
import signal
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" direction="in"/><arg type="s" direction="in"/>
    </method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
</node>
"""
CLIENT = "/org/gnome/SessionManager/Client1"
PRIVATE = "org.gnome.SessionManager.ClientPrivate"

loop = GLib.MainLoop()
node = Gio.DBusNodeInfo.new_for_xml(XML)
state = {"conn": None, "client": None, "phase": "idle"}


def say(line):
    print(line, flush=True)


def emit(name):
    state["conn"].emit_signal(state["client"], CLIENT, PRIVATE, name, GLib.Variant("(u)", (0,)))


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterClient":
        state["client"] = sender
        say("registered " + params.unpack()[0])
        invocation.return_value(GLib.Variant("(o)", (CLIENT,)))
    elif method == "UnregisterClient":
        invocation.return_value(None)
    elif method == "EndSessionResponse":
        ok = "true" if params.unpack()[0] else "false"
        invocation.return_value(None)
        if state["phase"] == "query":
            say("query-end answered ok=" + ok)
            state["phase"] = "end"
            emit("EndSession")
        elif state["phase"] == "end":
            say("end answered ok=" + ok)
            state["phase"] = "done"
            GLib.timeout_add(200, loop.quit)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_bus(conn, name):
    state["conn"] = conn
    conn.register_object("/org/gnome/SessionManager", node.interfaces[0], on_call, None, None)
    conn.register_object(CLIENT, node.interfaces[1], on_call, None, None)


def on_name(conn, name):
    say("ready")


def on_lost(conn, name):
    sys.exit("fake_session_manager: cannot own " + name)


def end_session():
    if state["client"] is None:
        say("no client registered")
        loop.quit()
    else:
        state["phase"] = "query"
        emit("QueryEndSession")
    return GLib.SOURCE_REMOVE


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, end_session)
GLib.timeout_add_seconds(120, loop.quit)  # never outlives a stuck test
Gio.bus_own_name(Gio.BusType.SESSION, "org.gnome.SessionManager", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
loop.run()
