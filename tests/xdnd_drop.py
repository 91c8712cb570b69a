#!/usr/bin/python3
"""Drops files on an X window as a file manager does, by the XDND protocol
(version 5): the paths go as a text/uri-list of file: URLs.

Usage: xdnd_drop.py WM_CLASS PATH...   (on $DISPLAY; exits 1 when the drop
was refused or not finished)

As a module: drop(connection, window, paths) returns None once the target
said it finished with the drop, and otherwise what went wrong.
"""
import os
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display, protocol

WAIT_SECONDS = 20
XDND_VERSION = 5
MOVES = 5  # positions sent before a refusal counts


def uri_list(paths):
    return "".join("file://" + urllib.parse.quote(os.path.abspath(path)) + "\r\n"
                   for path in paths).encode()


def _send(connection, target, kind, data):
    event = protocol.event.ClientMessage(
        window=target, client_type=connection.intern_atom(kind), data=(32, data))
    target.send_event(event)
    connection.flush()


def _next_event(connection, deadline):
    while time.monotonic() < deadline:
        if connection.pending_events():
            return connection.next_event()
        time.sleep(0.01)
    return None


def drop(connection, window, paths):
    """Drags `paths` over the middle of `window` and drops them there."""
    atom = connection.intern_atom
    uri_type = atom("text/uri-list")
    selection = atom("XdndSelection")
    root = connection.screen().root
    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    source.set_selection_owner(selection, X.CurrentTime)
    geometry = window.get_geometry()
    middle = root.translate_coords(window, geometry.width // 2, geometry.height // 2)
    position = (middle.x << 16) | middle.y
    payload = uri_list(paths)
    deadline = time.monotonic() + WAIT_SECONDS

    def move(step):
        _send(connection, window, "XdndPosition",
              [source.id, 0, position + step, X.CurrentTime, atom("XdndActionCopy")])

    _send(connection, window, "XdndEnter", [source.id, XDND_VERSION << 24, uri_type, 0, 0])
    # A hand moves on over the target, and some targets (Wine's) answer
    # only the second position with their drop target's verdict.
    moves = 1
    move(0)
    dropped = False
    requested = []
    while True:
        event = _next_event(connection, deadline)
        if event is None:
            stage = "XdndFinished" if dropped else "XdndStatus"
            return f"no {stage} in {WAIT_SECONDS} s (types asked for: {requested})"
        if event.type == X.ClientMessage and event.client_type == atom("XdndStatus"):
            if dropped:
                continue
            if not event.data[1][1] & 1:
                if moves < MOVES:
                    move(moves)
                    moves += 1
                    continue
                _send(connection, window, "XdndLeave", [source.id, 0, 0, 0, 0])
                return f"the target refused the drag {MOVES} times (types asked for: {requested})"
            _send(connection, window, "XdndDrop", [source.id, 0, X.CurrentTime, 0, 0])
            dropped = True
        elif event.type == X.SelectionRequest:
            requested.append(connection.get_atom_name(event.target))
            requestor = event.requestor
            answer = event.property or event.target
            if event.target == uri_type:
                requestor.change_property(answer, uri_type, 8, payload)
            else:
                answer = X.NONE
            notify = protocol.event.SelectionNotify(
                time=event.time, requestor=requestor, selection=event.selection,
                target=event.target, property=answer)
            requestor.send_event(notify)
            connection.flush()
        elif event.type == X.ClientMessage and event.client_type == atom("XdndFinished"):
            return None


def find_window(connection, wm_class, deadline, takes_drops=True):
    """The mapped top-level window of `wm_class`, which says it takes drops
    unless `takes_drops` is False; None once `deadline` passed."""
    root = connection.screen().root
    while time.monotonic() < deadline:
        for window in root.query_tree().children:
            try:
                names = window.get_wm_class()
                mapped = window.get_attributes().map_state == X.IsViewable
                aware = not takes_drops or window.get_full_property(
                    connection.intern_atom("XdndAware"), Xatom.ATOM)
            except Exception:
                continue
            if names and wm_class in names and mapped and aware:
                return window
        time.sleep(0.1)
    return None


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    connection = display.Display()
    window = find_window(connection, sys.argv[1], time.monotonic() + WAIT_SECONDS)
    if window is None:
        sys.exit(f"no window of class {sys.argv[1]} takes drops")
    problem = drop(connection, window, sys.argv[2:])
    if problem:
        sys.exit(f"the drop was not taken: {problem}")


if __name__ == "__main__":
    main()
