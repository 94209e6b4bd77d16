"""The tests' virtual display admits a program that connects just as the last one leaves: the
display tests end one program and start the next at that moment, and a launch takes over from an
ending instance then. A server that resets on its last client's exit refuses some of those."""
import ctypes
import sys

ROUNDS = 3000

xlib = ctypes.CDLL("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

refused = 0
for _ in range(ROUNDS):
    display = xlib.XOpenDisplay(None)
    if not display:
        refused += 1
        continue
    xlib.XCloseDisplay(display)

if refused:
    print(f"FAIL the display refused {refused} of {ROUNDS} connections made as the last client left", flush=True)
    sys.exit(1)
print(f"ok   the display admitted {ROUNDS} connections, each made as the last client left", flush=True)
