#pragma once
// One owned file descriptor, closed when its owner goes.
#include <unistd.h>

#include <cerrno>

namespace zorv {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held (ignoring the outcome) and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the outcome (0 or errno): a delayed write error
  // of some file systems only shows here. EINTR counts as closed.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(release());
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Repeats a system call that was interrupted; `f` returns -1 with errno set
// on failure.
template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace zorv
