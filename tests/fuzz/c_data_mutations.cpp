// A deterministic mutation driver over the import of Arrow C data interface structs.
//
// Each round exports one of a set of seed batches through the C data interface, breaks its
// structs (lengths, offsets, null counts, buffer and child counts and pointers, release callbacks,
// dictionaries, buffer contents), imports the result as the binding does and, when the import and
// the boundary checks accept it, writes it to a spool file, reads it back and prints every value.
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
// Some rounds hand the batch over as a C stream instead, whose callbacks may be null.
//
// Usage: varnel_c_data_fuzz [rounds] [seed]. The same seed runs the same rounds.
#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/pretty_print.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "telva_arrow/arrow_test_support.hpp"  // tests/cpp
#include "telva_arrow/c_data/batch_validation.hpp"
#include "telva_arrow/c_data/c_array_import.hpp"
#include "telva_arrow/c_data/c_schema_import.hpp"
#include "telva_arrow/c_data/c_stream_import.hpp"
#include "telva_arrow/spool/spool.hpp"

namespace {

using varnel_test::arr;
using varnel_test::dict_arr;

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
  // Run-end encoded values, built from their two children.
  auto ree = arrow::RunEndEncodedArray::Make(4, arr(arrow::int32(), "[1, 4]"),
                                             arr(arrow::utf8(), R"(["r", "s"])"));
  if (ree.ok()) columns.push_back(*ree);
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
    const Node& picked = nodes[random() % nodes.size()];
    ArrowArray* node = picked.array;
    const std::int64_t n_buffers = picked.buffers;
    const std::int64_t n_children = picked.children;
    switch (random() % 11) {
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
    }
  }
}

// A producer's C stream handing out one array, whose callbacks a round may null.
struct OneArrayStream {
  std::shared_ptr<arrow::Schema> schema;
  ArrowArray array;

  static ArrowArrayStream make(std::shared_ptr<arrow::Schema> schema, ArrowArray array) {
    ArrowArrayStream stream{};
    stream.private_data = new OneArrayStream{std::move(schema), array};
    stream.get_schema = [](ArrowArrayStream* self, ArrowSchema* out) -> int {
      const auto* state = static_cast<OneArrayStream*>(self->private_data);
      return arrow::ExportSchema(*state->schema, out).ok() ? 0 : EINVAL;
    };
    stream.get_next = [](ArrowArrayStream* self, ArrowArray* out) -> int {
      auto* state = static_cast<OneArrayStream*>(self->private_data);
      *out = state->array;  // released (the end) once handed out
      state->array.release = nullptr;
      return 0;
    };
    stream.get_last_error = [](ArrowArrayStream*) -> const char* { return "the fuzz stream"; };
    stream.release = [](ArrowArrayStream* self) {
      auto* state = static_cast<OneArrayStream*>(self->private_data);
      if (state->array.release != nullptr) state->array.release(&state->array);
      delete state;
      self->release = nullptr;
    };
    return stream;
  }
};

// The batch of `consumers` read through a C stream as the binding reads one, with one of the
// stream's callbacks possibly null: the reader must refuse a null callback rather than call it.
// Null when anything was refused.
std::shared_ptr<arrow::RecordBatch> read_as_stream(const std::shared_ptr<arrow::Schema>& schema,
                                                   ArrowArray& consumers, std::mt19937_64& random) {
  ArrowArrayStream stream = OneArrayStream::make(schema, consumers);
  consumers.release = nullptr;  // the stream owns it now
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

// What the engine does with an accepted batch: spool it, read it back, show every value.
void exercise(const std::shared_ptr<arrow::RecordBatch>& batch) {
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

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 random(seed);
  const auto batches = seeds();
  // With VARNEL_FUZZ_TRACE set, each round is announced first, so a crash names its round.
  const bool trace = std::getenv("VARNEL_FUZZ_TRACE") != nullptr;
  long accepted = 0;
  long refused = 0;
  long streamed = 0;
  for (long round = 0; round < rounds; ++round) {
    const auto& batch = batches[random() % batches.size()];
    if (trace) std::fprintf(stderr, "round %ld\n", round);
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
    {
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
  std::printf("%ld rounds (%ld through a C stream): %ld accepted, %ld refused\n", rounds, streamed,
              accepted, refused);
  return 0;
}
