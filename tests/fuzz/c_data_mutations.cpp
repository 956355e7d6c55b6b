// A deterministic mutation driver over the import of Arrow C data interface structs.
//
// Each round exports one of a set of seed batches through the C data interface, breaks its
// structs (lengths, offsets, null counts, buffer and child counts and pointers, release callbacks,
// dictionaries, buffer contents), imports the result as the binding does and, when the import and
// the boundary checks accept it, measures it as the memory budget does, writes it to a spool file,
// reads it back and prints every value.
// Nothing may crash, and under AddressSanitizer nothing may read outside memory it owns. Every
// imported batch is also cut into slices, which the parallel slice check must judge as a check of
// each slice in full does.
//
// The C data interface carries no buffer sizes, so a producer whose lengths say its buffers are
// longer than they are cannot be caught. To keep every mutation honest, each seed buffer lives in
// an allocation of kSlack bytes, and lengths, offsets and buffer contents are only ever changed to
// values whose buffers still fit in it, or to values the checks must refuse before reading (such
// as negative ones or ones whose byte sizes overflow). Counts of buffers and children are lowered,
// or raised past what the format allows (a child count other than the type's, a view type's
// buffer count past what its 32-bit buffer index reaches): their arrays are the producer's exact
// size, so a raised count must be refused before anything reads at it.
//
// Some rounds hand the batch over as a C stream instead, whose callbacks may be null. Some give a
// Null array the one buffer polars and older Arrow C++ exporters give it, or move a buffer off its
// alignment.
//
// Half the rounds go the whole way a `diff_tables` call goes, in an embedded interpreter: the
// structs in capsules, offered by a Python object through `__arrow_c_array__` or
// `__arrow_c_stream__` (whose stream may begin with an empty batch), read by the binding's
// `spool_input` (the release guard, the import, the intake with its checks, its memory budget kept
// large or spent, on one thread or three), diffed by `diff_inputs` against the unbroken seed less
// its first row, and every member checked as an input is, exported as a stream and imported again,
// and written as JSON. Arrow's own library is not instrumented: a read of its code outside an
// array's window shows only when it crashes.
//
// Usage: varnel_c_data_fuzz [rounds] [seed]. The same seed runs the same rounds. With
// VARNEL_FUZZ_TRACE set, each round and its mutations are announced first, so that a crash names
// them; with VARNEL_FUZZ_KEEP_GOING set, a member that is not sound is reported and the run goes
// on.
#include <Python.h>
#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/extension_type.h>
#include <arrow/pretty_print.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"  // tests/cpp
#include "telva_arrow/c_data/batch_check.hpp"
#include "telva_arrow/c_data/batch_validation.hpp"
#include "telva_arrow/c_data/c_array_import.hpp"
#include "telva_arrow/c_data/c_schema_import.hpp"
#include "telva_arrow/c_data/c_stream_export.hpp"
#include "telva_arrow/c_data/c_stream_import.hpp"
#include "telva_arrow/intake/referenced_bytes.hpp"
#include "telva_arrow/spool/spool.hpp"
#include "telva_arrow/telva_arrow.hpp"
#include "varnel/table_diff/spool_input.hpp"

namespace {

using varnel_test::arr;
using varnel_test::dict_arr;

// A registered extension type over any storage: unions, dictionaries.
constexpr const char* kTagged = "varnel_fuzz.tagged";

std::shared_ptr<arrow::Array> tagged(const std::shared_ptr<arrow::Array>& storage) {
  return varnel_test::wrap_in_extension(kTagged, storage);
}

std::shared_ptr<arrow::Buffer> bytes_of(const std::string& bytes) {
  return arrow::Buffer::FromString(bytes);
}

template <typename T>
std::shared_ptr<arrow::Buffer> values_of(std::initializer_list<T> values) {
  std::string bytes(values.size() * sizeof(T), '\0');
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes_of(bytes);
}

// A union of four rows at offset 2 whose type ids before the offset are no type code, as
// uninitialised memory may hold: nothing may read outside the array's window.
std::shared_ptr<arrow::Array> union_past_its_window(bool dense) {
  using arrow::field;
  const arrow::FieldVector fields = {field("i", arrow::int32()), field("s", arrow::utf8())};
  auto ids = values_of<std::int8_t>({0x7f, 0x7f, 0, 1, 0, 1});
  if (dense) {
    auto offsets = values_of<std::int32_t>({7, 7, 0, 0, 1, 1});
    return arrow::MakeArray(arrow::ArrayData::Make(
        arrow::dense_union(fields, {0, 1}), 4, {nullptr, ids, offsets},
        {arr(arrow::int32(), "[1, 3]")->data(), arr(arrow::utf8(), R"(["a", "b"])")->data()}, 0,
        2));
  }
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::sparse_union(fields, {0, 1}), 4, {nullptr, ids},
                             {arr(arrow::int32(), "[9, 9, 1, null, 3, null]")->data(),
                              arr(arrow::utf8(), R"(["x", "x", null, "a", null, "b"])")->data()},
                             0, 2));
}

