#include "telva_arrow/spool/spool_reader.hpp"
#include "telva_arrow/spool/spool_reader_internal.hpp"

#include <arrow/buffer.h>
#include <arrow/ipc/reader.h>
#include <arrow/type.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "telva_arrow/common/arrow_status.hpp"
#include "telva_arrow/common/storage_type.hpp"

namespace telva_arrow::spool {
namespace {

// --- Just enough of the flatbuffer format to find a message's header --------------------------
//
// Every read is bounds-checked against the buffer: the metadata comes from a file, and a malformed
// one must give an error, never a read past the buffer.

// Values of the MessageHeader union of the IPC format.
constexpr std::uint8_t kHeaderSchema = 1;
constexpr std::uint8_t kHeaderDictionaryBatch = 2;
constexpr std::uint8_t kHeaderRecordBatch = 3;

// Field ids of the Message and DictionaryBatch tables.
constexpr int kMessageVersion = 0;
constexpr int kMessageHeaderType = 1;
constexpr int kMessageHeader = 2;
constexpr int kMessageBodyLength = 3;
constexpr int kDictionaryId = 0;
constexpr int kDictionaryData = 1;
constexpr int kDictionaryIsDelta = 2;

class FlatView {
 public:
  FlatView(const std::uint8_t* data, std::int64_t size) : data_(data), size_(size) {}

  template <class T>
  bool read(std::int64_t pos, T* out) const {
    if (pos < 0 || pos > size_ || size_ - pos < static_cast<std::int64_t>(sizeof(T))) return false;
    std::memcpy(out, data_ + pos, sizeof(T));
    return true;
  }

  struct Table {
    std::int64_t pos = 0;
    std::int64_t vtable = 0;
    std::uint16_t vtable_size = 0;
  };

  bool table_at(std::int64_t pos, Table* out) const {
    std::int32_t to_vtable = 0;
    if (!read(pos, &to_vtable)) return false;
    const std::int64_t vtable = pos - to_vtable;
    std::uint16_t vtable_size = 0;
    if (!read(vtable, &vtable_size) || vtable_size < 4 || vtable + vtable_size > size_) {
      return false;
    }
    *out = Table{pos, vtable, vtable_size};
    return true;
  }

  bool root(Table* out) const {
    std::uint32_t offset = 0;
    return read(0, &offset) && table_at(offset, out);
  }

  // Position of a field of the table, or -1 when the field is absent (it then has its default).
  std::int64_t field(const Table& table, int id) const {
    const std::int64_t slot = 4 + 2 * static_cast<std::int64_t>(id);
    if (slot + 2 > table.vtable_size) return -1;
    std::uint16_t offset = 0;
    if (!read(table.vtable + slot, &offset) || offset == 0) return -1;
    return table.pos + offset;
  }

  template <class T>
  bool scalar(const Table& table, int id, T fallback, T* out) const {
    const std::int64_t pos = field(table, id);
    if (pos < 0) {
      *out = fallback;
      return true;
    }
    return read(pos, out);
  }

  // The table a field refers to; false when the field is absent or out of bounds.
  bool child(const Table& table, int id, Table* out) const {
    const std::int64_t pos = field(table, id);
    std::uint32_t offset = 0;
    return pos >= 0 && read(pos, &offset) && table_at(pos + offset, out);
  }

