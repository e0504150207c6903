// A pass-through file system for the tests of writes whose failure shows
// only at close (tests/fs_full_at_close_test.cpp). Every call goes to the
// same path beneath a backing directory, with the kernel's writeback cache
// on: write(2) lands in the page cache and the backing file is written only
// when the kernel flushes it (at a close, a change of mode, memory
// pressure), so a backing file system that is full says so there and not
// at write(2), as NFS, SMB and FUSE file systems of that kind do.
//
//   zorv_writeback_fs BACKING MOUNTPOINT READY_FD
//
// Mounts BACKING's tree at MOUNTPOINT and serves it until the mount goes.
// Once the kernel has asked for the connection's terms it writes one byte
// to READY_FD: "w" when the writeback cache is on, "-" when the kernel does
// not offer it (the tests then have nothing to show).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_backing = -1;
int g_ready = -1;

// The path beneath the backing directory: "/" is ".", "/a/b" is "a/b".
std::string beneath(const char* path) {
  if (path == nullptr) return ".";
  while (*path == '/') ++path;
  return *path != '\0' ? std::string(path) : std::string(".");
}

int result(int rc) { return rc == 0 ? 0 : -errno; }

// What is asked of an open file under the writeback cache: the kernel may
// read pages of a file opened for writing alone (to fill a page it writes
// part of), and it places appended data itself.
int backing_flags(int flags) {
  if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
  return flags & ~O_APPEND;
}

void* wb_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  const bool writeback = (conn->capable & FUSE_CAP_WRITEBACK_CACHE) != 0;
  if (writeback) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  // The backing files' own inode numbers, so that a file is known again by
  // them as on any file system.
  cfg->use_ino = 1;
  // An open file that is unlinked goes at once, not under a hidden name
  // that a test would take for something left behind.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  const char answer = writeback ? 'w' : '-';
  if (::write(g_ready, &answer, 1) != 1) std::_Exit(1);
  ::close(g_ready);
  return nullptr;
}

int wb_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::fstatat(g_backing, beneath(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int wb_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlinkat(g_backing, beneath(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int wb_mkdir(const char* path, mode_t mode) { return result(::mkdirat(g_backing, beneath(path).c_str(), mode)); }
int wb_unlink(const char* path) { return result(::unlinkat(g_backing, beneath(path).c_str(), 0)); }
int wb_rmdir(const char* path) { return result(::unlinkat(g_backing, beneath(path).c_str(), AT_REMOVEDIR)); }

int wb_symlink(const char* target, const char* path) {
  return result(::symlinkat(target, g_backing, beneath(path).c_str()));
}

int wb_rename(const char* from, const char* to, unsigned int flags) {
  return result(::renameat2(g_backing, beneath(from).c_str(), g_backing, beneath(to).c_str(), flags));
}

int wb_link(const char* from, const char* to) {
  return result(::linkat(g_backing, beneath(from).c_str(), g_backing, beneath(to).c_str(), 0));
}

int wb_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::fchmodat(g_backing, beneath(path).c_str(), mode, 0));
}

int wb_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::fchownat(g_backing, beneath(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int wb_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  const int fd = ::openat(g_backing, beneath(path).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}

int wb_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), tv));
  return result(::utimensat(g_backing, beneath(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int wb_open(const char* path, struct fuse_file_info* fi) {
  const int fd = ::openat(g_backing, beneath(path).c_str(), backing_flags(fi->flags) | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int wb_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int fd = ::openat(g_backing, beneath(path).c_str(), backing_flags(fi->flags) | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int wb_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

// All or an error: a page the kernel writes back either landed or did not.
int wb_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf + done, size - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -ENOSPC;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(size);
}

int wb_statfs(const char*, struct statvfs* st) { return result(::fstatvfs(g_backing, st)); }

int wb_flush(const char*, struct fuse_file_info*) { return 0; }

int wb_release(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int wb_fsync(const char*, int datasync, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return result(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int wb_opendir(const char* path, struct fuse_file_info* fi) {
  const int fd = ::openat(g_backing, beneath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  fi->fh = reinterpret_cast<uintptr_t>(dir);
  return 0;
}

// The whole listing at once (offsets of 0): the library keeps it for the
// kernel's later reads.
int wb_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
               enum fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(static_cast<uintptr_t>(fi->fh));
  ::rewinddir(dir);
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<enum fuse_fill_dir_flags>(0)) != 0) break;
  }
  return -errno;
}

int wb_releasedir(const char*, struct fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(static_cast<uintptr_t>(fi->fh)));
  return 0;
}

struct fuse_operations operations() {
  struct fuse_operations ops {};
  ops.init = wb_init;
  ops.getattr = wb_getattr;
  ops.readlink = wb_readlink;
  ops.mkdir = wb_mkdir;
  ops.unlink = wb_unlink;
  ops.rmdir = wb_rmdir;
  ops.symlink = wb_symlink;
  ops.rename = wb_rename;
  ops.link = wb_link;
  ops.chmod = wb_chmod;
  ops.chown = wb_chown;
  ops.truncate = wb_truncate;
  ops.utimens = wb_utimens;
  ops.open = wb_open;
  ops.create = wb_create;
  ops.read = wb_read;
  ops.write = wb_write;
  ops.statfs = wb_statfs;
  ops.flush = wb_flush;
  ops.release = wb_release;
  ops.fsync = wb_fsync;
  ops.opendir = wb_opendir;
  ops.readdir = wb_readdir;
  ops.releasedir = wb_releasedir;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT READY_FD\n", argv[0]);
    return 2;
  }
  // Modes arrive with the caller's umask already applied.
  ::umask(0);
  g_backing = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_backing < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  g_ready = std::atoi(argv[3]);

  char name[] = "zorv_writeback_fs";
  char opt[] = "-o";
  char opts[] = "fsname=zorv-writeback,subtype=zorv-writeback";
  char* args_v[] = {name, opt, opts, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, args_v);
  const struct fuse_operations ops = operations();
  struct fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) return 1;
  if (fuse_mount(fs, argv[2]) != 0) {
    fuse_destroy(fs);
    return 1;
  }
  // Single-threaded: the tests make one call at a time.
  const int served = fuse_loop(fs);
  fuse_unmount(fs);
  fuse_destroy(fs);
  return served == 0 ? 0 : 1;
}