// A 16-byte view: inline up to 12 bytes, else naming data buffer `index`.
std::string view_of(const std::string& value, std::int32_t index) {
  std::string out(16, '\0');
  const auto size = static_cast<std::int32_t>(value.size());
  std::memcpy(out.data(), &size, 4);
  if (value.size() <= 12) {
    std::memcpy(out.data() + 4, value.data(), value.size());
  } else {
    const std::int32_t offset = 0;
    std::memcpy(out.data() + 4, value.data(), 4);
    std::memcpy(out.data() + 8, &index, 4);
    std::memcpy(out.data() + 12, &offset, 4);
  }
  return out;
}

// Four lists of binary views whose values hold one more view, which no list reaches and which
// names a data buffer the array lacks (pyarrow's full validation refuses it; the checks read only
// what the rows reach, and so must everything after them).
std::shared_ptr<arrow::Array> views_no_list_reaches() {
  const std::string long_value(20, 'x');
  auto views =
      bytes_of(view_of("a", 0) + view_of(long_value, 0) + view_of("c", 0) + view_of(long_value, 5));
  auto values = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::binary_view(), 4, {nullptr, views, bytes_of(long_value)}, 0));
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::large_list(arrow::binary_view()), 4,
      {nullptr, values_of<std::int64_t>({0, 1, 2, 3, 3})}, {values->data()}, 0));
}

std::shared_ptr<arrow::Array> floats_with_nan_and_null() {
  arrow::DoubleBuilder builder;
  (void)builder.Append(std::nan(""));
  (void)builder.AppendNull();
  (void)builder.Append(1.5);
  std::shared_ptr<arrow::Array> values;
  if (!builder.Finish(&values).ok()) std::abort();
  auto dictionary =
      arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int16(), arrow::float64()),
                                         arr(arrow::int16(), "[0, 1, 2, 1]"), values);
  if (!dictionary.ok()) std::abort();
  return *dictionary;
}

constexpr std::int64_t kSlack = 1 << 16;

// Every buffer below `data`, copied into an allocation of kSlack bytes (zeros past its size).
arrow::Status pad(arrow::ArrayData& data) {
  for (auto& buffer : data.buffers) {
    if (buffer == nullptr) continue;
    if (buffer->size() > kSlack / 2) return arrow::Status::Invalid("seed buffer too large");
    ARROW_ASSIGN_OR_RAISE(auto copy, arrow::AllocateResizableBuffer(kSlack));
    std::memset(copy->mutable_data(), 0, kSlack);
    std::memcpy(copy->mutable_data(), buffer->data(), static_cast<std::size_t>(buffer->size()));
    ARROW_RETURN_NOT_OK(copy->Resize(buffer->size(), /*shrink_to_fit=*/false));
    buffer = std::move(copy);
  }
  for (auto& child : data.child_data) ARROW_RETURN_NOT_OK(pad(*child));
  if (data.dictionary != nullptr) ARROW_RETURN_NOT_OK(pad(*data.dictionary));
  return arrow::Status::OK();
}

