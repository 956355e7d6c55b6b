// Reading a finished spool file: positioned reads, message bodies in recycled buffers.
//
// Every failure of a read is an error value: a device error, or a file cut short while a reader
// is on it (an anonymous file can still be reached through /proc), ends the read with `Read`. A
// memory mapping of the file could not promise that: the kernel reports a page it cannot fill by
// SIGBUS, which ends the process.
//
// A read copies each body out of the page cache, but into memory the reader already owns: the
// storage of a body whose last batch was dropped goes back to its reader and takes the next body
// that fits, so a re-read neither faults in nor zero-fills fresh pages for every batch, and a
// reader keeps resident only its live batches and a few free bodies, however far it has come.
//
// Reads are positioned (`pread`), each reader at its own offset, so readers of one file do not
// share a file position. A copy out of the page cache runs at about 5 GB/s on one thread, slower
// than a pass's workers consume batches, so a reader of a diff with several threads reads a large
// body in pieces, on up to three helper threads beside its own.
#pragma once

#include <arrow/buffer.h>
#include <arrow/result.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "telva_arrow/common/mapped_array.hpp"
#include "telva_arrow/spool/file_handle.hpp"
#include "telva_base/scoped_threads.hpp"

namespace telva_arrow::spool {

// The free storage of one reader's bodies: anonymous pages that ask for huge pages, which also
// make the copy out of the page cache about a quarter cheaper than small pages. Bodies are dropped
// on any thread.
class BodyRecycler {
 public:
  // Keeps at most `kept` free bodies.
  explicit BodyRecycler(std::size_t kept) noexcept : kept_(kept) {}

  // Storage of at least `size` bytes: the smallest free one that fits, else a new mapping with
  // some room to spare, so that the next, slightly larger body fits it too.
  arrow::Result<common::AnonymousPages> take(std::int64_t size);
  // Keeps `storage` for a later body, or unmaps it when enough are kept already.
  void give_back(common::AnonymousPages storage) noexcept;

 private:
  std::size_t kept_;
  std::mutex mutex_;
  std::vector<common::AnonymousPages> free_;
};

// A message body read from a spool file. It is the root of its own parent chain, with the body's
// size as its capacity, so a buffer sliced from it measures its allocation as the body. Its
// storage goes back to its reader's recycler when the last reference goes, or is unmapped when
// the reader is gone.
class SpoolBody final : public arrow::Buffer {
 public:
  SpoolBody(common::AnonymousPages storage, std::int64_t size, std::weak_ptr<BodyRecycler> recycler)
      : arrow::Buffer(reinterpret_cast<const std::uint8_t*>(storage.data()), size),
        storage_(std::move(storage)),
        recycler_(std::move(recycler)) {}
  ~SpoolBody() override;

  std::uint8_t* mutable_bytes() noexcept {
    return reinterpret_cast<std::uint8_t*>(storage_.data());
  }

 private:
  common::AnonymousPages storage_;
  std::weak_ptr<BodyRecycler> recycler_;
};

// Helper threads that read pieces of one byte range of a file beside the thread that asks.
class PieceReaders {
 public:
  // Up to `helpers` threads, started on the first read that needs them.
  PieceReaders(int fd, std::uint32_t helpers) noexcept : fd_(fd), helpers_(helpers) {}
  PieceReaders(const PieceReaders&) = delete;
  PieceReaders& operator=(const PieceReaders&) = delete;
  ~PieceReaders();

  // Up to `size` bytes at `offset` into `out`, fewer only at the end of the file: the bytes read
  // without a gap from `offset`.
  arrow::Result<std::int64_t> read(std::uint8_t* out, std::int64_t size, std::int64_t offset);

 private:
  struct Piece {
    std::uint8_t* out;
    std::int64_t size;
    std::int64_t offset;
    std::int64_t got = 0;
    int error = 0;
  };
  void serve() noexcept;

  const int fd_;
  const std::uint32_t helpers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<Piece*> pending_;
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
  // Started lazily by the first read that splits; a read that finds no helper running reads alone.
  std::unique_ptr<telva_base::ScopedThreads> threads_;
  std::size_t running_ = 0;
  bool started_ = false;
};

// Reads of a spool file through its own duplicate of the handle, at an offset of its own,
// from the first byte. Large bodies are read on up to `threads` threads, the caller's included.
class PositionedReads {
 public:
  PositionedReads(FileHandle handle, std::uint64_t threads);

  // Up to `size` bytes into `out`, fewer only at the end of the file.
  arrow::Result<std::int64_t> read_some(void* out, std::int64_t size);
  // Exactly `size` bytes into `out`; the end of the file before them is an error.
  arrow::Status read_exact(void* out, std::int64_t size, const char* what);
  // Exactly `size` bytes of a message's metadata, in a buffer of their own.
  arrow::Result<std::shared_ptr<arrow::Buffer>> read_metadata(std::int64_t size, const char* what);
  // Exactly `size` bytes of a message body, in a `SpoolBody`, page aligned. Metadata buffers
  // start 64-byte aligned.
  arrow::Result<std::shared_ptr<arrow::Buffer>> read_body(std::int64_t size);

  std::int64_t position() const noexcept { return position_; }

 private:
  FileHandle handle_;
  std::int64_t position_ = 0;
  std::shared_ptr<BodyRecycler> recycler_;
  PieceReaders pieces_;
};

// Whether the bytes of `buffer` lie in a body read from a spool file: whether the root of its
// parent chain is a `SpoolBody`.
bool in_spool_body(const arrow::Buffer& buffer);

}  // namespace telva_arrow::spool
