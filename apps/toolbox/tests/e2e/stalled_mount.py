#!/usr/bin/env python3
"""FUSE mounts for the tests, served by hand over /dev/fuse.

stalled_mount.py MOUNTPOINT [--allow-other]
    A mount whose server never answers: the kernel's first request is never
    read, so every file call under the mount waits (killably) for a server
    that never comes. With --allow-other, also those of other users, which
    the kernel otherwise refuses at once.

stalled_mount.py MOUNTPOINT --passthrough BACKING [--hold-write-at BYTES]
                            [--pace BYTES_PER_SECOND]
                            [--stall access|lookup|flush SECONDS]...
                            [--stall-name NAME] [--path-locks]
    A mount that passes every call on to the directory BACKING, and offers
    no unnamed temporary files (O_TMPFILE), as many FUSE and network file
    systems do not. With --hold-write-at, the first write that reaches that
    offset of a file is done but not answered: the server says "held" and
    answers it on a line "release" on standard input; from then on, with
    --pace, each write is answered only as fast as that rate allows.
    With --stall, every request of that kind (access: entering a directory,
    lookup: a name, flush: a close) is answered only SECONDS after it came,
    as a server that went away for a while answers, while the others are
    served meanwhile; the server says "stalled KIND" as each comes and
    "answered KIND" as it answers it. Stalled
    access requests come only without the kernel's own permission checks,
    which the mount then leaves to the server (it allows everything).
    --stall-name limits stalled look-ups to that name. With --path-locks,
    an unlink, rmdir or rename of a name whose file has a stalled request
    under way (a flush) is carried out and answered only once every such
    request is answered, as a server that locks a file's path for the length
    of each operation on it makes them wait; requests for other names are
    served meanwhile.

Each mounts at MOUNTPOINT and prints "ready". On end of standard input the
connection is closed, which fails the waiting calls with ENOTCONN, and the
mount is detached.
"""
import ctypes
import errno
import os
import heapq
import select
import signal
import struct
import sys
import time

MNT_DETACH = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


# ---------------------------------------------------------------- passthrough

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
WRITE_IN = struct.Struct("<QQIIQII")
READ_IN = WRITE_IN
SETATTR_IN = struct.Struct("<IIQQQQQQIIIIIIII")

LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
MKDIR, UNLINK, RMDIR, RENAME = 9, 10, 11, 12
OPEN, READ, WRITE, STATFS, RELEASE, FSYNC = 14, 15, 16, 17, 18, 20
FLUSH, INIT, OPENDIR, RELEASEDIR = 25, 26, 27, 29
ACCESS, CREATE, INTERRUPT, DESTROY, BATCH_FORGET, RENAME2 = 34, 35, 36, 38, 42, 45
STALLABLE = {"access": ACCESS, "lookup": LOOKUP, "flush": FLUSH}
NO_REPLY = (FORGET, INTERRUPT, BATCH_FORGET)

FATTR_MODE, FATTR_UID, FATTR_GID, FATTR_SIZE = 1, 2, 4, 8
FATTR_ATIME, FATTR_MTIME, FATTR_ATIME_NOW, FATTR_MTIME_NOW = 16, 32, 128, 256


