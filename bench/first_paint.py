#!/usr/bin/env python3
"""Waits until a window's page region shows more than two colours, then prints the time at which
it was seen (seconds since the epoch, as `date +%s.%N`).

    first_paint.py WINDOW-ID [TIMEOUT-SECONDS]

One process reading the window through Xlib every few milliseconds: a screenshot tool started
per look takes a few hundred milliseconds each time on this machine, late by as much and taking
a core from the program being measured.
"""
import ctypes
import ctypes.util
import sys
import time

# The page region of a 1120 x 760 window: below the top rows, which the window's own background
# may fill before the page is drawn.
X, Y, W, H = 0, 40, 1120, 680
ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFFFFFFFFFF


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def main():
    wid = int(sys.argv[1], 0)
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    # An unmapped or half-sized window makes XGetImage fail with BadMatch; the default handler
    # would end the process. Such a look simply counts as "not drawn yet".
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    ignore = handler_type(lambda display, event: 0)
    x11.XSetErrorHandler(ignore)
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("first_paint: cannot open the display")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        img = x11.XGetImage(display, wid, X, Y, W, H, ALL_PLANES, ZPIXMAP)
        if img:
            size = img.contents.bytes_per_line * img.contents.height
            pixels = memoryview(ctypes.string_at(img.contents.data, size)).cast("I")
            colours = len(set(pixels[::7]))
            x11.XDestroyImage(img)
            if colours > 2:
                print("%.3f" % time.time())
                return
        time.sleep(0.005)
    sys.exit("first_paint: the page was not drawn within %g s" % timeout)


if __name__ == "__main__":
    main()