std::vector<std::shared_ptr<arrow::RecordBatch>> seeds() {
  using arrow::field;
  std::vector<std::shared_ptr<arrow::Array>> columns = {
      arr(arrow::int64(), "[1, null, 3, 4]"),
      arr(arrow::utf8(), R"(["a", null, "ccc", "dddd"])"),
      arr(arrow::large_binary(), R"(["a", "", null, "zz"])"),
      arr(arrow::utf8_view(), R"(["short", null, "a string longer than twelve", "x"])"),
      arr(arrow::list(arrow::int32()), "[[1, 2], null, [], [3]]"),
      arr(arrow::large_list(arrow::utf8()), R"([["a"], [], null, ["b", "c"]])"),
      arr(arrow::fixed_size_list(arrow::int16(), 2), "[[1, 2], null, [3, 4], [5, 6]]"),
      arr(arrow::list_view(arrow::int8()), "[[1], [2, 3], null, []]"),
      arr(arrow::map(arrow::utf8(), arrow::int64()),
          R"([[["k", 1]], [], null, [["a", 2], ["b", 3]]])"),
      arr(arrow::struct_({field("a", arrow::int32()), field("b", arrow::utf8())}),
          R"([{"a": 1, "b": "x"}, null, {"a": 3, "b": null}, {"a": 4, "b": "y"}])"),
      arr(arrow::sparse_union({field("i", arrow::int32()), field("s", arrow::utf8())}, {0, 1}),
          R"([[0, 1], [1, "a"], [0, null], [1, "b"]])"),
      arr(arrow::dense_union({field("i", arrow::int32()), field("s", arrow::utf8())}, {0, 1}),
          R"([[0, 1], [1, "a"], [0, 5], [1, "b"]])"),
      dict_arr(arrow::dictionary(arrow::int8(), arrow::utf8()), "[0, 1, null, 0]", R"(["p", "q"])"),
      arr(arrow::date64(), "[0, 1, 86400000, null]"),
      arr(arrow::time32(arrow::TimeUnit::SECOND), "[0, 86400, -1, null]"),
      arr(arrow::decimal128(3, 1), R"(["1.5", null, "-2.0", "0.1"])"),
      arr(arrow::boolean(), "[true, false, null, true]"),
      arr(arrow::fixed_size_binary(3), R"(["abc", null, "def", "ghi"])"),
  };
  // Run-end encoded values, built from their two children, alone and nested.
  auto ree = arrow::RunEndEncodedArray::Make(4, arr(arrow::int32(), "[1, 4]"),
                                             arr(arrow::utf8(), R"(["r", "s"])"));
  if (!ree.ok()) std::abort();
  columns.push_back(*ree);
  auto ree_struct = arrow::StructArray::Make({*ree}, {field("r", (*ree)->type())});
  auto ree_list = arrow::ListArray::FromArrays(*arr(arrow::int32(), "[0, 1, 3, 3, 4]"), **ree);
  if (!ree_struct.ok() || !ree_list.ok()) std::abort();
  columns.push_back(*ree_struct);
  columns.push_back(*ree_list);
  // Unions holding run-end encoded values, whose selected rows are joined from slices.
  auto ree_dense = arrow::DenseUnionArray::Make(
      *arr(arrow::int8(), "[1, 0, 1, 1]"), *arr(arrow::int32(), "[0, 0, 1, 3]"),
      {arr(arrow::int32(), "[7]"), *ree}, {"i", "r"}, {0, 1});
  auto ree_sparse = arrow::SparseUnionArray::Make(*arr(arrow::int8(), "[1, 0, 0, 1]"),
                                                  {arr(arrow::int32(), "[1, 2, null, 4]"), *ree},
                                                  {"i", "r"}, {0, 1});
  if (!ree_dense.ok() || !ree_sparse.ok()) std::abort();
  columns.push_back(*ree_dense);
  columns.push_back(*ree_sparse);
  // Extension types over unions and over a dictionary.
  const auto sparse =
      arr(arrow::sparse_union({field("i", arrow::int32()), field("s", arrow::utf8())}, {0, 1}),
          R"([[0, 1], [1, "a"], [0, null], [1, "b"]])");
  const auto dense =
      arr(arrow::dense_union({field("i", arrow::int32()), field("s", arrow::utf8())}, {0, 1}),
          R"([[0, 1], [1, "a"], [0, 5], [1, "b"]])");
  columns.push_back(tagged(sparse));
  columns.push_back(tagged(dense));
  columns.push_back(tagged(dict_arr(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                    "[1, 0, null, 1]", R"(["p", "qq"])")));
  // Dictionaries holding null entries.
  columns.push_back(dict_arr(arrow::dictionary(arrow::int8(), arrow::utf8()), "[0, 1, 2, null]",
                             R"(["p", null, "q"])"));
  columns.push_back(floats_with_nan_and_null());
  // Layouts polars hands over: a Null column, views, large strings and lists, dictionaries of
  // views, zoned timestamps.
  columns.push_back(arr(arrow::null(), "[null, null, null, null]"));
  columns.push_back(arr(arrow::large_utf8(), R"(["a", null, "", "a large string value"])"));
  columns.push_back(
      arr(arrow::binary_view(), R"(["b", null, "a binary view longer than twelve", ""])"));
  columns.push_back(arr(arrow::large_list(arrow::utf8_view()),
                        R"([["a", null], [], null, ["a view that is long"]])"));
  columns.push_back(dict_arr(arrow::dictionary(arrow::uint32(), arrow::utf8_view()),
                             "[0, 1, null, 0]", R"(["x", "a view longer than twelve"])"));
  columns.push_back(arr(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "[0, null, 5, -7]"));
  columns.push_back(
      arr(arrow::fixed_size_list(arrow::int32(), 2), "[[1, 2], null, [3, 4], [5, null]]"));
  // Unions whose type ids before their window are no type code; views no list reaches.
  columns.push_back(union_past_its_window(false));
  columns.push_back(union_past_its_window(true));
  columns.push_back(views_no_list_reaches());
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  // One column per batch next to a key, and all of them together.
  for (const auto& column : columns) out.push_back(varnel_test::batch_of({columns[0], column}));
  out.push_back(varnel_test::batch_of(columns));
  for (auto& batch : out) {
    std::vector<std::shared_ptr<arrow::Array>> padded;
    for (const auto& column : batch->columns()) {
      auto data = column->data()->Copy();
      if (!pad(*data).ok()) std::abort();
      padded.push_back(arrow::MakeArray(data));
    }
    batch = arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), padded);
  }
  return out;
}

