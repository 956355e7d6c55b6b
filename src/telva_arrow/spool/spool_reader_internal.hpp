// The spool reader's parts that the spool writer shares: the read options, the check of the
// dictionaries a spool file can hold, and the reading of a dictionary batch's header
// (spool_reader.hpp).
#pragma once

#include <arrow/buffer.h>
#include <arrow/ipc/options.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "telva_arrow/spool/spool_reader.hpp"

namespace telva_arrow::spool {

namespace internal {

// The options every spool file is read with.
arrow::ipc::IpcReadOptions read_options();

// The metadata of a Message whose header is the record batch nested in the given dictionary batch
// message (the original bytes follow a small new root table), so that Arrow's public record batch
// reader can decode the dictionary's values. Also returns the dictionary id and delta flag.
struct DictionaryHeader {
  std::int64_t id = 0;
  bool is_delta = false;
  std::shared_ptr<arrow::Buffer> record_batch_metadata;
};
arrow::Result<DictionaryHeader> reroot_dictionary_batch(const arrow::Buffer& metadata);

// "Not implemented" when a dictionary's value type holds another dictionary anywhere: that
// dictionary's batch would need field paths relative to the outer dictionary's values, which the
// public reader functions cannot express. Checked before a spool file is written.
arrow::Status check_dictionaries(const arrow::Schema& schema);

// Whether a message's metadata is a flatbuffer Message with a Schema header.
bool is_schema_message(const std::uint8_t* data, std::int64_t size);

// The body length a message's metadata declares; an error when the metadata is no Message or the
// length is negative.
arrow::Result<std::int64_t> body_length(const arrow::Buffer& metadata);

}  // namespace internal
}  // namespace telva_arrow::spool
