"""Another user in a directory of their group: whenever a temporary file is
opened in it (an unnamed one shows as "#<inode>", a named one as ".tmp" and
six characters), renames a file of their own, open to all, over the target.

Usage: replace_what_is_written.py DIR TARGET. Prints "ready" once the watch
is set, and, when its standard input ends, one JSON line with how many times
it replaced the target.
"""

import os
import sys

from inotify_watch import IN_OPEN, watch


def main() -> None:
    directory, target = sys.argv[1].encode(), sys.argv[2].encode()
    theirs = os.path.join(directory, b"theirs")
    done = {"replaced": 0}

    def on_name(name: bytes) -> None:
        if not (name.startswith(b"#") or name.startswith(b".tmp")):
            return
        try:
            made = os.open(theirs, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            os.write(made, b"theirs")
            os.fchmod(made, 0o666)
            os.close(made)
            os.rename(theirs, os.path.join(directory, target))
            done["replaced"] += 1
        except OSError:
            pass

    watch(directory, IN_OPEN, on_name, lambda: done)


if __name__ == "__main__":
    main()