// Changed bytes of the producer's structs and buffers, put back before the producer's release.
class Changes {
 public:
  template <typename T>
  void set(T* where, T value) {
    saved_.push_back({where, std::string(reinterpret_cast<const char*>(where), sizeof(T))});
    std::memcpy(where, &value, sizeof(T));
  }
  // Memory of `bytes` bytes, zeroed, that lives as long as the changes.
  std::uint8_t* storage(std::size_t bytes) {
    return storage_.emplace_back(std::make_unique<std::uint8_t[]>(bytes)).get();
  }
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      std::memcpy(it->where, it->bytes.data(), it->bytes.size());
    }
    saved_.clear();
  }

 private:
  struct Saved {
    void* where;
    std::string bytes;
  };
  std::vector<Saved> saved_;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
};

// A node of the exported tree and its counts as the producer made them, which are the sizes of
// its buffer and child arrays whatever a mutation changed them to.
struct Node {
  ArrowArray* array;
  std::int64_t buffers;
  std::int64_t children;
};

void nodes_of(ArrowArray* node, std::vector<Node>& out) {
  out.push_back({node, node->n_buffers, node->n_children});
  for (std::int64_t i = 0; i < node->n_children; ++i) nodes_of(node->children[i], out);
  if (node->dictionary != nullptr) nodes_of(node->dictionary, out);
}

std::int64_t pick(std::mt19937_64& random, std::int64_t current) {
  static constexpr std::int64_t kValues[] = {-1,
                                             -2,
                                             0,
                                             1,
                                             2,
                                             3,
                                             5,
                                             7,
                                             100,
                                             999,
                                             1000,
                                             INT64_MIN,
                                             INT64_MAX,
                                             INT64_MAX / 8,
                                             (INT64_C(1) << 60),
                                             -(INT64_C(1) << 40)};
  const std::uint64_t choice = random() % 20;
  if (choice < std::size(kValues)) return kValues[choice];
  // Near the current value, wrapping rather than overflowing at the ends of the range.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + random() % 7 - 3);
}

// Buffer and child counts no node of any type may have: past what a view's 32-bit buffer index
// reaches, and far past any array's size.
constexpr std::int64_t kCountsPastTheFormat[] = {(INT64_C(1) << 31) + 4, INT64_C(1) << 40,
                                                 INT64_C(1) << 62, INT64_MAX};