 private:
  const std::uint8_t* data_;
  std::int64_t size_;
};

template <class T>
void put(std::uint8_t* out, std::size_t pos, T value) {
  std::memcpy(out + pos, &value, sizeof(T));
}

}  // namespace

namespace internal {

arrow::Status check_dictionaries(const arrow::Schema& schema) {
  // (type, inside a dictionary's values)
  std::vector<std::pair<const arrow::DataType*, bool>> stack;
  for (const auto& field : schema.fields()) stack.emplace_back(field->type().get(), false);
  while (!stack.empty()) {
    const auto [type_or_extension, in_values] = stack.back();
    stack.pop_back();
    const arrow::DataType* type = &common::storage_type_of(*type_or_extension);
    if (type->id() == arrow::Type::DICTIONARY) {
      if (in_values) {
        return arrow::Status::NotImplemented(
            "a dictionary whose values hold another dictionary cannot be spooled");
      }
      stack.emplace_back(static_cast<const arrow::DictionaryType*>(type)->value_type().get(), true);
      continue;
    }
    for (const auto& child : type->fields()) stack.emplace_back(child->type().get(), in_values);
  }
  return arrow::Status::OK();
}

arrow::ipc::IpcReadOptions read_options() {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.max_recursion_depth = kMaxIpcNesting;
  // No hidden work on Arrow's global CPU pool: the engine schedules its own threads.
  options.use_threads = false;
  // Bodies are read into buffers of their own, which start 64-byte aligned, and the writer pads
  // every buffer within a body to 64 bytes, so nothing is ever copied for alignment; should a
  // stream from another writer be read, only buffers misaligned for their values are copied.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  return options;
}

bool is_schema_message(const std::uint8_t* data, std::int64_t size) {
  const FlatView view(data, size);
  FlatView::Table message;
  std::uint8_t header_type = 0;
  return view.root(&message) &&
         view.scalar(message, kMessageHeaderType, std::uint8_t{0}, &header_type) &&
         header_type == kHeaderSchema;
}

arrow::Result<std::int64_t> body_length(const arrow::Buffer& metadata) {
  const FlatView view(metadata.data(), metadata.size());
  FlatView::Table message;
  std::int64_t length = 0;
  if (!view.root(&message) || !view.scalar(message, kMessageBodyLength, std::int64_t{0}, &length) ||
      length < 0) {
    return arrow::Status::IOError("malformed IPC message in a spool stream");
  }
  return length;
}

arrow::Result<DictionaryHeader> reroot_dictionary_batch(const arrow::Buffer& metadata) {
  const FlatView view(metadata.data(), metadata.size());
  const auto malformed = [] {
    return arrow::Status::IOError("malformed dictionary batch message");
  };
  FlatView::Table message;
  FlatView::Table dictionary;
  FlatView::Table record_batch;
  std::uint8_t header_type = 0;
  std::int16_t version = 0;
  std::int64_t body_length = 0;
  DictionaryHeader out;
  std::uint8_t is_delta = 0;
  if (!view.root(&message) ||
      !view.scalar(message, kMessageHeaderType, std::uint8_t{0}, &header_type) ||
      header_type != kHeaderDictionaryBatch ||
      !view.scalar(message, kMessageVersion, std::int16_t{0}, &version) ||
      !view.scalar(message, kMessageBodyLength, std::int64_t{0}, &body_length) ||
      !view.child(message, kMessageHeader, &dictionary) ||
      !view.scalar(dictionary, kDictionaryId, std::int64_t{0}, &out.id) ||
      !view.scalar(dictionary, kDictionaryIsDelta, std::uint8_t{0}, &is_delta) ||
      !view.child(dictionary, kDictionaryData, &record_batch)) {
    return malformed();
  }
  out.is_delta = is_delta != 0;

  // A new root Message table in front of the original bytes, pointing at the nested RecordBatch
  // table. Flatbuffer offsets to tables point forward and everything else is relative, so the
  // original bytes stay valid where they are; the prefix is a multiple of 8 bytes, which keeps
  // their alignment.
  //   0  root offset -> table at 16
  //   4  vtable: size 12, table size 20, fields version@16, header_type@18, header@4, body@8
  //  16  table: vtable distance, header offset, body length, version, header type
  constexpr std::size_t kPrefix = 40;
  constexpr std::size_t kTable = 16;
  TELVA_ARROW_ASSIGN_OR_RETURN(
      std::shared_ptr<arrow::Buffer> rerooted,
      arrow::AllocateBuffer(static_cast<std::int64_t>(kPrefix) + metadata.size()));
  std::uint8_t* bytes = rerooted->mutable_data();
  if (bytes == nullptr) return arrow::Status::OutOfMemory("no CPU memory for a dictionary batch");
  std::memset(bytes, 0, kPrefix);
  put<std::uint32_t>(bytes, 0, kTable);
  put<std::uint16_t>(bytes, 4, 12);
  put<std::uint16_t>(bytes, 6, 20);
  put<std::uint16_t>(bytes, 8, 16);   // version
  put<std::uint16_t>(bytes, 10, 18);  // header_type
  put<std::uint16_t>(bytes, 12, 4);   // header
  put<std::uint16_t>(bytes, 14, 8);   // bodyLength
  put<std::int32_t>(bytes, kTable, static_cast<std::int32_t>(kTable - 4));
  const std::int64_t header_field = kTable + 4;
  const std::int64_t target = static_cast<std::int64_t>(kPrefix) + record_batch.pos;
  if (target - header_field > UINT32_MAX) return malformed();
  put<std::uint32_t>(bytes, header_field, static_cast<std::uint32_t>(target - header_field));
  put<std::int64_t>(bytes, kTable + 8, body_length);
  put<std::int16_t>(bytes, kTable + 16, version);
  put<std::uint8_t>(bytes, kTable + 18, kHeaderRecordBatch);
  std::memcpy(bytes + kPrefix, metadata.data(), static_cast<std::size_t>(metadata.size()));
  out.record_batch_metadata = std::move(rerooted);
  return out;
}

}  // namespace internal

SpoolReader::SpoolReader(FileHandle handle, std::shared_ptr<arrow::Schema> schema,
                         std::uint64_t threads)
    : file_(std::in_place, std::move(handle), threads),
      schema_(std::move(schema)),
      options_(internal::read_options()) {}

SpoolReader::~SpoolReader() = default;

arrow::Result<std::int32_t> SpoolReader::read_length() {
  if (!file_) return arrow::Status::Invalid("the spool reader is closed");
  // The current framing is a continuation marker, then the length; the older one the length
  // alone. A length of 0 is the end-of-stream marker.
  std::int32_t word = 0;
  const std::int64_t start = file_->position();
  TELVA_ARROW_ASSIGN_OR_RETURN(const std::int64_t got, file_->read_some(&word, sizeof word));
  if (got < static_cast<std::int64_t>(sizeof word)) {
    return arrow::Status::IOError("the spool file ends at byte ", start + got,
                                  " without its end-of-stream marker");
  }
  if (word == -1)
    TELVA_ARROW_RETURN_NOT_OK(file_->read_exact(&word, sizeof word, "a message length"));
  if (word < 0) return arrow::Status::IOError("invalid IPC message length ", word);
  return word;
}

arrow::Result<std::unique_ptr<SpoolReader>> SpoolReader::open(FileHandle handle,
                                                              std::shared_ptr<arrow::Schema> schema,
                                                              std::uint64_t threads) {
  std::unique_ptr<SpoolReader> reader(
      new SpoolReader(std::move(handle), std::move(schema), threads));
  // The schema message: framed like every message; its content is only checked for its type.
  const auto no_schema = [] {
    return arrow::Status::Invalid("Tried reading schema message, was null or length 0");
  };
  std::int32_t length = 0;
  {
    std::int32_t word = 0;
    TELVA_ARROW_ASSIGN_OR_RETURN(std::int64_t got, reader->file_->read_some(&word, sizeof word));
    if (got < 4) return no_schema();
    if (word == -1) {
      TELVA_ARROW_ASSIGN_OR_RETURN(got, reader->file_->read_some(&word, sizeof word));
      if (got < 4) return no_schema();
    }
    length = word;
  }
  if (length == 0) return no_schema();
  if (length < 0) return arrow::Status::IOError("invalid IPC message length ", length);
  TELVA_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> metadata,
                               reader->file_->read_metadata(length, "the schema message"));
  if (!internal::is_schema_message(metadata->data(), metadata->size())) {
    return arrow::Status::IOError("the stream does not start with a schema message");
  }
  TELVA_ARROW_RETURN_NOT_OK(reader->prepare_dictionaries());
  return reader;
}

