/*
 * Owns one descriptor, -1 for none, closing it on destruction or before a move takes another.
 */
#include "file_descriptor.h"

#include <unistd.h>

namespace drovane {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

}  // namespace drovane