// One to three mutations of the exported tree below the root.
void mutate(ArrowArray& root, std::mt19937_64& random, Changes& changes) {
  std::vector<Node> nodes;
  nodes_of(&root, nodes);
  const int count = 1 + static_cast<int>(random() % 3);
  for (int m = 0; m < count; ++m) {
    const std::size_t at = random() % nodes.size();
    const Node& picked = nodes[at];
    ArrowArray* node = picked.array;
    const std::int64_t n_buffers = picked.buffers;
    const std::int64_t n_children = picked.children;
    const std::uint64_t kind = random() % 12;
    if (std::getenv("VARNEL_FUZZ_TRACE") != nullptr) {
      std::fprintf(stderr, "  mutation %llu of node %zu\n", static_cast<unsigned long long>(kind),
                   at);
    }
    switch (kind) {
      case 0: {
        const std::int64_t value = pick(random, node->length);
        // A larger length than the slack allows would be a lie about the buffers.
        if (value > 1000 && value < INT64_MAX / 16) break;
        changes.set(&node->length, value);
        break;
      }
      case 1: {
        const std::int64_t value = pick(random, node->offset);
        if (value > 1000 && value < INT64_MAX / 16) break;
        changes.set(&node->offset, value);
        break;
      }
      case 2:
        changes.set(&node->null_count, pick(random, node->null_count));
        break;
      case 3:
        if (random() % 3 == 0) {
          changes.set(&node->n_buffers,
                      kCountsPastTheFormat[random() % std::size(kCountsPastTheFormat)]);
        } else if (n_buffers > 0) {
          changes.set(&node->n_buffers, static_cast<std::int64_t>(random() % n_buffers));
        }
        break;
      case 4:
        if (random() % 3 == 0) {
          changes.set(&node->n_children, n_children + 1 + static_cast<std::int64_t>(random() % 3));
        } else if (random() % 3 == 0) {
          changes.set(&node->n_children,
                      kCountsPastTheFormat[random() % std::size(kCountsPastTheFormat)]);
        } else if (n_children > 0) {
          changes.set(&node->n_children, static_cast<std::int64_t>(random() % n_children));
        }
        break;
      case 5:
        if (n_buffers > 0) {
          changes.set(&node->buffers[random() % n_buffers], static_cast<const void*>(nullptr));
        }
        break;
      case 6:
        if (n_children > 0) {
          changes.set(&node->children[random() % n_children], static_cast<ArrowArray*>(nullptr));
        }
        break;
      case 7:
        if (node != &root) changes.set(&node->release, static_cast<void (*)(ArrowArray*)>(nullptr));
        break;
      case 8:
        if (node->dictionary != nullptr)
          changes.set(&node->dictionary, static_cast<ArrowArray*>(nullptr));
        break;
      case 9:
      case 10: {
        // Eight bytes among the first 64 of the validity bitmap or of the first buffer after it:
        // offsets, type ids, indices, views, values. Those are the seed's padded buffers; a view
        // array's last buffer, the sizes of its data buffers, is the exporter's and is left
        // alone. Only small or negative values are written, so that no offset or size claims
        // bytes past the padding.
        if (n_buffers == 0) break;
        const std::int64_t index =
            static_cast<std::int64_t>(random() % std::min<std::int64_t>(n_buffers, 2));
        auto* bytes = static_cast<std::uint8_t*>(const_cast<void*>(node->buffers[index]));
        if (bytes == nullptr) break;
        auto* word = reinterpret_cast<std::int64_t*>(bytes + 8 * (random() % 8));
        static constexpr std::int64_t kWords[] = {
            -1, 0, 1, 2, 3, 12, 13, 100, 2000, INT32_MIN, -(INT64_C(1) << 40), 0x61616161};
        std::int64_t value = 0;
        std::memcpy(&value, word, sizeof value);
        const std::uint64_t choice = random() % 16;
        value =
            choice < std::size(kWords) ? kWords[choice] : value ^ (INT64_C(1) << (random() % 12));
        if (value > 4000) break;
        changes.set(word, value);
        break;
      }
      case 11: {
        // The validity bitmap or the first buffer after it, padding and all, copied one to seven
        // bytes past an aligned address: the same bytes off their alignment, which the import
        // realigns where it loads them as numbers. A copy rather than a move, since the seed's
        // buffers are shared (with the right input of a diff, and between nested seeds).
        if (n_buffers == 0) break;
        const std::int64_t index =
            static_cast<std::int64_t>(random() % std::min<std::int64_t>(n_buffers, 2));
        const void* bytes = node->buffers[index];
        if (bytes == nullptr) break;
        const std::size_t by = 1 + random() % 7;
        std::uint8_t* copy = changes.storage(kSlack + 8) + by;
        std::memcpy(copy, bytes, kSlack);
        changes.set(&node->buffers[index], static_cast<const void*>(copy));
        break;
      }
    }
  }
}

// Gives every Null array below `array` (described by `schema`) the one null buffer polars and
// older Arrow C++ exporters give it, where Arrow C++ now gives none.
void one_buffer_nulls(ArrowArray* array, const ArrowSchema* schema, Changes& changes) {
  static const void* kNoBuffer[1] = {nullptr};
  if (std::strcmp(schema->format, "n") == 0 && array->n_buffers == 0) {
    changes.set(&array->n_buffers, std::int64_t{1});
    changes.set(&array->buffers, kNoBuffer);
  }
  for (std::int64_t i = 0; i < array->n_children && i < schema->n_children; ++i) {
    one_buffer_nulls(array->children[i], schema->children[i], changes);
  }
  if (array->dictionary != nullptr && schema->dictionary != nullptr) {
    one_buffer_nulls(array->dictionary, schema->dictionary, changes);
  }
}

// A producer's C stream handing out its arrays in order, whose callbacks a round may null.
struct ArraysStream {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<ArrowArray> arrays;
  std::size_t next = 0;

  static ArrowArrayStream make(std::shared_ptr<arrow::Schema> schema,
                               std::vector<ArrowArray> arrays) {
    ArrowArrayStream stream{};
    stream.private_data = new ArraysStream{std::move(schema), std::move(arrays)};
    stream.get_schema = [](ArrowArrayStream* self, ArrowSchema* out) -> int {
      const auto* state = static_cast<ArraysStream*>(self->private_data);
      return arrow::ExportSchema(*state->schema, out).ok() ? 0 : EINVAL;
    };
    stream.get_next = [](ArrowArrayStream* self, ArrowArray* out) -> int {
      auto* state = static_cast<ArraysStream*>(self->private_data);
      if (state->next == state->arrays.size()) {
        out->release = nullptr;  // the end
        return 0;
      }
      ArrowArray& next = state->arrays[state->next++];
      *out = next;
      next.release = nullptr;
      return 0;
    };
    stream.get_last_error = [](ArrowArrayStream*) -> const char* { return "the fuzz stream"; };
    stream.release = [](ArrowArrayStream* self) {
      auto* state = static_cast<ArraysStream*>(self->private_data);
      for (ArrowArray& array : state->arrays) {
        if (array.release != nullptr) array.release(&array);
      }
      delete state;
      self->release = nullptr;
    };
    return stream;
  }
};

