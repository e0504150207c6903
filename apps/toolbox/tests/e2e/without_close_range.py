#!/usr/bin/env python3
"""without_close_range.py ERRNO HOLD_FD PROGRAM [ARG]...

Executes PROGRAM in this process with close_range(2) failing with ERRNO
(ENOSYS, as on Linux before 5.9, or EPERM, as under a container's seccomp
profile older than the call; "-" leaves it alone), for PROGRAM and all it
starts, and with the null device open at descriptor HOLD_FD without
close-on-exec, as a parent may leave one open.

Where no such filter can be installed (another architecture, no seccomp)
it says "unavailable REASON" on standard error and exits with status 3.
"""
import ctypes
import errno
import os
import platform
import struct
import sys

# The filter reads the architecture first: a system call number means
# something else under another one.
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
# close_range's number in the table both share.
NR_CLOSE_RANGE = 436

PR_SET_SECCOMP = 22
PR_SET_NO_NEW_PRIVS = 38
SECCOMP_MODE_FILTER = 2
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def unavailable(reason):
    sys.stderr.write("unavailable " + reason + "\n")
    sys.exit(3)


def refuse_close_range(err):
    arch = AUDIT_ARCH.get(platform.machine())
    if arch is None:
        unavailable("no seccomp filter written for " + platform.machine())

    def insn(code, jt, jf, k):
        return struct.pack("HBBI", code, jt, jf, k)

    prog = b"".join([
        insn(BPF_LD_W_ABS, 0, 0, 4),  # the architecture
        insn(BPF_JEQ_K, 1, 0, arch),
        insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        insn(BPF_LD_W_ABS, 0, 0, 0),  # the system call's number
        insn(BPF_JEQ_K, 0, 1, NR_CLOSE_RANGE),
        insn(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | err),
        insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
    ])
    code = ctypes.create_string_buffer(prog, len(prog))
    fprog = SockFprog(len(prog) // 8, ctypes.addressof(code))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0:
        unavailable("no_new_privs: " + os.strerror(ctypes.get_errno()))
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        unavailable("seccomp: " + os.strerror(ctypes.get_errno()))


def main():
    name, hold, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    if name != "-":
        refuse_close_range(getattr(errno, name))
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, hold, inheritable=True)
    os.close(null)
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    main()
