#include "telva_arrow/spool/spool.hpp"

#include <arrow/array/array_base.h>
#include <arrow/buffer.h>
#include <arrow/io/buffered.h>
#include <arrow/io/interfaces.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/writer.h>
#include <arrow/memory_pool.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/bit_form.hpp"
#include "telva_arrow/spool/ipc_form.hpp"
#include "telva_arrow/spool/spool_internal.hpp"
#include "telva_arrow/spool/spool_reader_internal.hpp"
#include "telva_base/check.hpp"

namespace telva_arrow::spool {

namespace {

std::string errno_text(int error_number) {
  // std::system_category uses the thread-safe strerror_r.
  return std::system_category().message(error_number) + " (errno " + std::to_string(error_number) +
         ")";
}

arrow::Status io_error(int error_number) {
  return arrow::Status::IOError(errno_text(error_number));
}

// A duplicate of `fd`, close-on-exec and numbered 3 or above, so that no spool handle can sit where
// standard input, output or error belong even when one of those is closed.
FileHandle duplicate(int fd, int* error_number) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    *error_number = errno;
    return FileHandle();
  }
  return FileHandle(copy);
}

// An output stream over an owned descriptor, writing at the descriptor's file position. Arrow's
// FileOutputStream would serve, but owning the handle here keeps its closing on every path plain.
class FdOutputStream final : public arrow::io::OutputStream {
 public:
  explicit FdOutputStream(FileHandle handle) : handle_(std::move(handle)) {}

  arrow::Status Close() override {
    if (!handle_.is_open()) return arrow::Status::OK();
    if (::close(handle_.release()) != 0 && errno != EINTR) return io_error(errno);
    return arrow::Status::OK();
  }
  arrow::Status Abort() override {
    handle_.reset();
    return arrow::Status::OK();
  }
  bool closed() const override { return !handle_.is_open(); }
  arrow::Result<std::int64_t> Tell() const override {
    if (closed()) return arrow::Status::Invalid("the spool file's writing handle is closed");
    return position_;
  }

  arrow::Status Write(const void* data, std::int64_t nbytes) override {
    if (closed()) return arrow::Status::Invalid("the spool file's writing handle is closed");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (nbytes > 0) {
      const ssize_t written = ::write(handle_.get(), bytes, static_cast<std::size_t>(nbytes));
      if (written < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      bytes += written;
      nbytes -= written;
      position_ += written;
    }
    return arrow::Status::OK();
  }
  using arrow::io::Writable::Write;

 private:
  FileHandle handle_;
  std::int64_t position_ = 0;
};

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string random_name() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // The name need not be secret: creation is exclusive and retried on a collision.
    static std::uint64_t counter = 0;
    bits = static_cast<std::uint64_t>(std::time(nullptr)) * 0x9e3779b97f4a7c15ULL ^
           static_cast<std::uint64_t>(::getpid()) << 32 ^ ++counter;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".varnel-spool-";
  for (int i = 0; i < 16; ++i) name.push_back(kDigits[(bits >> (4 * i)) & 0xf]);
  return name;
}

// The fallback for file systems without unnamed files: a new file with a random name, created
// exclusively for the owner alone and removed from the directory at once.
int create_named_then_unlinked(const std::string& dir, int* error_number) {
  std::string base = dir;
  if (base.empty() || base.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
      *error_number = errno;
      return -1;
    }
    std::string absolute(cwd);
    std::free(cwd);
    if (!base.empty()) absolute.append("/").append(base);
    base = std::move(absolute);
  }
  constexpr int kAttempts = 128;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = base + "/" + random_name();
    const int fd =
        open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error_number = errno;
      return -1;
    }
    if (::unlink(path.c_str()) != 0) {
      *error_number = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  }
  *error_number = EEXIST;
  return -1;
}

TableResult<FileHandle> create_anonymous_file(internal::UnnamedFiles unnamed) {
  const std::string dir = temp_dir();
  int error_number = EOPNOTSUPP;
  int fd = -1;
  if (unnamed == internal::UnnamedFiles::Allowed) {
    // Mode 0666 before the umask is safe here: the file never has a name anyone could open.
    fd = open_retrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) error_number = errno;
  }
  if (fd < 0) {
    // The ways a kernel or file system without unnamed files refuses the flag.
    if (error_number != EOPNOTSUPP && error_number != EISDIR && error_number != ENOENT) {
      return telva_base::fail(errno_error("create", error_number));
    }
    fd = create_named_then_unlinked(dir, &error_number);
    if (fd < 0) return telva_base::fail(errno_error("create", error_number));
  }
  FileHandle handle(fd);
  if (fd < 3) {
    handle = duplicate(fd, &error_number);
    if (!handle.is_open()) return telva_base::fail(errno_error("create", error_number));
  }
  return handle;
}

}  // namespace