// The stream of `consumers` (taken over), with one of its callbacks possibly null.
ArrowArrayStream stream_of(const std::shared_ptr<arrow::Schema>& schema, ArrowArray& consumers,
                           std::vector<ArrowArray> before, std::mt19937_64& random) {
  before.push_back(consumers);
  consumers.release = nullptr;  // the stream owns it now
  ArrowArrayStream stream = ArraysStream::make(schema, std::move(before));
  switch (random() % 6) {
    case 0:
      stream.get_schema = nullptr;
      break;
    case 1:
      stream.get_next = nullptr;
      break;
    case 2:
      stream.get_last_error = nullptr;
      break;
    default:
      break;
  }
  return stream;
}

// The batch of `consumers` read through a C stream as the binding reads one, with one of the
// stream's callbacks possibly null: the reader must refuse a null callback rather than call it.
// Null when anything was refused.
std::shared_ptr<arrow::RecordBatch> read_as_stream(const std::shared_ptr<arrow::Schema>& schema,
                                                   ArrowArray& consumers, std::mt19937_64& random) {
  ArrowArrayStream stream = stream_of(schema, consumers, {}, random);
  auto reader = telva_arrow::c_data::CStreamReader::take(&stream);
  if (!reader.ok()) return nullptr;
  auto raw = (*reader)->raw_schema();
  if (!raw.ok()) return nullptr;
  auto imported_schema = telva_arrow::c_data::import_schema(**raw);
  if (!imported_schema.ok()) return nullptr;
  auto batch = (*reader)->next(*imported_schema);
  if (!batch.ok() || *batch == nullptr) return nullptr;
  auto end = (*reader)->next(*imported_schema);
  if (!end.ok() || *end != nullptr) std::abort();  // one array, then the end
  return *batch;
}

// What the engine does with an accepted batch: measure it for the budget, spool it, read it back,
// show every value.
void exercise(const std::shared_ptr<arrow::RecordBatch>& batch) {
  for (const auto& column : batch->column_data()) {
    (void)telva_arrow::intake::referenced_bytes(*column);
  }
  auto opened = telva_arrow::spool::open(batch->schema());
  if (!opened.ok()) return;
  if (!opened->writer->write(*batch, "write to").ok()) return;
  if (!opened->writer->finish().ok()) return;
  auto reader = telva_arrow::spool::reopen(opened->file);
  if (!reader.ok()) return;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> back;
    if (!(*reader)->ReadNext(&back).ok() || back == nullptr) break;
    std::ostringstream out;
    (void)arrow::PrettyPrint(*back, 0, &out);
  }
  std::ostringstream out;
  (void)arrow::PrettyPrint(*batch, 0, &out);
}

// Slices of an accepted or refused batch, checked with the batch's layout once and each slice's
// rows, must be refused at the slice, and with the message, that checking each slice in full
// (layout and rows, the batch as a whole for the message) meets first. False when they are not.
bool slice_checks_agree(const std::shared_ptr<arrow::RecordBatch>& batch) {
  namespace c_data = telva_arrow::c_data;
  for (const std::int64_t rows : {1, 3}) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> keep;
    std::vector<c_data::ImportedSlice> slices;
    for (std::int64_t at = 0; at < batch->num_rows(); at += rows) {
      keep.push_back(batch->Slice(at, rows));
      slices.push_back({batch.get(), keep.back().get()});
    }
    std::size_t expected = slices.size();
    for (std::size_t i = 0; i < slices.size() && expected == slices.size(); ++i) {
      if (!c_data::validate_batch(*slices[i].slice).ok()) expected = i;
    }
    const std::string message =
        expected == slices.size() ? "" : c_data::validate_slice(slices[expected]).error().text();
    for (const std::uint64_t threads : {1, 3}) {
      auto found = c_data::first_invalid_slice(slices, threads);
      auto status = c_data::validate_slices(slices, threads);
      if (!found.ok() || *found != expected ||
          (status.ok() ? std::string() : status.error().text()) != message) {
        std::fprintf(stderr, "slices of %lld rows on %llu threads: found %lld, expected %zu (%s)\n",
                     static_cast<long long>(rows), static_cast<unsigned long long>(threads),
                     found.ok() ? static_cast<long long>(*found) : -1LL, expected, message.c_str());
        return false;
      }
    }
  }
  return true;
}

