"""Another user watching a directory: every name created in it or moved into
it is opened for reading and for writing, at once, as it appears.

Usage: open_what_appears.py DIR. Prints "ready" once the watch is set, and,
when its standard input ends, one JSON line with how many names it could open
for reading and for writing, and the names it opened.
"""

import ctypes
import json
import os
import select
import struct
import sys

IN_MOVED_TO = 0x80
IN_CREATE = 0x100
EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; then the name


def main() -> None:
    directory = sys.argv[1]
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), IN_CREATE | IN_MOVED_TO) < 0:
        sys.exit(f"cannot watch {directory}: {os.strerror(ctypes.get_errno())}")
    print("ready", flush=True)
    got = {"read": 0, "write": 0, "names": []}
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
            path = os.path.join(directory.encode(), name)
            for key, flags in (("read", os.O_RDONLY), ("write", os.O_WRONLY)):
                try:
                    os.close(os.open(path, flags | os.O_NONBLOCK))
                except OSError:
                    continue
                got[key] += 1
                got["names"].append(name.decode(errors="replace"))
    print(json.dumps(got), flush=True)


if __name__ == "__main__":
    main()
