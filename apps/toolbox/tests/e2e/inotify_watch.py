"""The watch both other-user scripts run: every event of `mask` on a name in
a directory goes to a handler, until standard input ends; "ready" is printed
once the watch is set, and the handler's summary as one JSON line at the end.
"""

import ctypes
import json
import os
import select
import struct
import sys

IN_OPEN = 0x20
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; then the name


def watch(directory: bytes, mask: int, on_name, summary) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, directory, mask) < 0:
        sys.exit(f"cannot watch {directory!r}: {os.strerror(ctypes.get_errno())}")
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([fd, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            break
        if fd not in ready:
            continue
        data = os.read(fd, 65536)
        at = 0
        while at < len(data):
            _, _, _, size = EVENT.unpack_from(data, at)
            name = data[at + EVENT.size : at + EVENT.size + size].rstrip(b"\0")
            at += EVENT.size + size
            on_name(name)
    print(json.dumps(summary()), flush=True)
