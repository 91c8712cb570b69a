#!/usr/bin/env python3
"""The real executable in a real X server: with no argument it shows a
500 x 350 window and, asked to close it as a window manager would, ends with
status 0.

Usage: window_x11_test.py STIRREEL [--screenshot PNG]
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from Xlib import X, display, protocol

WAIT_SECONDS = 20


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    if not number:
        server.kill()
        sys.exit("Xvfb did not start")
    return server, ":" + number


def find_window(connection, wm_class, deadline):
    root = connection.screen().root
    while time.monotonic() < deadline:
        for window in root.query_tree().children:
            try:
                names = window.get_wm_class()
                mapped = window.get_attributes().map_state == X.IsViewable
            except Exception:
                continue
            if names and wm_class in names and mapped:
                return window
        time.sleep(0.1)
    return None


def ask_to_close(connection, window):
    protocols = connection.intern_atom("WM_PROTOCOLS")
    delete = connection.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event)
    connection.flush()


def write_png(path, window, width, height):
    image = window.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
    pixels = image.data  # 32-bit BGRX rows
    rows = b"".join(
        b"\x00" + bytes(
            channel
            for x in range(width)
            for channel in (pixels[(y * width + x) * 4 + 2], pixels[(y * width + x) * 4 + 1],
                            pixels[(y * width + x) * 4]))
        for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        out.write(chunk(b"IEND", b""))


def main():
    executable = os.path.abspath(sys.argv[1])
    screenshot = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--screenshot" else None
    server, display_name = start_xvfb()
    program = None
    try:
        environment = dict(os.environ, DISPLAY=display_name, QT_QPA_PLATFORM="xcb")
        with tempfile.TemporaryDirectory() as working:
            program = subprocess.Popen([executable], cwd=working, env=environment)
            connection = display.Display(display_name)
            window = find_window(connection, "stirreel", time.monotonic() + WAIT_SECONDS)
            assert window is not None, "no stirreel window appeared"
            time.sleep(0.5)  # let the first paint land
            geometry = window.get_geometry()
            assert (geometry.width, geometry.height) == (500, 350), \
                f"window is {geometry.width} x {geometry.height}"
            if screenshot:
                write_png(screenshot, window, geometry.width, geometry.height)
            ask_to_close(connection, window)
            status = program.wait(timeout=WAIT_SECONDS)
            assert status == 0, f"exit status {status}"
        print("1 passed, 0 failed")
    finally:
        if program is not None and program.poll() is None:
            program.kill()
        server.terminate()
        server.wait(timeout=WAIT_SECONDS)


if __name__ == "__main__":
    main()