class Passthrough:
    def __init__(self, fd, backing, hold_at, pace, stalls=None, stall_name=None, path_locks=False):
        self.fd = fd
        self.backing = os.fsencode(backing)
        self.paths = {1: b""}  # node id -> path below the backing directory
        self.ids = {b"": 1}
        self.next_id = 2
        self.files = {}  # file handle -> descriptor
        self.next_fh = 1
        self.hold_at = hold_at
        self.pace = pace
        self.held = None  # the reply of the held write
        self.released = False
        self.due = []  # (when, reply) of paced writes, in order
        self.last_due = 0.0
        self.pending = b""  # standard input not yet read as lines
        self.stalls = stalls or {}  # request kind -> seconds its answer waits
        self.stall_name = stall_name
        self.stalled = []  # heap of (when, unique, errno, body, kind, node) of stalled answers
        self.path_locks = path_locks
        self.busy = {}  # node id -> its stalled requests not answered yet
        self.waiting = []  # requests held back until the nodes they name are no longer busy

    def real(self, node):
        return os.path.join(self.backing, self.paths[node]) if self.paths[node] else self.backing

    def node_of(self, path):
        if path not in self.ids:
            self.ids[path] = self.next_id
            self.paths[self.next_id] = path
            self.next_id += 1
        return self.ids[path]

    def attr(self, st):
        return ATTR.pack(st.st_ino, st.st_size, st.st_blocks, int(st.st_atime), int(st.st_mtime), int(st.st_ctime),
                         st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9, st.st_ctime_ns % 10**9, st.st_mode,
                         st.st_nlink, st.st_uid, st.st_gid, st.st_rdev, st.st_blksize, 0)

    def entry(self, path):
        st = os.lstat(os.path.join(self.backing, path))
        return struct.pack("<QQQQII", self.node_of(path), 0, 0, 0, 0, 0) + self.attr(st)

    def child(self, node, name):
        parent = self.paths[node]
        return os.path.join(parent, name) if parent else name

    def send(self, unique, err=0, body=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), -err, unique) + body)
        except OSError:
            pass  # the request was interrupted meanwhile

    def handle(self, data):
        size, op, unique, node, _uid, _gid, _pid, _ext, _pad = IN_HEADER.unpack_from(data)
        arg = data[IN_HEADER.size:size]
        if op in NO_REPLY:
            return
        if self.path_locks and op in (UNLINK, RMDIR, RENAME, RENAME2):
            if any(self.busy.get(n) for n in self.named_nodes(op, node, arg)):
                self.waiting.append(data)
                return
        stall = self.stalls.get(op)
        if stall is not None and op == LOOKUP and self.stall_name is not None:
            if arg.split(b"\0")[0] != os.fsencode(self.stall_name):
                stall = None
        if stall is not None:
            kind = next(k for k, v in STALLABLE.items() if v == op)
            say("stalled " + kind)
        try:
            body = self.answer(op, node, arg, unique)
        except OSError as e:
            self.reply_later(stall, unique, e.errno or errno.EIO, b"", op, node)
            return
        if body is not None:
            self.reply_later(stall, unique, 0, body, op, node)

    def reply_later(self, stall, unique, err, body, op, node):
        if stall is None:
            self.send(unique, err, body)
            return
        kind = next(k for k, v in STALLABLE.items() if v == op)
        heapq.heappush(self.stalled, (time.monotonic() + stall, unique, err, body, kind, node))
        self.busy[node] = self.busy.get(node, 0) + 1

    def answer_stalled(self):
        _, unique, err, body, kind, node = heapq.heappop(self.stalled)
        self.send(unique, err, body)
        say("answered " + kind)
        self.busy[node] -= 1
        if self.busy[node] == 0:
            del self.busy[node]
            held, self.waiting = self.waiting, []
            for data in held:
                self.handle(data)

    def named_nodes(self, op, node, arg):
        """The nodes of the names an unlink, rmdir or rename acts on, where known."""
        if op in (UNLINK, RMDIR):
            paths = [self.child(node, arg.split(b"\0")[0])]
        else:
            src, dst, _flags = self.rename_args(op, node, arg)
            paths = [src, dst]
        return [self.ids[p] for p in paths if p in self.ids]

    def rename_args(self, op, node, arg):
        if op == RENAME:
            newdir, flags, rest = struct.unpack_from("<Q", arg)[0], 0, arg[8:]
        else:
            newdir, flags = struct.unpack_from("<QI", arg)
            rest = arg[16:]
        old, new = rest.split(b"\0")[:2]
        return self.child(node, old), self.child(newdir, new), flags

    def answer(self, op, node, arg, unique):
        if op == INIT:
            major, minor, readahead, _flags = struct.unpack_from("<IIII", arg)
            big_writes = 1 << 5
            return struct.pack("<IIIIHHIIHHII6I", 7, 31, readahead, big_writes, 16, 12, 128 * 1024, 1, 0, 0, 0, 0,
                               *([0] * 6))
        if op == LOOKUP:
            return self.entry(self.child(node, arg.split(b"\0")[0]))
        if op == GETATTR:
            return struct.pack("<QII", 0, 0, 0) + self.attr(os.lstat(self.real(node)))
        if op == SETATTR:
            return self.setattr(node, arg)
        if op == MKDIR:
            mode, _umask = struct.unpack_from("<II", arg)
            path = self.child(node, arg[8:].split(b"\0")[0])
            os.mkdir(os.path.join(self.backing, path), mode)
            return self.entry(path)
        if op in (UNLINK, RMDIR):
            path = os.path.join(self.backing, self.child(node, arg.split(b"\0")[0]))
            (os.unlink if op == UNLINK else os.rmdir)(path)
            return b""
        if op in (RENAME, RENAME2):
            return self.rename(op, node, arg)
        if op in (OPEN, OPENDIR):
            flags, _ = struct.unpack_from("<II", arg)
            fh = 0
            if op == OPEN:
                fh = self.keep(os.open(self.real(node), flags & ~(os.O_CREAT | os.O_EXCL | os.O_TRUNC)))
            return struct.pack("<QII", fh, 0, 0)
        if op == CREATE:
            flags, mode, _umask, _ = struct.unpack_from("<IIII", arg)
            path = self.child(node, arg[16:].split(b"\0")[0])
            fd = os.open(os.path.join(self.backing, path), flags | os.O_CREAT, mode)
            return self.entry(path) + struct.pack("<QII", self.keep(fd), 0, 0)
        if op == READ:
            fh, offset, size = READ_IN.unpack_from(arg)[:3]
            return os.pread(self.files[fh], size, offset)
        if op == WRITE:
            return self.write(arg, unique)
        if op == STATFS:
            s = os.statvfs(self.backing)
            return struct.pack("<QQQQQIIII6I", s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, s.f_ffree, s.f_bsize,
                               s.f_namemax, s.f_frsize, 0, *([0] * 6))
        if op == RELEASE:
            fh = struct.unpack_from("<Q", arg)[0]
            fd = self.files.pop(fh, None)
            if fd is not None:
                os.close(fd)
            return b""
        if op in (FLUSH, FSYNC, RELEASEDIR, DESTROY, ACCESS):
            return b""
        # No unnamed files (O_TMPFILE), links, extended attributes, and the rest.
        raise OSError(errno.ENOSYS, "not served")

    def keep(self, fd):
        fh = self.next_fh
        self.next_fh += 1
        self.files[fh] = fd
        return fh

    def setattr(self, node, arg):
        (valid, _, fh, size, _owner, atime, mtime, _ctime, atimens, mtimens, _ctimens, mode, _u4, uid, gid,
         _u5) = SETATTR_IN.unpack_from(arg)
        path = self.real(node)
        if valid & FATTR_MODE:
            os.chmod(path, mode & 0o7777)
        if valid & (FATTR_UID | FATTR_GID):
            os.chown(path, uid if valid & FATTR_UID else -1, gid if valid & FATTR_GID else -1)
        if valid & FATTR_SIZE:
            os.truncate(path, size)
        if valid & (FATTR_ATIME | FATTR_MTIME):
            st = os.lstat(path)
            now = time.time_ns()
            a = (now if valid & FATTR_ATIME_NOW else atime * 10**9 + atimens) if valid & FATTR_ATIME else st.st_atime_ns
            m = (now if valid & FATTR_MTIME_NOW else mtime * 10**9 + mtimens) if valid & FATTR_MTIME else st.st_mtime_ns
            os.utime(path, ns=(a, m))
        return struct.pack("<QII", 0, 0, 0) + self.attr(os.lstat(path))

    def rename(self, op, node, arg):
        src, dst, flags = self.rename_args(op, node, arg)
        if libc.renameat2(-100, os.path.join(self.backing, src), -100, os.path.join(self.backing, dst), flags) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
        replaced = self.ids.pop(dst, None)
        if replaced is not None:
            self.paths[replaced] = dst  # stale; open files still reach it through their handles
        for path in [p for p in self.ids if p == src or p.startswith(src + b"/")]:
            moved = dst + path[len(src):]
            nid = self.ids.pop(path)
            self.ids[moved] = nid
            self.paths[nid] = moved
        return b""

    def write(self, arg, unique):
        fh, offset, size = WRITE_IN.unpack_from(arg)[:3]
        data = arg[WRITE_IN.size:WRITE_IN.size + size]
        written = os.pwrite(self.files[fh], data, offset)
        reply = struct.pack("<II", written, 0)
        if self.hold_at is not None and self.held is None and not self.released and offset + size >= self.hold_at:
            self.held = (unique, reply)
            say("held")
            return None
        if self.released and self.pace:
            self.last_due = max(time.monotonic(), self.last_due) + size / self.pace
            self.due.append((self.last_due, unique, reply))
            return None
        return reply

    def command(self, line):
        if line.strip() == "release" and self.held is not None:
            unique, reply = self.held
            self.held = None
            self.released = True
            self.last_due = time.monotonic()
            self.send(unique, 0, reply)

    def serve(self):
        buf_size = 128 * 1024 + 64 * 1024
        while True:
            timeout = None
            wakes = [w[0] for w in (self.due[:1] + self.stalled[:1])]
            if wakes:
                timeout = max(0.0, min(wakes) - time.monotonic())
            ready, _, _ = select.select([self.fd, 0], [], [], timeout)
            now = time.monotonic()
            while self.due and self.due[0][0] <= now:
                _, unique, reply = self.due.pop(0)
                self.send(unique, 0, reply)
            while self.stalled and self.stalled[0][0] <= now:
                self.answer_stalled()
            if 0 in ready:
                got = os.read(0, 4096)
                if not got:
                    return
                self.pending += got
                while b"\n" in self.pending:
                    line, self.pending = self.pending.split(b"\n", 1)
                    self.command(line.decode())
            if self.fd in ready:
                try:
                    data = os.read(self.fd, buf_size)
                except OSError as e:
                    if e.errno in (errno.ENOENT, errno.EINTR, errno.EAGAIN):
                        continue
                    return  # ENODEV: unmounted
                self.handle(data)


