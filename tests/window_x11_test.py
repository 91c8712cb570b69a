#!/usr/bin/env python3
"""The real executable in a real X server: with no argument it shows a
500 x 350 window and, asked to close it as a window manager would, ends with
status 0. With --drop instead: a folder dropped on it as a file manager
drops one (XDND) is converted file by file, and the window grows for the list.

Usage: window_x11_test.py STIRREEL [--screenshot PNG]
       window_x11_test.py STIRREEL --drop [--queue-screenshots FOLDER] [--clips-in DIR]
       window_x11_test.py STIRREEL --signal
       window_x11_test.py STIRREEL --closes N

--signal: SIGTERM, as a logout sends, and then SIGHUP, each during a run of
three files side by side, with standard output closed: the process ends with status 0 and
leaves three finished, stopped movies and no unfinished one. --closes: N
times, a run and then a close as a window manager asks for one: the process
ends each time.

--queue-screenshots writes window-queue-running.png and window-queue-done.png,
from longer clips so that the run can be caught midway. --clips-in makes the
dropped folder, "camera 1", in DIR (a person's own folder of videos, such as
~/Videos, for the screenshots), and removes it afterwards; it must not be
there already.
"""
import os
import signal
import struct
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from Xlib import X, display, protocol

import xdnd_drop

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


def make_clip(path, seconds, size="160x120"):
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         f"testsrc2=size={size}:rate=25", "-t", str(seconds), "-c:v", "ffv1", "-threads", "1",
         path], check=True)


def wait_for(condition, seconds=WAIT_SECONDS * 3):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def drop_folder(connection, folder, what="the drop"):
    """Finds the stirreel window, drops `folder` on it as a file manager does,
    and returns the window; `what` names the attempt in a failure."""
    window = xdnd_drop.find_window(connection, "stirreel", time.monotonic() + WAIT_SECONDS)
    assert window is not None, f"{what}: no stirreel window takes drops"
    problem = xdnd_drop.drop(connection, window, [folder])
    assert problem is None, f"{what}: the drop was not taken: {problem}"
    return window


def opens_and_closes(executable, environment, screenshot):
    with tempfile.TemporaryDirectory() as working:
        program = subprocess.Popen([executable], cwd=working, env=environment)
        try:
            connection = display.Display(environment["DISPLAY"])
            window = xdnd_drop.find_window(connection, "stirreel", time.monotonic() + WAIT_SECONDS,
                                           takes_drops=False)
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
        finally:
            if program.poll() is None:
                program.kill()


def converts_a_dropped_folder(executable, environment, screenshots, clips_in):
    seconds = 30 if screenshots else 1
    if clips_in:
        # The clips lie where a person keeps them, as the window's status
        # line and tooltips then show.
        folder = os.path.join(clips_in, "camera 1")
        os.makedirs(os.path.join(folder, "day 2"))
        try:
            drops_and_converts(executable, environment, screenshots, folder, seconds)
        finally:
            shutil.rmtree(folder)
        return
    with tempfile.TemporaryDirectory() as working:
        folder = os.path.join(working, "camera 1")
        os.makedirs(os.path.join(folder, "day 2"))
        drops_and_converts(executable, environment, screenshots, folder, seconds)


def drops_and_converts(executable, environment, screenshots, folder, seconds):
    names = ["clip9.avi", "clip10.avi", os.path.join("day 2", "clip1.avi")]
    if screenshots:
        # A folder of a camera's clips, several of them running at once.
        names[2:2] = ["clip11.avi", "clip12.avi", "clip13.avi"]
    for name in names:
        make_clip(os.path.join(folder, name), seconds, "1280x720" if screenshots else "160x120")
    with open(os.path.join(folder, "notes.txt"), "w") as notes:
        notes.write("not a video\n")
    with open(os.path.join(folder, "old_move.mov"), "w") as earlier:
        earlier.write("an earlier output\n")
    program = subprocess.Popen([executable], cwd=os.path.dirname(folder), env=environment,
                               stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(program.stdout), daemon=True)
    reader.start()

    def firsts():
        return [line.strip() for line in list(lines) if line.strip() in ("True", "False")]

    try:
        connection = display.Display(environment["DISPLAY"])
        window = drop_folder(connection, folder)
        movies = [os.path.join(folder, os.path.splitext(name)[0] + "_move.mov")
                  for name in names]
        if screenshots:
            # A third of the way into the clips running side by side.
            assert wait_for(lambda: firsts()), "the first file never started"
            time.sleep(seconds / 15)
            geometry = window.get_geometry()
            write_png(os.path.join(screenshots, "window-queue-running.png"), window,
                      geometry.width, geometry.height)
        # Each file's block comes in the list's order, notes.txt's last.
        assert wait_for(lambda: len(firsts()) == len(names) + 1), \
            f"not every file was converted: {os.listdir(folder)}"
        assert all(os.path.exists(movie) for movie in movies), \
            f"not every movie was written: {os.listdir(folder)}"
        time.sleep(0.5)  # the list's last row and the summary
        geometry = window.get_geometry()
        assert (geometry.width, geometry.height) == (640, 600), \
            f"with a list the window is {geometry.width} x {geometry.height}"
        if screenshots:
            write_png(os.path.join(screenshots, "window-queue-done.png"), window,
                      geometry.width, geometry.height)
        assert not os.path.exists(os.path.join(folder, "notes_move.mov"))
        assert not os.path.exists(os.path.join(folder, "old_move_move.mov"))
        with open(os.path.join(folder, "old_move.mov")) as earlier:
            assert earlier.read() == "an earlier output\n", "an earlier output was touched"
        ask_to_close(connection, window)
        assert program.wait(timeout=WAIT_SECONDS) == 0, f"exit status {program.returncode}"
        reader.join(timeout=WAIT_SECONDS)
        assert firsts() == ["True"] * len(names) + ["False"], f"first reads: {firsts()}"
    finally:
        if program.poll() is None:
            program.kill()


