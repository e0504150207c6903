"""Another user watching a directory: every name created in it or moved into
it is opened for reading and for writing, at once, as it appears.

Usage: open_what_appears.py DIR. Prints "ready" once the watch is set, and,
when its standard input ends, one JSON line with how many names it could open
for reading and for writing, and the names it opened.
"""

import os
import sys

from inotify_watch import IN_CREATE, IN_MOVED_TO, watch


def main() -> None:
    directory = sys.argv[1].encode()
    got = {"read": 0, "write": 0, "names": []}

    def on_name(name: bytes) -> None:
        path = os.path.join(directory, name)
        for key, flags in (("read", os.O_RDONLY), ("write", os.O_WRONLY)):
            try:
                os.close(os.open(path, flags | os.O_NONBLOCK))
            except OSError:
                continue
            got[key] += 1
            got["names"].append(name.decode(errors="replace"))

    watch(directory, IN_CREATE | IN_MOVED_TO, on_name, lambda: got)


if __name__ == "__main__":
    main()