// A Python object whose method `method` (`__arrow_c_array__` or `__arrow_c_stream__`) returns
// `value`, which it takes; null with the interpreter's error set.
PyObject* offering(const char* method, PyObject* value) {
  static PyObject* make = [] {
    PyObject* globals = PyDict_New();
    PyObject* made = PyRun_String(
        "lambda method, value: type('Producer', (), {method: lambda self, requested_schema=None: "
        "value})()",
        Py_eval_input, globals, globals);
    Py_DECREF(globals);
    return made;
  }();
  if (make == nullptr || value == nullptr) {
    Py_XDECREF(value);
    return nullptr;
  }
  PyObject* object = PyObject_CallFunction(make, "sO", method, value);
  Py_DECREF(value);
  return object;
}

// The capsules of a batch's exported structs, as `__arrow_c_array__` returns them. The structs
// stay the caller's: the capsules release nothing.
PyObject* array_capsules(ArrowSchema* schema, ArrowArray* array) {
  return Py_BuildValue("(NN)", PyCapsule_New(schema, "arrow_schema", nullptr),
                       PyCapsule_New(array, "arrow_array", nullptr));
}

// A member must be what an input must be: data every check passes, which also reads back through
// the C stream export. False, with what went wrong on stderr, when it is not.
bool member_is_sound(const char* name, const std::shared_ptr<arrow::RecordBatch>& member) {
  if (member == nullptr) return true;
  std::string fault;
  if (auto valid = telva_arrow::c_data::validate_batch(*member); !valid.ok()) {
    fault = valid.error().text();
  } else if (auto structs = member->ToStructArray(); !structs.ok()) {
    fault = structs.status().ToString();
  } else {
    ArrowArrayStream stream{};
    telva_arrow::c_data::export_single_array_stream(
        arrow::field("", arrow::struct_(member->schema()->fields()), false,
                     member->schema()->metadata()),
        *structs, &stream);
    auto reader = arrow::ImportRecordBatchReader(&stream);
    std::shared_ptr<arrow::RecordBatch> back;
    if (!reader.ok()) {
      fault = reader.status().ToString();
    } else if (auto read = (*reader)->ReadNext(&back); !read.ok()) {
      fault = read.ToString();
    } else if (back == nullptr ||
               !back->Equals(*member, true, arrow::EqualOptions::Defaults().nans_equal(true))) {
      fault = "its stream gives another batch";
    } else if (auto again = telva_arrow::c_data::validate_batch(*back); !again.ok()) {
      fault = again.error().text();
    }
  }
  if (fault.empty()) return true;
  std::fprintf(stderr, "member %s is not sound: %s\n", name, fault.c_str());
  return false;
}