arrow::Result<std::unique_ptr<arrow::ipc::Message>> SpoolReader::read_message() {
  TELVA_ARROW_ASSIGN_OR_RETURN(const std::int32_t length, read_length());
  if (length == 0) return nullptr;
  TELVA_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> metadata,
                               file_->read_metadata(length, "a message's metadata"));
  TELVA_ARROW_ASSIGN_OR_RETURN(const std::int64_t body_length, internal::body_length(*metadata));
  TELVA_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> body, file_->read_body(body_length));
  return arrow::ipc::Message::Open(std::move(metadata), std::move(body));
}

arrow::Status SpoolReader::prepare_dictionaries() {
  // The same structural field paths, and so the same ids, as the writer's field mapper.
  TELVA_ARROW_RETURN_NOT_OK(internal::check_dictionaries(*schema_));
  TELVA_ARROW_RETURN_NOT_OK(dictionaries_.fields().AddSchemaFields(*schema_));
  if (dictionaries_.fields().num_fields() == 0) return arrow::Status::OK();
  struct Entry {
    const arrow::DataType* type;
    std::vector<int> path;
  };
  std::vector<Entry> stack;
  for (int i = schema_->num_fields() - 1; i >= 0; --i) {
    stack.push_back({schema_->field(i)->type().get(), {i}});
  }
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    const arrow::DataType* type = &common::storage_type_of(*entry.type);
    if (type->id() == arrow::Type::DICTIONARY) {
      const auto& value_type = static_cast<const arrow::DictionaryType*>(type)->value_type();
      TELVA_ARROW_ASSIGN_OR_RETURN(const std::int64_t id,
                                   dictionaries_.fields().GetFieldId(entry.path));
      dictionary_types_[id] = value_type;
      continue;
    }
    const auto& children = type->fields();
    for (int j = static_cast<int>(children.size()) - 1; j >= 0; --j) {
      std::vector<int> path = entry.path;
      path.push_back(j);
      stack.push_back({children[j]->type().get(), std::move(path)});
    }
  }
  return arrow::Status::OK();
}

