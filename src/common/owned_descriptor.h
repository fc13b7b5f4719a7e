#pragma once

#include <unistd.h>

#include <utility>

namespace velquoran {

// A file descriptor that is closed when its owner drops it; -1 owns nothing. Moved, not copied.
struct OwnedDescriptor {
  int fd = -1;

  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int descriptor) : fd(descriptor) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~OwnedDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace velquoran