// Reads `c_schema` and `consumers` as `diff_tables` reads its left input (through the capsules,
// as one array or as a stream that may begin with an empty batch of `seed`), diffs them against
// `seed` taken in the same way, and checks the result. The structs stay the caller's to release
// if the reading did not take them. False when a member is not sound.
bool diff_through_the_binding(ArrowSchema& c_schema, ArrowArray& consumers,
                              const std::shared_ptr<arrow::RecordBatch>& seed,
                              std::mt19937_64& random, long& diffed) {
  namespace intake = telva_arrow::intake;
  namespace table_diff = varnel::table_diff;
  const std::uint64_t threads = random() % 2 == 0 ? 1 : 3;
  intake::HeldBudget budget(random() % 2 == 0 ? std::uint64_t{1} << 30 : 0);
  const bool as_stream = random() % 2 == 0;

  ArrowArrayStream stream{};
  PyObject* left = nullptr;
  if (as_stream) {
    std::vector<ArrowArray> before;
    if (random() % 3 == 0) {
      ArrowArray empty{};
      if (!arrow::ExportRecordBatch(*seed->Slice(0, 0), &empty).ok()) std::abort();
      before.push_back(empty);
    }
    stream = stream_of(seed->schema(), consumers, std::move(before), random);
    left = offering("__arrow_c_stream__", PyCapsule_New(&stream, "arrow_array_stream", nullptr));
  } else {
    left = offering("__arrow_c_array__", array_capsules(&c_schema, &consumers));
  }
  // The right input is the seed less its first row: some rows are removed, the others compared.
  ArrowSchema right_schema{};
  ArrowArray right_array{};
  if (!arrow::ExportRecordBatch(*seed->Slice(1), &right_array, &right_schema).ok()) std::abort();
  PyObject* right = offering("__arrow_c_array__", array_capsules(&right_schema, &right_array));
  if (left == nullptr || right == nullptr) std::abort();

  bool sound = true;
  {
    std::unique_ptr<intake::SpooledInput> left_input =
        table_diff::spool_input(left, {threads, budget});
    std::unique_ptr<intake::SpooledInput> right_input;
    if (left_input != nullptr) {
      right_input = table_diff::spool_input(right, {threads, budget, left_input.get()});
    }
    if (right_input != nullptr && intake::fit_budget(budget, *left_input, *right_input).ok()) {
      auto options = telva_arrow::plan::TableDiffOptions::make({"c0"}, threads);
      if (!options.ok()) std::abort();
      auto diff = telva_arrow::diff_inputs(*left_input, *right_input, *options);
      if (diff.ok()) {
        ++diffed;
        const auto& members = diff->row_diff;
        sound = member_is_sound("rows_added", members.rows_added) &&
                member_is_sound("rows_removed", members.rows_removed) &&
                member_is_sound("duplicate_keys", members.duplicate_keys) &&
                member_is_sound("cells_changed", members.cells_changed);
        (void)diff->to_json();
        (void)diff->schema_record_batch();
      }
    }
    PyErr_Clear();
    // The binding drops the right input first.
    right_input.reset();
    left_input.reset();
  }
  Py_DECREF(left);
  Py_DECREF(right);
  if (stream.release != nullptr) stream.release(&stream);
  if (right_array.release != nullptr) right_array.release(&right_array);
  right_schema.release(&right_schema);
  return sound;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 random(seed);
  // The main thread keeps the interpreter's lock, as the diff worker does.
  Py_InitializeEx(0);
  if (!arrow::RegisterExtensionType(
           std::make_shared<varnel_test::NamedExtensionType>(kTagged, arrow::null()))
           .ok()) {
    return 2;
  }
  const auto batches = seeds();
  const bool trace = std::getenv("VARNEL_FUZZ_TRACE") != nullptr;
  long accepted = 0;
  long refused = 0;
  long streamed = 0;
  long through_binding = 0;
  long diffed = 0;
  for (long round = 0; round < rounds; ++round) {
    const std::size_t picked = random() % batches.size();
    const auto& batch = batches[picked];
    if (trace) std::fprintf(stderr, "round %ld: seed %zu\n", round, picked);
    ArrowSchema c_schema{};
    ArrowArray c_array{};
    if (!arrow::ExportRecordBatch(*batch, &c_array, &c_schema).ok()) return 2;
    // The producer's release must see its own structs again: the consumer gets a copy of the
    // root, and its release puts every change below the root back before the producer's runs on
    // the untouched original.
    struct Held {
      ArrowArray producers;
      Changes changes;
    };
    auto* held = new Held{c_array, {}};
    if (random() % 4 == 0) one_buffer_nulls(&c_array, &c_schema, held->changes);
    mutate(c_array, random, held->changes);
    ArrowArray consumers = c_array;
    consumers.private_data = held;
    consumers.release = [](ArrowArray* array) {
      auto* held = static_cast<Held*>(array->private_data);
      held->changes.restore();
      held->producers.release(&held->producers);
      delete held;
      array->release = nullptr;
    };
    if (random() % 2 == 0) {
      ++through_binding;
      if (!diff_through_the_binding(c_schema, consumers, batch, random, diffed)) {
        std::fprintf(stderr, "round %ld: a member of the diff is not sound\n", round);
        if (std::getenv("VARNEL_FUZZ_KEEP_GOING") == nullptr) return 5;
      }
    } else {
      auto schema = telva_arrow::c_data::import_schema(c_schema);
      if (!schema.ok()) return 3;
      arrow::Result<std::shared_ptr<arrow::RecordBatch>> imported;
      if (random() % 4 == 0) {
        ++streamed;
        auto streamed_batch = read_as_stream(*schema, consumers, random);
        imported = streamed_batch != nullptr
                       ? arrow::Result<std::shared_ptr<arrow::RecordBatch>>(streamed_batch)
                       : arrow::Status::Invalid("refused");
      } else {
        imported = telva_arrow::c_data::import_record_batch(&consumers, *schema);
      }
      if (imported.ok() && !slice_checks_agree(*imported)) {
        std::fprintf(stderr, "round %ld: the slice checks disagree\n", round);
        return 4;
      }
      if (imported.ok() && telva_arrow::c_data::validate_batch(**imported).ok()) {
        ++accepted;
        exercise(*imported);
      } else {
        ++refused;
      }
    }
    if (consumers.release != nullptr) consumers.release(&consumers);
    c_schema.release(&c_schema);
  }
  std::printf(
      "%ld rounds (%ld through a C stream): %ld accepted, %ld refused; %ld through the binding, "
      "%ld "
      "of them diffed\n",
      rounds, streamed, accepted, refused, through_binding, diffed);
  return 0;
}
