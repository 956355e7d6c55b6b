#include "telva_arrow/spool/spool_body.hpp"

#include <arrow/array/data.h>
#include <arrow/array/util.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "telva_arrow/common/page_advice.hpp"

namespace telva_arrow::spool {

std::shared_ptr<const SpoolMapping> SpoolMapping::map(int fd, std::int64_t size) {
  if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX) return nullptr;
  // Made before the mapping, so that a failed allocation leaves nothing mapped.
  std::shared_ptr<SpoolMapping> mapping(new SpoolMapping(nullptr, 0));
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  mapping->data_ = static_cast<const std::uint8_t*>(data);
  mapping->size_ = size;
  return mapping;
}

SpoolMapping::~SpoolMapping() {
  if (data_ == nullptr) return;
  // Fails only for an address range that is not a mapping, which this one always is.
  (void)::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
}

MappedBytes::~MappedBytes() {
  // Only the pages no other view can share.
  common::advise_whole_pages(data(), static_cast<std::size_t>(size()), MADV_DONTNEED);
}

namespace {

// Reads at its own position; `Read(nbytes)` hands out views of the mapping, the other reads copy.
class MappedInputStream final : public arrow::io::InputStream {
 public:
  MappedInputStream(FileHandle handle, std::shared_ptr<const SpoolMapping> mapping)
      : handle_(std::move(handle)), mapping_(std::move(mapping)) {}

  arrow::Status Close() override {
    mapping_.reset();
    handle_.reset();
    return arrow::Status::OK();
  }
  bool closed() const override { return mapping_ == nullptr; }
  bool supports_zero_copy() const override { return true; }
  arrow::Result<std::int64_t> Tell() const override {
    if (closed()) return arrow::Status::Invalid("the spool file's reading handle is closed");
    return position_;
  }

  arrow::Result<std::int64_t> Read(std::int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(const std::int64_t got, advance(nbytes));
    if (got > 0)
      std::memcpy(out, mapping_->data() + position_ - got, static_cast<std::size_t>(got));
    return got;
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(std::int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(const std::int64_t got, advance(nbytes));
    return std::make_shared<MappedBytes>(mapping_, position_ - got, got);
  }

 private:
  // Moves the position by up to `nbytes`, stopping at the end; returns the bytes passed over.
  arrow::Result<std::int64_t> advance(std::int64_t nbytes) {
    if (closed()) return arrow::Status::Invalid("the spool file's reading handle is closed");
    if (nbytes < 0) return arrow::Status::Invalid("a negative read of ", nbytes, " bytes");
    const std::int64_t got = std::min(nbytes, mapping_->size() - position_);
    position_ += got;
    return got;
  }

  FileHandle handle_;
  std::shared_ptr<const SpoolMapping> mapping_;
  std::int64_t position_ = 0;
};

arrow::Result<std::shared_ptr<arrow::Buffer>> copied(const arrow::Buffer& buffer) {
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> copy, arrow::AllocateBuffer(buffer.size()));
  std::uint8_t* out = copy->mutable_data();
  if (out == nullptr) return arrow::Status::OutOfMemory("no CPU memory for a buffer copy");
  if (buffer.size() > 0) std::memcpy(out, buffer.data(), static_cast<std::size_t>(buffer.size()));
  std::memset(out + buffer.size(), 0, static_cast<std::size_t>(copy->capacity() - buffer.size()));
  return copy;
}

// The array data with every buffer in a mapping copied, or null when none is. Types that reached
// the driver passed its depth check, which bounds the recursion.
arrow::Result<std::shared_ptr<arrow::ArrayData>> detached(const arrow::ArrayData& data) {
  std::vector<std::shared_ptr<arrow::Buffer>> buffers = data.buffers;
  bool changed = false;
  for (auto& buffer : buffers) {
    if (buffer == nullptr || !in_spool_mapping(*buffer)) continue;
    ARROW_ASSIGN_OR_RAISE(buffer, copied(*buffer));
    changed = true;
  }
  std::vector<std::shared_ptr<arrow::ArrayData>> children = data.child_data;
  for (auto& child : children) {
    if (child == nullptr) continue;
    ARROW_ASSIGN_OR_RAISE(auto copy, detached(*child));
    if (copy == nullptr) continue;
    child = std::move(copy);
    changed = true;
  }
  std::shared_ptr<arrow::ArrayData> dictionary = data.dictionary;
  if (dictionary != nullptr) {
    ARROW_ASSIGN_OR_RAISE(auto copy, detached(*dictionary));
    if (copy != nullptr) {
      dictionary = std::move(copy);
      changed = true;
    }
  }
  if (!changed) return nullptr;
  auto out = std::make_shared<arrow::ArrayData>(data);
  out->buffers = std::move(buffers);
  out->child_data = std::move(children);
  out->dictionary = std::move(dictionary);
  return out;
}

}  // namespace

std::shared_ptr<arrow::io::InputStream> mapped_stream(FileHandle handle,
                                                      std::shared_ptr<const SpoolMapping> mapping) {
  return std::make_shared<MappedInputStream>(std::move(handle), std::move(mapping));
}

bool in_spool_mapping(const arrow::Buffer& buffer) {
  const arrow::Buffer* root = &buffer;
  while (const arrow::Buffer* parent = root->parent().get()) root = parent;
  return dynamic_cast<const MappedBytes*>(root) != nullptr;
}

TableResult<std::shared_ptr<arrow::RecordBatch>> detached_batch(
    std::shared_ptr<arrow::RecordBatch> batch) {
  arrow::ArrayVector columns;
  bool changed = false;
  for (int i = 0; i < batch->num_columns(); ++i) {
    TELVA_ASSIGN_OR_RETURN(auto copy, from_arrow(detached(*batch->column_data(i))));
    if (copy != nullptr) changed = true;
    columns.push_back(copy != nullptr ? arrow::MakeArray(std::move(copy)) : batch->column(i));
  }
  if (!changed) return batch;
  return arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
}

}  // namespace telva_arrow::spool
