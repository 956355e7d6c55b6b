// Spool files: anonymous temporary files holding one Arrow IPC stream each.
//
// The table diff reads every input several times and the parallel path writes the changed rows of
// each hash partition aside, so both live in spool files. A spool file has no name on disk (it is
// created unlinked) and vanishes when its last handle closes, on every path out, crash included.
//
// Life of a spool file: `spool::open` creates it and writes the schema message into the writer's
// buffer; the owner writes batches, then `SpoolWriter::finish` ends the stream and closes the
// writing handle; `spool::reopen` then makes any number of readers from the start. A file is
// never read while it is written. A reader reads by positioned reads at an offset of its own, so
// readers of one file never disturb each other, and reads its message bodies into buffers it
// recycles (`spool_body.hpp`); every failure of a read, a file cut short included, is an error.
//
// Arrow C++ differs from the stream format's usual defaults, and these files are written and read
// with explicit options: 64-byte body alignment, lengths past 2^31 allowed, nesting up to
// `kMaxIpcNesting` levels, no compression and no helper threads.
#pragma once

#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_arrow/common/error.hpp"
#include "telva_arrow/spool/file_handle.hpp"
#include "telva_arrow/spool/spool_reader.hpp"

namespace telva_arrow::spool {

// Size of the buffered writer over a spool file's handle.
inline constexpr std::int64_t kBufferBytes = 8192;

// The reading handle of a spool file: the primary descriptor the file was created with, and the
// schema it was written with. Readers take the schema from here, not from the file: Arrow C++
// verifies a schema message with a fixed flatbuffer depth of 128 tables and so cannot read back
// columns nested more than about 124 levels, which the diff must accept.
class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(FileHandle handle, std::shared_ptr<arrow::Schema> schema) noexcept
      : handle_(std::move(handle)), schema_(std::move(schema)) {}

  const FileHandle& handle() const noexcept { return handle_; }
  const std::shared_ptr<arrow::Schema>& schema() const noexcept { return schema_; }
  bool is_open() const noexcept { return handle_.is_open(); }

 private:
  FileHandle handle_;
  std::shared_ptr<arrow::Schema> schema_;
};

// A batch made ready for its spool file by `SpoolWriter::prepare`: the form it is written in and
// the dictionaries whose messages go before it.
struct PreparedBatch {
  // What is written: the batch itself, or `rewritten`.
  const arrow::RecordBatch* batch = nullptr;
  // The batch with the columns the IPC writer mishandles in a form it handles (ipc_form.hpp);
  // null when it is written as it is.
  std::shared_ptr<arrow::RecordBatch> rewritten;
  // (dictionary id, dictionary) to write before the batch, replacing the one of that id.
  std::vector<std::pair<std::int64_t, std::shared_ptr<arrow::Array>>> dictionaries;
};

// Writes one IPC stream into a spool file through an 8 KiB buffer. Written by one thread at a
// time. Dropping a writer that was not finished discards its buffered bytes and closes its handle.
//
// A batch is written in two steps, so that the second may run on a thread of its own. `prepare`
// does everything that may compare or display a column's type, or let go of a batch's memory:
// the rewriting of the columns the IPC writer mishandles, which builds a copy, and the choice of
// the dictionaries to write, which compares each with the one written before and drops the one it
// replaces (the writer keeps the dictionary last written for each id, which may be the only
// reference left to an input's memory). Its caller is the thread that may release an input's
// memory and display its types (the binding's diff worker, which holds the interpreter: a type or
// a buffer defined in Python needs it). `write_prepared` then only turns the prepared batch into
// messages and writes them, touching nothing it could release or display.
class SpoolWriter {
 public:
  struct Parts;  // the IPC writer and the streams below it (spool.cpp)
  explicit SpoolWriter(std::unique_ptr<Parts> parts) noexcept;
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;
  ~SpoolWriter();

  // Writes the dictionary messages the batch needs, then its record batch message, with columns
  // the IPC writer mishandles in a form it handles (ipc_form.hpp): `prepare`, then
  // `write_prepared`, on the calling thread. A failure is `spool::error(verb, ...)`, the verb
  // naming what the caller writes ("write table data to").
  TableStatus write(const arrow::RecordBatch& batch, std::string_view verb);

  // The first step of writing `batch`, which must outlive the prepared batch; the batches of one
  // writer are prepared in the order they are written, each once the one before was written.
  TableResult<PreparedBatch> prepare(const arrow::RecordBatch& batch, std::string_view verb);

  // The second step, on any thread.
  TableStatus write_prepared(const PreparedBatch& prepared, std::string_view verb);

  // Writes the end-of-stream marker, flushes the buffer and closes the writing handle; a failure
  // is `spool::error("finish writing", ...)`. A writer is finished at most once; afterwards only
  // its destruction is allowed.
  TableStatus finish();

 private:
  std::unique_ptr<Parts> parts_;
};

struct OpenedSpool {
  std::unique_ptr<SpoolWriter> writer;
  SpoolFile file;
};

// The temporary directory: TMPDIR when set, else "/tmp". Read afresh on every call. An empty
// TMPDIR is kept as it is: no unnamed file can be made in "", so the fallback creation joins it
// to the working directory, and its file, unlinked at once, leaves no name there.
std::string temp_dir();

// Creates an anonymous spool file in the temporary directory and a writer that has already put
// the schema message into its buffer. Errors are `Read` with the verbs "create", "open" and
// "start writing to"; nothing is left behind on failure.
TableResult<OpenedSpool> open(const std::shared_ptr<arrow::Schema>& schema);

// A new reader of the whole stream of a finished spool file; the file stays open for later
// re-opens. The reader holds its own duplicate of the handle, and reads large message bodies on up
// to `threads` threads (its caller's included). Errors are `Read` with the verbs "re-open",
// "rewind" and "read".
TableResult<std::unique_ptr<SpoolReader>> reopen(const SpoolFile& file, std::uint64_t threads = 1);

// The `Read` error of a failed step on a spool file: "could not {verb} a spool file in the
// temporary directory ({dir}, overridable with TMPDIR); it may be out of space: {error}".
TableDiffError error(std::string_view verb, const arrow::Status& status);
TableDiffError error(std::string_view verb, std::string_view error_text);
// The same for an operating-system error number.
TableDiffError errno_error(std::string_view verb, int error_number);

}  // namespace telva_arrow::spool