struct SpoolWriter::Parts {
  std::shared_ptr<arrow::io::OutputStream> raw;
  std::shared_ptr<arrow::io::BufferedOutputStream> sink;
  // Holds a plain pointer to `sink`, so it goes first.
  std::unique_ptr<arrow::ipc::internal::IpcPayloadWriter> payloads;
  arrow::ipc::IpcWriteOptions options;
  arrow::ipc::DictionaryFieldMapper mapper;
  // The dictionary last written for each id. Arrow's record batch writer keeps the same memo, but
  // compares and replaces its entries on whichever thread writes; this one is kept by `prepare`.
  std::unordered_map<std::int64_t, std::shared_ptr<arrow::Array>> written_dictionaries;
  bool finished = false;

  ~Parts() {
    payloads.reset();
    // Abandoned: the buffered bytes are discarded rather than flushed (a flush could fail again on
    // a full disk), and the writing handle is closed.
    if (sink && !sink->closed()) (void)sink->Abort();
    if (raw && !raw->closed()) (void)raw->Abort();
  }
};

SpoolWriter::SpoolWriter(std::unique_ptr<Parts> parts) noexcept : parts_(std::move(parts)) {}

SpoolWriter::~SpoolWriter() = default;

TableStatus SpoolWriter::write(const arrow::RecordBatch& batch, std::string_view verb) {
  TELVA_ASSIGN_OR_RETURN(const PreparedBatch prepared, prepare(batch, verb));
  return write_prepared(prepared, verb);
}

TableResult<PreparedBatch> SpoolWriter::prepare(const arrow::RecordBatch& batch,
                                                std::string_view verb) {
  TELVA_CHECK(!parts_->finished, "a spool writer is written only until it is finished");
  PreparedBatch prepared;
  const arrow::Status status = [&]() -> arrow::Status {
    TELVA_ARROW_ASSIGN_OR_RETURN(prepared.rewritten, ipc_writable(batch));
    prepared.batch = prepared.rewritten != nullptr ? prepared.rewritten.get() : &batch;
    TELVA_ARROW_ASSIGN_OR_RETURN(const arrow::ipc::DictionaryVector dictionaries,
                                 arrow::ipc::CollectDictionaries(*prepared.batch, parts_->mapper));
    // The rule of Arrow's stream writer, so that the files are as it would write them: a
    // dictionary is written again only when it differs from the one written last, and it replaces
    // that one whole. Arrow compares the two by value, NaN equal to NaN, which takes -0.0 for 0.0
    // and any NaN for another: a batch whose dictionary differed only so would read back the last
    // one's values. They are compared bit for bit.
    for (const auto& [id, dictionary] : dictionaries) {
      std::shared_ptr<arrow::Array>& last = parts_->written_dictionaries[id];
      if (last != nullptr &&
          (last->data() == dictionary->data() || common::equal_bits(*last, *dictionary))) {
        continue;
      }
      prepared.dictionaries.emplace_back(id, dictionary);
      last = dictionary;
    }
    return arrow::Status::OK();
  }();
  if (!status.ok()) return telva_base::fail(error(verb, status));
  return prepared;
}

TableStatus SpoolWriter::write_prepared(const PreparedBatch& prepared, std::string_view verb) {
  TELVA_CHECK(!parts_->finished, "a spool writer is written only until it is finished");
  const arrow::Status status = [&]() -> arrow::Status {
    for (const auto& [id, dictionary] : prepared.dictionaries) {
      arrow::ipc::IpcPayload payload;
      TELVA_ARROW_RETURN_NOT_OK(
          arrow::ipc::GetDictionaryPayload(id, dictionary, parts_->options, &payload));
      TELVA_ARROW_RETURN_NOT_OK(parts_->payloads->WritePayload(payload));
    }
    arrow::ipc::IpcPayload payload;
    TELVA_ARROW_RETURN_NOT_OK(
        arrow::ipc::GetRecordBatchPayload(*prepared.batch, parts_->options, &payload));
    return parts_->payloads->WritePayload(payload);
  }();
  if (!status.ok()) return telva_base::fail(error(verb, status));
  return {};
}

