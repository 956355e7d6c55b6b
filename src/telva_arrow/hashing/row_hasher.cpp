/*
 * Builds a hash key from kernel randomness, or returns a read error.
 */
#include "telva_arrow/hashing/row_hasher.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace telva_arrow::hashing {

TableResult<RowHasher> RowHasher::make() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // May deliver fewer bytes than asked: after 10 of 16, the next call requests 6 at offset 10.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return telva_base::fail(TableDiffError::read(
          std::string("could not obtain a random hash key from the OS: ") + std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  RowHasher hasher;
  // Copied bytewise because the buffer has no alignment guarantee for 64-bit reads.
  std::memcpy(&hasher.k0, bytes, 8);
  std::memcpy(&hasher.k1, bytes + 8, 8);
  return hasher;
}

}  // namespace telva_arrow::hashing
