#!/usr/bin/python3
"""Draws a program's exported status-bar menu the way a panel shows it, and saves a picture of it:

    show_menu.py BUS-NAME MENU-PATH OUT.png

It reads the menu over com.canonical.dbusmenu (labels, separators, which items can be chosen),
pops it up as a GTK menu on the test's display and saves the menu's window. A picture for
people to look at; the checks read the same menu directly.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

name, path, out = sys.argv[1:4]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
layout = bus.call_sync(name, path, "com.canonical.dbusmenu", "GetLayout",
                       GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                       None).unpack()[1]

menu = Gtk.Menu()
for child in layout[2]:
    props = child[1]
    if props.get("type") == "separator":
        item = Gtk.SeparatorMenuItem()
    else:
        item = Gtk.MenuItem(label=props.get("label", ""))
        item.set_sensitive(props.get("enabled", True))
    menu.append(item)
menu.show_all()

anchor = Gtk.Window()
anchor.move(0, 0)
anchor.set_default_size(1, 1)
anchor.show()


def save():
    win = menu.get_toplevel().get_window()
    pixbuf = Gdk.pixbuf_get_from_window(win, 0, 0, win.get_width(), win.get_height())
    pixbuf.savev(out, "png", [], [])
    Gtk.main_quit()
    return GLib.SOURCE_REMOVE


def pop():
    rect = Gdk.Rectangle()
    rect.x, rect.y, rect.width, rect.height = 20, 20, 1, 1
    menu.popup_at_rect(anchor.get_window(), rect, Gdk.Gravity.NORTH_WEST, Gdk.Gravity.NORTH_WEST,
                       None)
    # Drawn by the next frames; the picture is for looking at, so a short pause is enough.
    GLib.timeout_add(500, save)
    return GLib.SOURCE_REMOVE


GLib.timeout_add(100, pop)
GLib.timeout_add_seconds(20, Gtk.main_quit)  # never outlives a stuck test
Gtk.main()
