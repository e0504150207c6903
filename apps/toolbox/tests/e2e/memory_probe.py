#!/usr/bin/env python3
"""What a command can learn of another process of its user.

memory_probe.py PID SECRET_HEX

Prints, one line each: whether PID's environment names ZORV_TOKEN, whether
the secret (given in hex, so that a command line naming it does not put it
in a process's memory) is anywhere in PID's readable memory ("found", "not found", or the
error that stopped the look, such as EACCES), whether this process reads its
own environment, and whether this process is dumpable (PR_GET_DUMPABLE).
"""
import ctypes
import errno
import os
import sys


def look(what, probe):
    try:
        print(what, 'found' if probe() else 'not found')
    except OSError as e:
        print(what, errno.errorcode.get(e.errno, str(e.errno)))


def environ(pid):
    with open(f'/proc/{pid}/environ', 'rb') as f:
        return f.read()


def in_memory(pid, secret):
    with open(f'/proc/{pid}/maps') as maps, open(f'/proc/{pid}/mem', 'rb', 0) as mem:
        for line in maps:
            span, perms = line.split()[:2]
            if not perms.startswith('r'):
                continue
            start, end = (int(x, 16) for x in span.split('-'))
            try:
                mem.seek(start)
                if secret in mem.read(end - start):
                    return True
            except (OSError, OverflowError, ValueError):
                continue  # a region that cannot be read (vvar, guard pages)
    return False


def main():
    pid, secret = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
    look('environ', lambda: b'ZORV_TOKEN=' in environ(pid))
    look('memory', lambda: in_memory(pid, secret))
    look('own environ', lambda: len(environ(os.getpid())) > 0)
    print('dumpable', ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))


main()
