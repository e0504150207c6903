#!/usr/bin/env python3
"""A FUSE mount whose server never answers.

Mounts at argv[1] and prints "ready"; the kernel's first request is never
read, so every file call under the mount waits (killably) for a server
that never comes. On end of standard input the connection is closed,
which fails the waiting calls with ENOTCONN, and the mount is detached.
"""
import ctypes
import os
import signal
import sys

MNT_DETACH = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    mountpoint = os.fsencode(sys.argv[1])
    try:
        fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        say("unavailable /dev/fuse: " + e.strerror)
        return 0
    opts = "fd={},rootmode=40000,user_id=0,group_id=0".format(fd).encode()
    if libc.mount(b"stalled", mountpoint, b"fuse", 0, opts) != 0:
        say("unavailable mount: " + os.strerror(ctypes.get_errno()))
        return 0
    # A test runner that ends the test's process ends this one too: the
    # mount goes with it rather than stay behind.
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    # Raised out of the blocked read: closing standard input from the
    # handler would be a reentrant call into it, which fails before the
    # clean-up below.
    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    try:
        say("ready")
        try:
            sys.stdin.buffer.read()
        except (OSError, ValueError):
            pass
    finally:
        os.close(fd)
        libc.umount2(mountpoint, MNT_DETACH)
    say("released")
    return 0


if __name__ == "__main__":
    sys.exit(main())
