#pragma once

#include <unistd.h>

#include <utility>

namespace velquoran {

// A file descriptor that is closed when its owner drops it; -1 owns nothing. Moved, not copied.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int descriptor) : fd_(descriptor) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      close_owned();
      fd_ = other.release();
    }
    return *this;
  }
  ~OwnedDescriptor() { close_owned(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  void close_owned() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
};

}  // namespace velquoran
