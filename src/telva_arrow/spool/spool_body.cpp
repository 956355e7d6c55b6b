#include "telva_arrow/spool/spool_body.hpp"

#include <arrow/memory_pool.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "telva_arrow/common/arrow_status.hpp"

namespace telva_arrow::spool {
namespace {

// Free bodies a reader keeps beyond one per reading thread: a pass's workers may all drop their
// batches between two reads, and storage unmapped then is faulted in afresh by the next read.
constexpr std::size_t kSpareBodies = 2;
// The largest single read: Linux moves at most about 2 GiB per call.
constexpr std::int64_t kMaxReadBytes = std::int64_t{1} << 30;
// A read is split into pieces of at least this size, each starting at a multiple of it from the
// read's start: smaller pieces cost more in hand-overs than the helpers save.
constexpr std::int64_t kPieceBytes = std::int64_t{1} << 20;
// Helper threads of one reader: copies out of the page cache stop gaining from more threads at
// about four, where the memory bandwidth is shared out.
constexpr std::uint64_t kMaxHelpers = 3;

arrow::Status os_error(int error_number) {
  // std::system_category uses the thread-safe strerror_r.
  return arrow::Status::IOError(std::system_category().message(error_number), " (errno ",
                                error_number, ")");
}

// Up to `size` bytes at `offset`: the count read (short only at the end of the file), or the
// negated error number.
std::int64_t pread_fully(int fd, std::uint8_t* out, std::int64_t size, std::int64_t offset) {
  std::int64_t total = 0;
  while (total < size) {
    const std::int64_t chunk = std::min(size - total, kMaxReadBytes);
    const ssize_t got = ::pread(fd, out + total, static_cast<std::size_t>(chunk),
                                static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (got == 0) break;
    total += got;
  }
  return total;
}

}  // namespace

arrow::Result<common::AnonymousPages> BodyRecycler::take(std::int64_t size) {
  const auto bytes = static_cast<std::size_t>(size);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity() >= bytes && (best == free_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != free_.end()) {
      common::AnonymousPages storage = std::move(*best);
      free_.erase(best);
      return storage;
    }
  }
  common::AnonymousPages storage;
  try {
    // A little more, so that bodies of slightly different sizes share storage; never none, so
    // that even an empty body has an address.
    storage.reserve(std::max<std::size_t>(bytes + bytes / 32, 1));
  } catch (const std::bad_alloc&) {
    return arrow::Status::OutOfMemory("no memory for a spool file's message body of ", size,
                                      " bytes");
  }
  return storage;
}

void BodyRecycler::give_back(common::AnonymousPages storage) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_.size() < kept_) free_.push_back(std::move(storage));
}

SpoolBody::~SpoolBody() {
  if (std::shared_ptr<BodyRecycler> recycler = recycler_.lock()) {
    recycler->give_back(std::move(storage_));
  }
}

PieceReaders::~PieceReaders() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  threads_.reset();  // joins the helpers
}

void PieceReaders::serve() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and nothing left to read
    Piece* piece = pending_.back();
    pending_.pop_back();
    lock.unlock();
    const std::int64_t got = pread_fully(fd_, piece->out, piece->size, piece->offset);
    lock.lock();
    if (got < 0) {
      piece->error = static_cast<int>(-got);
    } else {
      piece->got = got;
    }
    if (--unfinished_ == 0) done_.notify_one();
  }
}