# ---------------------------------------------------------------- main


def main():
    args = sys.argv[1:]
    mountpoint = os.fsencode(args[0])
    backing = None
    hold_at = None
    pace = None
    stalls = {}
    stall_name = None
    path_locks = False
    allow_other = False
    i = 1
    while i < len(args):
        if args[i] == "--path-locks":
            path_locks = True
            i += 1
            continue
        if args[i] == "--allow-other":
            allow_other = True
            i += 1
            continue
        if args[i] == "--passthrough":
            backing = args[i + 1]
        elif args[i] == "--hold-write-at":
            hold_at = int(args[i + 1])
        elif args[i] == "--pace":
            pace = int(args[i + 1])
        elif args[i] == "--stall":
            stalls[STALLABLE[args[i + 1]]] = float(args[i + 2])
            i += 1
        elif args[i] == "--stall-name":
            stall_name = args[i + 1]
        i += 2
    try:
        fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        say("unavailable /dev/fuse: " + e.strerror)
        return 0
    opts = "fd={},rootmode=40000,user_id=0,group_id=0".format(fd)
    if backing is not None and ACCESS not in stalls:
        opts += ",default_permissions"
    if allow_other:
        opts += ",allow_other"
    if libc.mount(b"stalled" if backing is None else b"passthrough", mountpoint, b"fuse", 0, opts.encode()) != 0:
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
        if backing is None:
            say("ready")
            try:
                sys.stdin.buffer.read()
            except (OSError, ValueError):
                pass
        else:
            server = Passthrough(fd, backing, hold_at, pace, stalls, stall_name, path_locks)
            # The kernel's INIT comes first; the mount serves nothing before it.
            server.handle(os.read(fd, 128 * 1024 + 64 * 1024))
            say("ready")
            server.serve()
    finally:
        os.close(fd)
        libc.umount2(mountpoint, MNT_DETACH)
    say("released")
    return 0


if __name__ == "__main__":
    sys.exit(main())