arrow::Status SpoolReader::read_dictionary(const arrow::ipc::Message& message) {
  TELVA_ARROW_ASSIGN_OR_RETURN(internal::DictionaryHeader header,
                               internal::reroot_dictionary_batch(*message.metadata()));
  const auto type = dictionary_types_.find(header.id);
  if (type == dictionary_types_.end()) {
    return arrow::Status::IOError("dictionary batch with unknown id ", header.id);
  }
  TELVA_ARROW_ASSIGN_OR_RETURN(
      auto values_message, arrow::ipc::Message::Open(header.record_batch_metadata, message.body()));
  const auto values_schema = arrow::schema({arrow::field("dictionary", type->second)});
  TELVA_ARROW_ASSIGN_OR_RETURN(
      auto values,
      arrow::ipc::ReadRecordBatch(*values_message, values_schema, &dictionaries_, options_));
  if (values->num_columns() != 1) return arrow::Status::IOError("malformed dictionary batch");
  const auto& data = values->column_data(0);
  if (header.is_delta) return dictionaries_.AddDictionaryDelta(header.id, data);
  return dictionaries_.AddOrReplaceDictionary(header.id, data).status();
}

arrow::Status SpoolReader::ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) {
  batch->reset();
  while (!ended_) {
    TELVA_ARROW_ASSIGN_OR_RETURN(std::unique_ptr<arrow::ipc::Message> message, read_message());
    if (!message) {
      ended_ = true;
      break;
    }
    switch (message->type()) {
      case arrow::ipc::MessageType::DICTIONARY_BATCH:
        TELVA_ARROW_RETURN_NOT_OK(read_dictionary(*message));
        break;
      case arrow::ipc::MessageType::RECORD_BATCH: {
        TELVA_ARROW_ASSIGN_OR_RETURN(
            *batch, arrow::ipc::ReadRecordBatch(*message, schema_, &dictionaries_, options_));
        return arrow::Status::OK();
      }
      default:
        return arrow::Status::IOError("unexpected IPC message in a spool stream");
    }
  }
  return arrow::Status::OK();
}

arrow::Status SpoolReader::Close() {
  ended_ = true;
  file_.reset();
  return arrow::Status::OK();
}

}  // namespace telva_arrow::spool