arrow::Result<std::int64_t> PieceReaders::read(std::uint8_t* out, std::int64_t size,
                                               std::int64_t offset) {
  const std::int64_t wanted =
      std::min<std::int64_t>(static_cast<std::int64_t>(helpers_) + 1, size / kPieceBytes);
  if (wanted > 1 && !started_) {
    started_ = true;
    threads_ = std::make_unique<telva_base::ScopedThreads>([this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      work_.notify_all();
    });
    try {
      for (std::uint32_t i = 0; i < helpers_; ++i) {
        threads_->spawn([this] { serve(); });
        ++running_;
      }
    } catch (const telva_base::ThreadStartError&) {
      // Fewer helpers, or none: the reads go on with those that started.
    }
  }
  const std::int64_t count =
      std::min<std::int64_t>(wanted, static_cast<std::int64_t>(running_) + 1);
  if (count <= 1) {
    const std::int64_t got = pread_fully(fd_, out, size, offset);
    if (got < 0) return os_error(static_cast<int>(-got));
    return got;
  }
  // Equal pieces in whole units of kPieceBytes; the last takes what is left.
  const std::int64_t step = (size / count + kPieceBytes - 1) / kPieceBytes * kPieceBytes;
  std::vector<Piece> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  for (std::int64_t at = 0; at < size; at += step) {
    pieces.push_back(Piece{out + at, std::min(step, size - at), offset + at});
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 1; i < pieces.size(); ++i) pending_.push_back(&pieces[i]);
    unfinished_ = pieces.size() - 1;
  }
  work_.notify_all();
  const std::int64_t first = pread_fully(fd_, pieces[0].out, pieces[0].size, pieces[0].offset);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return unfinished_ == 0; });
  }
  if (first < 0) {
    pieces[0].error = static_cast<int>(-first);
  } else {
    pieces[0].got = first;
  }
  std::int64_t total = 0;
  for (const Piece& piece : pieces) {
    if (piece.error != 0) return os_error(piece.error);
    total += piece.got;
    if (piece.got < piece.size) break;  // the end of the file: nothing after it is contiguous
  }
  return total;
}

PositionedReads::PositionedReads(FileHandle handle, std::uint64_t threads)
    : handle_(std::move(handle)),
      recycler_(std::make_shared<BodyRecycler>(static_cast<std::size_t>(threads) + kSpareBodies)),
      pieces_(handle_.get(),
              static_cast<std::uint32_t>(std::min(threads > 0 ? threads - 1 : 0, kMaxHelpers))) {
  // Advice only: the kernel may read further ahead.
  (void)::posix_fadvise(handle_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

arrow::Result<std::int64_t> PositionedReads::read_some(void* out, std::int64_t size) {
  TELVA_ARROW_ASSIGN_OR_RETURN(const std::int64_t got,
                               pieces_.read(static_cast<std::uint8_t*>(out), size, position_));
  position_ += got;
  return got;
}

arrow::Status PositionedReads::read_exact(void* out, std::int64_t size, const char* what) {
  const std::int64_t start = position_;
  TELVA_ARROW_ASSIGN_OR_RETURN(const std::int64_t got, read_some(out, size));
  if (got < size) {
    return arrow::Status::IOError("the spool file ends at byte ", start + got, ", inside ", what,
                                  " of ", size, " bytes from byte ", start);
  }
  return arrow::Status::OK();
}

arrow::Result<std::shared_ptr<arrow::Buffer>> PositionedReads::read_metadata(std::int64_t size,
                                                                             const char* what) {
  TELVA_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer, arrow::AllocateBuffer(size));
  TELVA_ARROW_RETURN_NOT_OK(read_exact(buffer->mutable_data(), size, what));
  return buffer;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> PositionedReads::read_body(std::int64_t size) {
  TELVA_ARROW_ASSIGN_OR_RETURN(common::AnonymousPages storage, recycler_->take(size));
  // Made before the read, so that a failed read hands the storage back.
  auto body = std::make_shared<SpoolBody>(std::move(storage), size, recycler_);
  TELVA_ARROW_RETURN_NOT_OK(read_exact(body->mutable_bytes(), size, "a message body"));
  return body;
}

bool in_spool_body(const arrow::Buffer& buffer) {
  const arrow::Buffer* root = &buffer;
  while (const arrow::Buffer* parent = root->parent().get()) root = parent;
  return dynamic_cast<const SpoolBody*>(root) != nullptr;
}

}  // namespace telva_arrow::spool