TableStatus SpoolWriter::finish() {
  TELVA_CHECK(!parts_->finished, "a spool writer is finished at most once");
  parts_->finished = true;
  arrow::Status status = parts_->payloads->Close();  // the end-of-stream marker
  parts_->payloads.reset();
  if (status.ok()) status = parts_->sink->Close();  // flushes, then closes the writing handle
  if (!status.ok()) return telva_base::fail(error("finish writing", status));
  return {};
}

std::string temp_dir() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr ? std::string(value) : std::string("/tmp");
}

TableDiffError error(std::string_view verb, std::string_view error_text) {
  std::string message = "could not ";
  message.append(verb);
  message.append(" a spool file in the temporary directory (");
  message.append(temp_dir());
  message.append(", overridable with TMPDIR); it may be out of space: ");
  message.append(error_text);
  return TableDiffError::read(std::move(message));
}

TableDiffError error(std::string_view verb, const arrow::Status& status) {
  return error(verb, status.ToString());
}

TableDiffError errno_error(std::string_view verb, int error_number) {
  return error(verb, errno_text(error_number));
}

namespace internal {

arrow::ipc::IpcWriteOptions write_options() {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  // Arrow C++ pads buffers to 8 bytes by default; 64 keeps every buffer read back from a spool
  // file aligned for any kernel.
  options.alignment = 64;
  // A spooled batch may hold more than 2^31 - 1 values or bytes in one buffer.
  options.allow_64bit = true;
  options.max_recursion_depth = kMaxIpcNesting;
  options.use_threads = false;
  return options;
}

TableResult<OpenedSpool> open(const std::shared_ptr<arrow::Schema>& schema, UnnamedFiles unnamed) {
  TELVA_CHECK(schema != nullptr, "a spool file needs a schema");
  TELVA_ASSIGN_OR_RETURN(FileHandle primary, create_anonymous_file(unnamed));
  int error_number = 0;
  FileHandle writing = duplicate(primary.get(), &error_number);
  if (!writing.is_open()) return telva_base::fail(errno_error("open", error_number));

  auto parts = std::make_unique<SpoolWriter::Parts>();
  parts->raw = std::make_shared<FdOutputStream>(std::move(writing));
  const arrow::Status started = [&]() -> arrow::Status {
    TELVA_ARROW_RETURN_NOT_OK(check_dictionaries(*schema));
    TELVA_ARROW_ASSIGN_OR_RETURN(parts->sink,
                                 arrow::io::BufferedOutputStream::Create(
                                     kBufferBytes, arrow::default_memory_pool(), parts->raw));
    parts->options = write_options();
    TELVA_ARROW_ASSIGN_OR_RETURN(parts->payloads, arrow::ipc::internal::MakePayloadStreamWriter(
                                                      parts->sink.get(), parts->options));
    TELVA_ARROW_RETURN_NOT_OK(parts->mapper.AddSchemaFields(*schema));
    // The schema message is written now, not with the first batch, so that a schema the IPC
    // format cannot carry fails here as "start writing to".
    TELVA_ARROW_RETURN_NOT_OK(parts->payloads->Start());
    arrow::ipc::IpcPayload payload;
    TELVA_ARROW_RETURN_NOT_OK(
        arrow::ipc::GetSchemaPayload(*schema, parts->options, parts->mapper, &payload));
    return parts->payloads->WritePayload(payload);
  }();
  if (!started.ok()) return telva_base::fail(error("start writing to", started));
  return OpenedSpool{std::make_unique<SpoolWriter>(std::move(parts)),
                     SpoolFile(std::move(primary), schema)};
}

}  // namespace internal

TableResult<OpenedSpool> open(const std::shared_ptr<arrow::Schema>& schema) {
  return internal::open(schema, internal::UnnamedFiles::Allowed);
}

TableResult<std::unique_ptr<SpoolReader>> reopen(const SpoolFile& file, std::uint64_t threads) {
  TELVA_CHECK(file.is_open() && file.schema() != nullptr, "re-opening a closed spool file");
  int error_number = 0;
  FileHandle handle = duplicate(file.handle().get(), &error_number);
  if (!handle.is_open()) return telva_base::fail(errno_error("re-open", error_number));
  // The reader's reads are positioned and never use the handle's file position; putting it at the
  // start still refuses, as "rewind", a handle that is no file (a pipe, a socket).
  if (::lseek(handle.get(), 0, SEEK_SET) != 0) {
    return telva_base::fail(errno_error("rewind", errno));
  }
  auto reader = SpoolReader::open(std::move(handle), file.schema(), threads);
  if (!reader.ok()) return telva_base::fail(error("read", reader.status()));
  return std::move(reader).ValueUnsafe();
}

}  // namespace telva_arrow::spool
