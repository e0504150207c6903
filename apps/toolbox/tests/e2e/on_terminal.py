#!/usr/bin/env python3
"""Runs a program the way a terminal runs it: with a controlling terminal.

on_terminal.py LOG PROGRAM [ARGS...]

This process becomes the leader of a new session whose controlling terminal
is a new pseudo-terminal, and then replaces itself with PROGRAM (same pid),
its standard streams unchanged. The program is in the terminal's foreground
process group; a child of its in another group of its session is a
background job there. A keeper process holds the terminal's other end and
appends what is written to the terminal to LOG; it ends once the program
has.
"""
import fcntl
import os
import select
import sys
import termios


def keep(master, log, program):
    """Copies the terminal's output to LOG while the program lives."""
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    while os.getppid() == program:
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        with open(log, 'ab') as f:
            f.write(data)
    os._exit(0)


def main():
    log, argv = sys.argv[1], sys.argv[2:]
    open(log, 'wb').close()
    master, slave = os.openpty()
    program = os.getpid()
    if os.fork() == 0:
        # Held open here, the terminal's own end never reads as hung up.
        keep(master, log, program)
    os.close(master)
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    os.close(slave)
    os.execvp(argv[0], argv)


main()
