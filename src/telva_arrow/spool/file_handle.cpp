#include "telva_arrow/spool/file_handle.hpp"

#include <unistd.h>

namespace telva_arrow::spool {

void FileHandle::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Not retried on EINTR: on Linux the descriptor is released whatever close reports.
    (void)::close(fd_);
  }
  fd_ = fd;
}

}  // namespace telva_arrow::spool