def frames_in(movie):
    counted = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", movie],
        check=True, capture_output=True, text=True)
    return int(counted.stdout.strip() or 0)


def unfinished_in(folder):
    return [name for name in os.listdir(folder) if ".unfinished-" in name]


def a_signal_stops_the_run(executable, environment):
    for stop_signal in (signal.SIGTERM, signal.SIGHUP):
        a_signal_stops_a_run(executable, environment, stop_signal)


def a_signal_stops_a_run(executable, environment, stop_signal):
    side_by_side = min(3, len(os.sched_getaffinity(0)))
    with tempfile.TemporaryDirectory() as working:
        folder = os.path.join(working, "camera 1")
        os.makedirs(folder)
        names = ["clip1.avi", "clip2.avi", "clip3.avi"]
        seconds = 60
        for name in names:
            make_clip(os.path.join(folder, name), seconds, "320x240")
        program = subprocess.Popen([executable], cwd=working, env=environment,
                                   stdout=subprocess.PIPE)
        # Nobody reads its lines: writing them meets a closed pipe.
        program.stdout.close()
        try:
            connection = display.Display(environment["DISPLAY"])
            drop_folder(connection, folder)
            assert wait_for(lambda: len(unfinished_in(folder)) >= side_by_side), \
                f"the files did not start: {os.listdir(folder)}"
            time.sleep(0.3)
            program.send_signal(stop_signal)
            status = program.wait(timeout=WAIT_SECONDS)
            assert status == 0, f"{stop_signal.name}: exit status {status}"
            assert not unfinished_in(folder), f"unfinished movies left: {os.listdir(folder)}"
            for name in names[:side_by_side]:
                movie = os.path.join(folder, os.path.splitext(name)[0] + "_move.mov")
                assert os.path.exists(movie), f"no movie of {name}: {os.listdir(folder)}"
                frames = frames_in(movie)
                assert 0 < frames < seconds * 25 - 1, f"{name}: {frames} frames, not stopped midway"
        finally:
            if program.poll() is None:
                program.kill()


def closes_after_runs(executable, environment, times):
    with tempfile.TemporaryDirectory() as working:
        folder = os.path.join(working, "camera 1")
        os.makedirs(folder)
        names = ["clip1.avi", "clip2.avi"]
        for name in names:
            make_clip(os.path.join(folder, name), 1)
        movies = [os.path.join(folder, os.path.splitext(name)[0] + "_move.mov") for name in names]
        connection = display.Display(environment["DISPLAY"])
        for attempt in range(times):
            for movie in movies:
                if os.path.exists(movie):
                    os.remove(movie)
            program = subprocess.Popen([executable], cwd=working, env=environment,
                                       stdout=subprocess.DEVNULL)
            try:
                window = drop_folder(connection, folder, f"attempt {attempt}")
                assert wait_for(lambda: all(os.path.exists(movie) for movie in movies)), \
                    f"attempt {attempt}: not every movie was written"
                ask_to_close(connection, window)
                status = program.wait(timeout=WAIT_SECONDS)
                assert status == 0, f"attempt {attempt}: exit status {status}"
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait()


def main():
    executable = os.path.abspath(sys.argv[1])
    arguments = sys.argv[2:]
    screenshot = arguments[arguments.index("--screenshot") + 1] \
        if "--screenshot" in arguments else None
    screenshots = arguments[arguments.index("--queue-screenshots") + 1] \
        if "--queue-screenshots" in arguments else None
    clips_in = os.path.abspath(arguments[arguments.index("--clips-in") + 1]) \
        if "--clips-in" in arguments else None
    server, display_name = start_xvfb()
    try:
        environment = dict(os.environ, DISPLAY=display_name, QT_QPA_PLATFORM="xcb")
        if "--drop" in arguments:
            converts_a_dropped_folder(executable, environment, screenshots, clips_in)
        elif "--signal" in arguments:
            a_signal_stops_the_run(executable, environment)
        elif "--closes" in arguments:
            closes_after_runs(executable, environment,
                              int(arguments[arguments.index("--closes") + 1]))
        else:
            opens_and_closes(executable, environment, screenshot)
        print("1 passed, 0 failed")
    finally:
        server.terminate()
        server.wait(timeout=WAIT_SECONDS)


if __name__ == "__main__":
    main()
