// Reading a finished spool file through a read-only memory mapping of it.
//
// Read through its descriptor, every message of every re-read is copied into a freshly allocated
// buffer whose pages the kernel faults in and zero-fills again for each batch. A mapping serves
// the same bytes from the page cache without a copy: the reader hands out each message's body as
// a view of the mapping (`MappedBytes`), and Arrow's loader slices the columns' buffers out of it.
//
// Lifetime: every view holds a reference to its mapping, and so does the stream that reads it, so
// a mapping lives exactly as long as its reader or any batch read from it, and is unmapped when
// the last of them goes. A mapping keeps its file's blocks allocated even after every descriptor
// is closed, so nothing handed to the caller may hold such a view: the driver passes every member
// of the result through `detached_batch`, which copies the few buffers that still lie in a mapping.
#pragma once

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/spool/file_handle.hpp"

namespace telva_arrow::spool {

// A read-only shared mapping of a whole file. Unmapped by the destructor.
class SpoolMapping {
 public:
  // The mapping of the first `size` bytes of the file behind `fd`, or null when the file cannot be
  // mapped (a size of 0, or mmap refused it); the caller then reads through the descriptor.
  static std::shared_ptr<const SpoolMapping> map(int fd, std::int64_t size);

  SpoolMapping(const SpoolMapping&) = delete;
  SpoolMapping& operator=(const SpoolMapping&) = delete;
  ~SpoolMapping();

  const std::uint8_t* data() const noexcept { return data_; }
  std::int64_t size() const noexcept { return size_; }

 private:
  SpoolMapping(const std::uint8_t* data, std::int64_t size) noexcept : data_(data), size_(size) {}

  const std::uint8_t* data_;
  std::int64_t size_;
};

// A view of bytes of a mapping that keeps the mapping alive. It is the root of its own parent
// chain, with the view's size as its capacity, so a buffer sliced from a message body measures its
// allocation as the body, exactly as it did when the body was read into a buffer of its own.
//
// When the last reference goes, the pages that lie wholly inside the view are unmapped from the
// page tables (they stay in the page cache, and anything that reads them again faults them back in
// with their bytes), so that a reader keeps resident only the batches still alive, as a reader
// into buffers of its own did, however much of the file it has passed.
class MappedBytes final : public arrow::Buffer {
 public:
  MappedBytes(std::shared_ptr<const SpoolMapping> mapping, std::int64_t offset, std::int64_t size)
      : arrow::Buffer(mapping->data() + offset, size), mapping_(std::move(mapping)) {}
  ~MappedBytes() override;

 private:
  std::shared_ptr<const SpoolMapping> mapping_;
};

// An input stream over a mapping, from its first byte; `handle` is the reader's own duplicate of
// the file's descriptor, held (and closed) with the stream, so that a reader holds a descriptor
// whichever way it reads.
std::shared_ptr<arrow::io::InputStream> mapped_stream(FileHandle handle,
                                                      std::shared_ptr<const SpoolMapping> mapping);

// Whether the bytes of `buffer` lie in a spool file's mapping: whether the root of its parent
// chain is a `MappedBytes`.
bool in_spool_mapping(const arrow::Buffer& buffer);

// `batch` with every buffer that lies in a spool file's mapping, at any depth (children and
// dictionaries included), replaced by a copy of its bytes; the very same batch when none does.
// Arrow failures (allocation) are `Read`.
TableResult<std::shared_ptr<arrow::RecordBatch>> detached_batch(
    std::shared_ptr<arrow::RecordBatch> batch);

}  // namespace telva_arrow::spool
