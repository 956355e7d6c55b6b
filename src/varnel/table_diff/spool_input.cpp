#include "varnel/table_diff/spool_input.hpp"

#include <arrow/c/abi.h>
#include <arrow/type.h>
#include <arrow/util/byte_size.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telva_arrow/telva_arrow.hpp"
#include "telva_base/bounded_queue.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/python_error.hpp"
#include "varnel/table_diff/errors.hpp"
#include "varnel/table_diff/release_guard.hpp"

namespace varnel::table_diff {

using runtime::PyRef;

namespace c_data = telva_arrow::c_data;
using telva_arrow::TableDiffError;

namespace {

// The held slices of an input, then the batches of its spool file, if it holds any.
class HeldThenSpooledReader final : public arrow::RecordBatchReader {
 public:
  HeldThenSpooledReader(std::shared_ptr<arrow::Schema> schema,
                        const std::vector<std::shared_ptr<arrow::RecordBatch>>& held,
                        std::unique_ptr<arrow::RecordBatchReader> rest)
      : schema_(std::move(schema)), held_(held), rest_(std::move(rest)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    if (next_ < held_.size()) {
      *batch = held_[next_++];
      return arrow::Status::OK();
    }
    if (rest_) return rest_->ReadNext(batch);
    *batch = nullptr;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  const std::vector<std::shared_ptr<arrow::RecordBatch>>& held_;
  std::unique_ptr<arrow::RecordBatchReader> rest_;
  std::size_t next_ = 0;
};

}  // namespace

telva_arrow::TableResult<std::unique_ptr<arrow::RecordBatchReader>> SpooledInput::open() const {
  std::unique_ptr<arrow::RecordBatchReader> rest;
  if (spooled_any_) {
    TELVA_ASSIGN_OR_RETURN(auto reader, telva_arrow::spool::reopen(file_));
    rest = std::move(reader);
    if (held_.empty()) return rest;
  }
  return std::unique_ptr<arrow::RecordBatchReader>(
      new HeldThenSpooledReader(schema_, held_, std::move(rest)));
}

namespace {

// An input after its import, before spooling: the schema and where its batches come from, a
// producer's stream or the one batch of the single-batch form.
struct ImportedInput {
  std::shared_ptr<arrow::Schema> schema;
  std::unique_ptr<c_data::CStreamReader> stream;
  std::shared_ptr<arrow::RecordBatch> single;
};

// A producer written in Python may come back from a callback with an exception pending. One that
// is not an Exception (KeyboardInterrupt, SystemExit) is left pending, and true tells the caller
// to stop and let it propagate; an Exception is dropped, since the producer reports failures
// through its return code and error text.
bool interrupt_pending() {
  if (!PyErr_Occurred()) return false;
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Raises the failure of an import: ValueError with the message alone for malformed input, which
// names the column, whatever form of the interface delivered it; `cls` with Arrow's text otherwise.
void raise_import_error(PyObject* cls, const arrow::Status& status) {
  if (c_data::is_malformed_input(status)) {
    runtime::raise_message(PyExc_ValueError, status.message());
  } else {
    raise_status(cls, status);
  }
}

// Refuses a column nested deeper than the importers can build, from the raw C schema, before
// anything is built for it. Such a column is refused as too deep here, while reading the inputs;
// one within the importers' reach but past the diff's limit is imported and spooled, so that the
// engine refuses it in its own order of checks (an empty key list first, then the left side's
// columns, then the right side's). A root that is not a struct is no table; its import says so.
bool check_column_depths(const ArrowSchema& root, const c_data::SchemaTree& tree) {
  if (std::string_view(root.format) != "+s" || root.dictionary != nullptr) return true;
  for (std::size_t i = 0; i < tree.child_heights.size(); ++i) {
    if (tree.child_heights[i] > c_data::kMaxImportHeight) {
      const char* name = root.children[i]->name;
      map_table_error(TableDiffError::nesting_too_deep(name != nullptr ? name : "",
                                                       telva_arrow::schema::MAX_TYPE_DEPTH));
      return false;
    }
  }
  return true;
}

// A capsule of exactly the interpreter's capsule type holding a pointer under `name`; null with
// the interpreter's or the binding platform's exception otherwise.
void* capsule_pointer(PyObject* value, const char* name) {
  if (!PyCapsule_CheckExact(value)) {
    raise_not_a_capsule(value);
    return nullptr;
  }
  return PyCapsule_GetPointer(value, name);
}

bool import_stream(PyObject* method, ImportedInput& out) {
  PyRef capsule = PyRef::steal(PyObject_CallNoArgs(method));
  if (!capsule) return false;
  auto* stream =
      static_cast<ArrowArrayStream*>(capsule_pointer(capsule.get(), "arrow_array_stream"));
  if (stream == nullptr) return false;
  guard_release(stream);
  auto reader = c_data::CStreamReader::take(stream);
  if (!reader.ok()) {
    raise_status(PyExc_ValueError, reader.status());
    return false;
  }
  capsule.reset();
  auto raw = (*reader)->raw_schema();
  if (interrupt_pending()) return false;
  if (!raw.ok()) {
    raise_status(PyExc_ValueError, raw.status());
    return false;
  }
  auto tree = c_data::inspect_schema(**raw);
  if (!tree.ok()) {
    raise_status(PyExc_ValueError, tree.status());
    return false;
  }
  if (!check_column_depths(**raw, *tree)) return false;
  auto schema = c_data::import_schema(**raw);
  if (!schema.ok()) {
    raise_status(PyExc_ValueError, schema.status());
    return false;
  }
  if (auto names = c_data::check_field_names(**schema); !names.ok()) {
    raise_import_error(PyExc_ValueError, names);
    return false;
  }
  out.schema = std::move(*schema);
  out.stream = std::move(*reader);
  return true;
}

bool import_array_pair(PyObject* method, ImportedInput& out) {
  PyRef pair = PyRef::steal(PyObject_CallNoArgs(method));
  if (!pair) return false;
  if (!PyTuple_Check(pair.get())) {
    PyErr_SetString(PyExc_TypeError, "Expected __arrow_c_array__ to return a tuple.");
    return false;
  }
  PyObject* schema_capsule = PyTuple_GetItem(pair.get(), 0);
  if (schema_capsule == nullptr) return false;
  auto* c_schema = static_cast<ArrowSchema*>(capsule_pointer(schema_capsule, "arrow_schema"));
  if (c_schema == nullptr) return false;
  PyObject* array_capsule = PyTuple_GetItem(pair.get(), 1);
  if (array_capsule == nullptr) return false;
  auto* c_array = static_cast<ArrowArray*>(capsule_pointer(array_capsule, "arrow_array"));
  if (c_array == nullptr) return false;
  guard_release(c_schema);
  guard_release(c_array);

  // The schema is read in place and stays the capsule's to release.
  auto tree = c_data::inspect_schema(*c_schema);
  if (!tree.ok()) {
    raise_status(PyExc_TypeError, tree.status());
    return false;
  }
  if (!check_column_depths(*c_schema, *tree)) return false;
  auto field = c_data::import_field(*c_schema);
  if (!field.ok()) {
    raise_status(PyExc_TypeError, field.status());
    return false;
  }
  const auto& type = (*field)->type();
  if (type->id() != arrow::Type::STRUCT) {
    runtime::raise_message(PyExc_ValueError,
                           "Unexpected data type " + telva_arrow::base::type_display(*type));
    return false;
  }
  auto schema = arrow::schema(type->fields(), (*field)->metadata());
  if (auto names = c_data::check_field_names(*schema); !names.ok()) {
    raise_import_error(PyExc_TypeError, names);
    return false;
  }

  // The array is moved out of its capsule, which then holds a released struct.
  c_data::OwnedArray array;
  *array.get() = *c_array;
  c_array->release = nullptr;
  auto batch = c_data::import_record_batch(array.get(), schema);
  if (!batch.ok()) {
    if (batch.status().message() == c_data::kNullableStructMessage) {
      PyErr_SetString(PyExc_ValueError, c_data::kNullableStructMessage);
    } else {
      raise_import_error(PyExc_TypeError, batch.status());
    }
    return false;
  }
  out.schema = std::move(schema);
  out.single = std::move(*batch);
  return true;
}

// Writes batches into a spool file on a thread of its own, so that the write of one batch overlaps
// the import and validation of the next. The batch being written stays owned by the diff worker
// and is released there: a producer's release callback may need the interpreter, which only the
// diff worker holds.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(telva_arrow::spool::SpoolWriter& writer)
      : job_sender_(jobs_.sender()), result_receiver_(results_.receiver()), thread_([this] {
          jobs_.abandon();
          results_.abandon();
        }) {
    thread_.spawn([&writer, in = jobs_.receiver(),
                   out = results_.sender()]() mutable -> telva_arrow::TableStatus {
      while (std::optional<const arrow::RecordBatch*> job = in.recv()) {
        if (!out.send(writer.write(**job))) break;
      }
      return {};
    });
  }

  // Starts writing `batch`; the previous write must have been collected.
  void start(std::shared_ptr<arrow::RecordBatch> batch) {
    writing_ = std::move(batch);
    job_sender_.send(writing_.get());
  }

  // Waits for the write in flight, if any, and releases its batch on this thread.
  telva_arrow::TableStatus collect() {
    if (writing_ == nullptr) return {};
    std::optional<arrow::Status> written = result_receiver_.recv();
    writing_.reset();
    if (!written) return stop();  // the thread ended early: its failure
    if (!written->ok()) {
      return telva_base::fail(telva_arrow::spool::error("write table data to", *written));
    }
    return {};
  }

  // Ends the thread once every write was collected; its failure, if it broke.
  telva_arrow::TableStatus stop() {
    job_sender_.reset();
    return thread_.join();
  }

 private:
  // Declared first, so that the thread is joined before the batch it may be writing is released.
  std::shared_ptr<arrow::RecordBatch> writing_;
  telva_base::BoundedQueue<const arrow::RecordBatch*> jobs_{1};
  telva_base::BoundedQueue<arrow::Status> results_{1};
  telva_base::BoundedQueue<const arrow::RecordBatch*>::Sender job_sender_;
  telva_base::BoundedQueue<arrow::Status>::Receiver result_receiver_;
  telva_arrow::pool::ScopedThreads thread_;
};

// The next batch of the import, null at its end; false with a Python exception set.
bool next_batch(ImportedInput& input, std::shared_ptr<arrow::RecordBatch>& batch) {
  if (!input.stream) {
    batch = std::move(input.single);
    return true;
  }
  auto next = input.stream->next(input.schema);
  if (interrupt_pending()) return false;
  if (!next.ok()) {
    // The producer's own failure: its text, without the engine's read-error prefix.
    raise_import_error(PyExc_ValueError, next.status());
    return false;
  }
  batch = std::move(*next);
  return true;
}

// Takes in every batch of the import: cut into row slices, held in memory while the budget
// allows, the rest written into the input's spool file, one slice in flight on the background
// writer when `overlap` is set. The held slices are validated together on `threads` threads, before
// any later slice is written and before a later failure of the producer is reported, so that
// errors come in the order a one-slice-at-a-time spooling meets them. The spool file is created up
// front, whether or not anything is written to it: an unusable temporary directory fails every
// diff alike, whatever the size of its inputs. On failure the writer is dropped and the file
// closed, so nothing of the input remains.
std::unique_ptr<SpooledInput> spool_batches(ImportedInput input, const IntakeOptions& options) {
  auto opened = telva_arrow::spool::open(input.schema);
  if (!opened.ok()) {
    map_table_error(opened.error());
    return nullptr;
  }
  telva_arrow::spool::SpoolWriter& writer = *opened->writer;
  std::optional<BackgroundWriter> background;
  // The imported batches whose slices are held (their own objects name the rows in a message),
  // the held slices, and those not validated yet.
  std::vector<std::shared_ptr<arrow::RecordBatch>> held_batches;
  std::vector<std::shared_ptr<arrow::RecordBatch>> held;
  std::vector<telva_arrow::c_data::ImportedSlice> unchecked;
  bool spooling = false;
  bool spooled_any = false;
  const auto check_held = [&]() -> bool {
    auto valid = telva_arrow::c_data::validate_slices(unchecked, options.threads);
    unchecked.clear();
    if (valid.ok()) return true;
    runtime::raise_message(PyExc_ValueError, valid.error().text());
    return false;
  };
  // With an error of a later batch pending, a failed write of the batch before it came first (an
  // interrupt of the producer excepted).
  const auto fail_after_write = [&]() -> std::unique_ptr<SpooledInput> {
    if (!background) return nullptr;
    auto written = background->collect();
    if (!written.ok() && PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
      map_table_error(written.error());
    }
    return nullptr;
  };
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (!next_batch(input, batch)) {
      // A held slice before the producer's failure that is not valid data was met first (an
      // interrupt of the producer excepted).
      if (!unchecked.empty() && PyErr_ExceptionMatches(PyExc_Exception)) {
        const runtime::PythonError producer = runtime::PythonError::fetch();
        if (!check_held()) return nullptr;
        producer.restore();
      }
      return fail_after_write();
    }
    if (batch == nullptr) break;
    std::vector<std::shared_ptr<arrow::RecordBatch>> slices = telva_arrow::base::row_slices(batch);
    if (!spooling) {
      const auto bytes = static_cast<std::uint64_t>(arrow::util::TotalBufferSize(*batch));
      if (bytes <= options.budget.remaining) {
        options.budget.remaining -= bytes;
        for (std::shared_ptr<arrow::RecordBatch>& slice : slices) {
          unchecked.push_back({batch.get(), slice.get()});
          held.push_back(std::move(slice));
        }
        held_batches.push_back(std::move(batch));
        continue;
      }
      // Past the budget: the rest of this input goes to its spool file, after the held slices.
      if (!check_held()) return nullptr;
      spooling = true;
      if (options.overlap) background.emplace(writer);
    }
    spooled_any = true;
    // The engine reads spooled data without checks, so a slice it cannot read safely is refused
    // here, with a message that names the column. The batch's slices are checked together, on
    // all threads, and the first invalid one is refused where a slice-by-slice check meets it:
    // after the slices before it were written, so that a failed write of one of those comes first.
    std::vector<c_data::ImportedSlice> to_check;
    to_check.reserve(slices.size());
    for (const auto& slice : slices) to_check.push_back({batch.get(), slice.get()});
    auto invalid = c_data::first_invalid_slice(to_check, options.threads);
    if (!invalid.ok()) {
      runtime::raise_message(PyExc_ValueError, invalid.error().text());
      return fail_after_write();
    }
    for (std::size_t i = 0; i < slices.size(); ++i) {
      std::shared_ptr<arrow::RecordBatch>& slice = slices[i];
      if (i == *invalid) {
        if (auto valid = c_data::validate_slice(to_check[i]); !valid.ok()) {
          runtime::raise_message(PyExc_ValueError, valid.error().text());
          return fail_after_write();
        }
      }
      if (background) {
        if (auto written = background->collect(); !written.ok()) {
          map_table_error(written.error());
          return nullptr;
        }
        background->start(std::move(slice));
      } else if (auto written = writer.write(*slice); !written.ok()) {
        map_table_error(telva_arrow::spool::error("write table data to", written));
        return nullptr;
      }
    }
  }
  if (!check_held()) return nullptr;
  if (background) {
    auto written = background->collect();
    if (written.ok()) written = background->stop();
    if (!written.ok()) {
      map_table_error(written.error());
      return nullptr;
    }
    background.reset();
  }
  // The producer's stream is released before the spool file is finished.
  if (input.stream) input.stream->release();
  input.stream.reset();
  if (interrupt_pending()) return nullptr;
  if (auto finished = writer.finish(); !finished.ok()) {
    map_table_error(telva_arrow::spool::error("finish writing", finished));
    return nullptr;
  }
  opened->writer.reset();
  return std::make_unique<SpooledInput>(std::move(input.schema), std::move(held),
                                        std::move(opened->file), spooled_any);
}

void raise_no_interface(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) return;
  PyErr_Format(PyExc_TypeError,
               "diff_tables input of type '%U' does not implement the Arrow PyCapsule interface; "
               "it must provide __arrow_c_stream__ (a pyarrow Table or RecordBatchReader, a "
               "polars DataFrame, a DuckDB relation) or __arrow_c_array__ (a pyarrow RecordBatch "
               "or StructArray)",
               name.get());
}

}  // namespace

std::unique_ptr<SpooledInput> spool_input(PyObject* object, const IntakeOptions& options) {
  ImportedInput imported;
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, "__arrow_c_stream__"));
  if (method) {
    if (!import_stream(method.get(), imported)) return nullptr;
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    method = PyRef::steal(PyObject_GetAttrString(object, "__arrow_c_array__"));
    if (!method) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      raise_no_interface(object);
      return nullptr;
    }
    if (!import_array_pair(method.get(), imported)) return nullptr;
  }
  method.reset();
  return spool_batches(std::move(imported), options);
}

}  // namespace varnel::table_diff
