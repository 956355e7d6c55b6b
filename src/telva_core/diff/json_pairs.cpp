#include "telva_core/diff/json_pairs.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "telva_base/check.hpp"
#include "telva_core/json/reader.hpp"
#include "telva_core/json/value_bridge.hpp"
#include "telva_core/path.hpp"

namespace telva_core::diff::json_pairs {

namespace {

using path::Path;
using path::PathSegment;

enum class Event : std::uint8_t {
  Null,
  True,
  False,
  U64,
  I64,
  F64,
  String,
  Key,
  ArrayBegin,
  ArrayEnd,
  ObjectBegin,
  ObjectEnd,
};

bool is_begin(Event event) noexcept {
  return event == Event::ArrayBegin || event == Event::ObjectBegin;
}

struct Entry {
  Event event = Event::Null;
  bool in_side = false;    // String, Key: the bytes live in the tape's own buffer
  std::uint32_t size = 0;  // String, Key: length in bytes
  // Numbers: their bits. String, Key: offset of the bytes. A Begin: index of its End. An End: the
  // number of items or members.
  std::uint64_t word = 0;
};
static_assert(sizeof(Entry) == 16, "a tape entry is two words");

// A tape's entries. The tape of a large document runs to hundreds of megabytes: a vector would
// copy all of it into a freshly faulted buffer at each growth, one long stretch that no stop can
// break into, where realloc lets the allocator move a block that large by its pages.
class Entries {
 public:
  Entries() = default;
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  ~Entries() { std::free(data_); }

  void reserve(std::size_t count) {
    if (count > capacity_) grow_to(count);
  }
  void push_back(const Entry& entry) {
    if (size_ == capacity_) [[unlikely]] {
      grow_to(std::max<std::size_t>(capacity_ * 2, 64));
    }
    std::construct_at(data_ + size_, entry);
    ++size_;
  }
  std::size_t size() const noexcept { return size_; }
  Entry& operator[](std::size_t k) noexcept { return data_[k]; }
  const Entry& operator[](std::size_t k) const noexcept { return data_[k]; }

 private:
  static_assert(std::is_trivially_copyable_v<Entry> && std::is_trivially_destructible_v<Entry>,
                "entries are moved by realloc and freed without destruction");

  void grow_to(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(Entry)) throw std::bad_alloc();
    void* grown = std::realloc(static_cast<void*>(data_), count * sizeof(Entry));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<Entry*>(grown);
    capacity_ = count;
  }

  Entry* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One document as its reader events.
struct Tape {
  std::string_view text;
  Entries entries;
  // Strings that held escapes, decoded; every other string is a view into the text.
  std::string side;
  std::size_t deepest = 0;

  std::string_view bytes(const Entry& entry) const noexcept {
    const std::string_view source = entry.in_side ? std::string_view(side) : text;
    return source.substr(entry.word, entry.size);
  }
};

class TapeBuilder {
 public:
  explicit TapeBuilder(Tape& tape) : tape_(tape) {}

  void on_null() { value(Event::Null, 0); }
  void on_bool(bool b) { value(b ? Event::True : Event::False, 0); }
  void on_u64(std::uint64_t v) { value(Event::U64, v); }
  void on_i64(std::int64_t v) { value(Event::I64, static_cast<std::uint64_t>(v)); }
  void on_f64(double v) { value(Event::F64, std::bit_cast<std::uint64_t>(v)); }
  void on_string(std::string_view s) {
    note_level();
    text(Event::String, s);
  }
  void on_key(std::string_view s) { text(Event::Key, s); }
  void on_array_begin() { begin(Event::ArrayBegin); }
  void on_object_begin() { begin(Event::ObjectBegin); }
  void on_array_end(std::size_t count) { end(Event::ArrayEnd, count); }
  void on_object_end(std::size_t count) { end(Event::ObjectEnd, count); }

  // A string too long for an entry; the full path reads such a document.
  bool too_long() const noexcept { return too_long_; }

 private:
  void note_level() noexcept { tape_.deepest = std::max(tape_.deepest, level_); }
  void value(Event event, std::uint64_t word) {
    note_level();
    tape_.entries.push_back(Entry{event, false, 0, word});
  }
  void text(Event event, std::string_view s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
      too_long_ = true;
      s = std::string_view();
    }
    const auto size = static_cast<std::uint32_t>(s.size());
    // The reader hands out views into the text for strings without escapes and into its scratch
    // buffer otherwise; addresses are compared as integers, as the two are unrelated objects.
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    const auto first = reinterpret_cast<std::uintptr_t>(tape_.text.data());
    if (at >= first && at - first <= tape_.text.size() &&
        s.size() <= tape_.text.size() - (at - first)) {
      tape_.entries.push_back(Entry{event, false, size, static_cast<std::uint64_t>(at - first)});
      return;
    }
    tape_.entries.push_back(Entry{event, true, size, tape_.side.size()});
    tape_.side.append(s);
  }
  void begin(Event event) {
    note_level();
    ++level_;
    open_.push_back(tape_.entries.size());
    tape_.entries.push_back(Entry{event, false, 0, 0});
  }
  void end(Event event, std::size_t count) {
    --level_;
    tape_.entries[open_.back()].word = tape_.entries.size();
    open_.pop_back();
    tape_.entries.push_back(Entry{event, false, 0, count});
  }

  Tape& tape_;
  std::vector<std::size_t> open_;
  std::size_t level_ = 0;
  bool too_long_ = false;
};

bool read_tape(std::string_view text, Tape& tape, telva_base::CancellationCheck* check) {
  tape.text = text;
  // About one event per eight bytes of typical documents.
  tape.entries.reserve(text.size() / 8 + 16);
  TapeBuilder builder(tape);
  return json::parse(text, builder, json::kDefaultNestingLimit, check).ok() && !builder.too_long();
}

// One stretch of a kept subtree's events: entries [first, end) of the first text's tape or of
// the second text's recorded events.
struct Segment {
  bool from_b;
  std::size_t first;
  std::size_t end;
};

// A pair to diff: the first text's subtree as a range of its tape, the second's as segments (the
// second text is not kept as a tape: where it agrees with the first, the first's entries stand for
// it, and only the events after a parting are recorded).
struct Kept {
  std::size_t a_first;
  std::size_t a_end;
  std::vector<Segment> b;
  std::size_t depth;
  Path path;
};

// The handler that reads the second text against the first text's tape. While the texts agree,
// each event of the second is compared with the next entry of the tape and nothing is stored. At
// the first event where they part, the innermost container both are in is taken whole: the tape
// skips to that container's end, and the second text's events are recorded until the container
// closes there too.
class SideBySide {
 public:
  SideBySide(const Tape& a, std::string_view b_text) : a_(a) { b_.text = b_text; }

  void on_null() { value(Event::Null, 0); }
  void on_bool(bool v) { value(v ? Event::True : Event::False, 0); }
  void on_u64(std::uint64_t v) { value(Event::U64, v); }
  void on_i64(std::int64_t v) { value(Event::I64, static_cast<std::uint64_t>(v)); }
  void on_f64(double v) { value(Event::F64, std::bit_cast<std::uint64_t>(v)); }
  void on_string(std::string_view s) {
    note_level();
    incoming(Event::String, 0, s);
  }
  void on_key(std::string_view s) { incoming(Event::Key, 0, s); }
  void on_array_begin() { begin(Event::ArrayBegin); }
  void on_object_begin() { begin(Event::ObjectBegin); }
  void on_array_end(std::size_t count) { end(Event::ArrayEnd, count); }
  void on_object_end(std::size_t count) { end(Event::ObjectEnd, count); }

  // After the second text was read without error: the recorded events, the pairs in document
  // order, the deepest level of the second text, and whether a string was too long for the tape.
  const Tape& recorded() const noexcept { return b_; }
  std::vector<Kept>& kept() noexcept { return kept_; }
  std::size_t deepest() const noexcept { return deepest_; }
  bool too_long() const noexcept { return too_long_; }

 private:
  // One container open in both texts.
  struct Frame {
    std::size_t a_first;
    std::size_t pending_mark;  // pairs kept before the container began
    bool object;
    bool names_checked = false;  // object: its member names are known to be distinct
    std::size_t name = 0;        // object: tape index of the current member name
    std::size_t count = 0;       // array: items finished so far
  };

  void note_level() noexcept { deepest_ = std::max(deepest_, level_); }
  void value(Event event, std::uint64_t word) {
    note_level();
    incoming(event, word, std::string_view());
  }
  void begin(Event event) {
    note_level();
    incoming(event, 0, std::string_view());
    ++level_;
  }
  void end(Event event, std::size_t count) {
    --level_;
    incoming(event, count, std::string_view());
  }

  void incoming(Event event, std::uint64_t word, std::string_view s);
  void record(Event event, std::uint64_t word, std::string_view s);
  bool agree(const Entry& x, Event event, std::uint64_t word, std::string_view s) const noexcept;
  bool has_repeated_names(std::size_t first);
  // Takes the container of frame k whole, in place of anything kept inside it, and starts
  // recording the second text there.
  void take_whole(std::size_t k);
  void finish_value() noexcept {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
  }

  const Tape& a_;
  Tape b_;
  std::size_t i_ = 0;  // next entry of the tape to compare
  std::vector<Frame> frames_;
  std::vector<Kept> kept_;
  // Recording: the containers of the second text still open inside the one taken whole, and
  // where its recorded events begin.
  bool recording_ = false;
  std::size_t record_open_ = 0;
  std::size_t record_first_ = 0;
  std::size_t level_ = 0;
  std::size_t deepest_ = 0;
  bool too_long_ = false;
  // Scratch of has_repeated_names: the member names and, for large objects, the hash table of
  // their positions plus one.
  std::vector<std::string_view> names_;
  std::vector<std::size_t> name_slots_;
};

bool SideBySide::agree(const Entry& x, Event event, std::uint64_t word,
                       std::string_view s) const noexcept {
  if (x.event != event) return false;
  switch (event) {
    case Event::U64:
    case Event::I64:
    case Event::F64:
      // Same kind and same bits: 0.0 and -0.0 part here, and the diff then decides.
      return x.word == word;
    case Event::String:
    case Event::Key:
      return x.size == s.size() && a_.bytes(x) == s;
    default:
      return true;
  }
}

void SideBySide::record(Event event, std::uint64_t word, std::string_view s) {
  if (event != Event::String && event != Event::Key) {
    b_.entries.push_back(Entry{event, false, 0, word});
    return;
  }
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
    too_long_ = true;
    s = std::string_view();
  }
  const auto size = static_cast<std::uint32_t>(s.size());
  // As for the first text's tape: views into the text are kept as offsets, decoded strings are
  // copied.
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  const auto first = reinterpret_cast<std::uintptr_t>(b_.text.data());
  if (at >= first && at - first <= b_.text.size() && s.size() <= b_.text.size() - (at - first)) {
    b_.entries.push_back(Entry{event, false, size, static_cast<std::uint64_t>(at - first)});
    return;
  }
  b_.entries.push_back(Entry{event, true, size, b_.side.size()});
  b_.side.append(s);
}

void SideBySide::incoming(Event event, std::uint64_t word, std::string_view s) {
  if (recording_) {
    record(event, word, s);
    if (is_begin(event)) {
      ++record_open_;
    } else if (event == Event::ArrayEnd || event == Event::ObjectEnd) {
      --record_open_;
    }
    if (record_open_ == 0) {
      kept_.back().b.push_back(Segment{true, record_first_, b_.entries.size()});
      recording_ = false;
      finish_value();
    }
    return;
  }
  // Both texts are whole documents that agree up to here, so the tape has not ended either.
  TELVA_CHECK(i_ < a_.entries.size(), "the second text went on past the end of the first");
  const Entry& x = a_.entries[i_];
  if (!agree(x, event, word, s)) {
    if (frames_.empty()) {
      // The roots themselves differ.
      kept_.clear();
      kept_.push_back(Kept{0, a_.entries.size(), {}, 0, Path()});
      i_ = a_.entries.size();
      recording_ = true;
      record_open_ = 0;
    } else {
      take_whole(frames_.size() - 1);
    }
    record_first_ = b_.entries.size();
    // The parting event itself is the first one recorded.
    incoming(event, word, s);
    return;
  }
  switch (event) {
    case Event::ArrayBegin:
    case Event::ObjectBegin:
      frames_.push_back(Frame{i_, kept_.size(), event == Event::ObjectBegin});
      break;
    case Event::Key:
      frames_.back().name = i_;
      break;
    case Event::ArrayEnd:
    case Event::ObjectEnd:
      frames_.pop_back();
      finish_value();
      break;
    default:
      finish_value();
      break;
  }
  ++i_;
}

bool SideBySide::has_repeated_names(std::size_t first) {
  names_.clear();
  const std::size_t last = a_.entries[first].word;
  std::size_t k = first + 1;
  while (k < last) {
    names_.push_back(a_.bytes(a_.entries[k]));
    ++k;
    k = is_begin(a_.entries[k].event) ? a_.entries[k].word + 1 : k + 1;
  }
  if (names_.size() <= 16) {
    for (std::size_t x = 0; x < names_.size(); ++x) {
      for (std::size_t y = x + 1; y < names_.size(); ++y) {
        if (names_[x] == names_[y]) return true;
      }
    }
    return false;
  }
  // Large objects (a document keyed by ids) are checked through a hash table of name positions,
  // at most half full, instead of sorting their names.
  const std::size_t mask = std::bit_ceil(names_.size() * 2) - 1;
  name_slots_.assign(mask + 1, 0);
  const std::hash<std::string_view> hash;
  for (std::size_t n = 0; n < names_.size(); ++n) {
    std::size_t slot = hash(names_[n]) & mask;
    while (name_slots_[slot] != 0) {
      if (names_[name_slots_[slot] - 1] == names_[n]) return true;
      slot = (slot + 1) & mask;
    }
    name_slots_[slot] = n + 1;
  }
  return false;
}

void SideBySide::take_whole(std::size_t k) {
  // A pair inside an object with a repeated member name may not be in the parsed value at all
  // (the last of the equal names wins), so such an object is taken whole instead. The second
  // text's object has the same names, or it would have parted from the first at that object.
  for (std::size_t g = 0; g < k; ++g) {
    Frame& frame = frames_[g];
    if (!frame.object || frame.names_checked) continue;
    if (has_repeated_names(frame.a_first)) {
      k = g;
      break;
    }
    frame.names_checked = true;
  }
  const Frame whole = frames_[k];
  Path path;
  path.reserve(k);
  for (std::size_t g = 0; g < k; ++g) {
    const Frame& frame = frames_[g];
    path.push_back(frame.object ? PathSegment::dict_key(a_.bytes(a_.entries[frame.name]))
                                : PathSegment::index(static_cast<std::uint64_t>(frame.count)));
  }
  // Up to the parting the second text's container is the first's, except inside the pairs kept
  // in it so far, whose second sides are spliced in.
  Kept out{whole.a_first, a_.entries[whole.a_first].word + 1, {}, k, std::move(path)};
  std::size_t cursor = whole.a_first;
  for (std::size_t p = whole.pending_mark; p < kept_.size(); ++p) {
    Kept& inner = kept_[p];
    if (inner.a_first > cursor) out.b.push_back(Segment{false, cursor, inner.a_first});
    out.b.insert(out.b.end(), inner.b.begin(), inner.b.end());
    cursor = inner.a_end;
  }
  if (i_ > cursor) out.b.push_back(Segment{false, cursor, i_});
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(whole.pending_mark), kept_.end());
  kept_.push_back(std::move(out));
  i_ = a_.entries[whole.a_first].word + 1;
  recording_ = true;
  record_open_ = frames_.size() - k;
  frames_.resize(k);
}

// Feeds entries [first, end) of a tape to the builder; false once `check` says stop.
bool feed(const Tape& tape, std::size_t first, std::size_t end, json::ValueVisitor& visitor,
          telva_base::CancellationCheck* check) {
  for (std::size_t k = first; k < end; ++k) {
    if (check != nullptr && check->step()) return false;
    const Entry& entry = tape.entries[k];
    switch (entry.event) {
      case Event::Null:
        visitor.on_null();
        break;
      case Event::True:
        visitor.on_bool(true);
        break;
      case Event::False:
        visitor.on_bool(false);
        break;
      case Event::U64:
        visitor.on_u64(entry.word);
        break;
      case Event::I64:
        visitor.on_i64(static_cast<std::int64_t>(entry.word));
        break;
      case Event::F64:
        visitor.on_f64(std::bit_cast<double>(entry.word));
        break;
      case Event::String:
        visitor.on_string(tape.bytes(entry));
        break;
      case Event::Key:
        visitor.on_key(tape.bytes(entry));
        break;
      case Event::ArrayBegin:
        visitor.on_array_begin();
        break;
      case Event::ObjectBegin:
        visitor.on_object_begin();
        break;
      case Event::ArrayEnd:
        visitor.on_array_end(static_cast<std::size_t>(entry.word));
        break;
      case Event::ObjectEnd:
        visitor.on_object_end(static_cast<std::size_t>(entry.word));
        break;
    }
  }
  // A large object's sort may have been the one told to stop.
  return check == nullptr || !check->stopped();
}

}  // namespace

std::optional<Scan> scan(std::string_view a, std::string_view b, std::size_t max_depth,
                         telva_base::CancellationCheck* check) {
  Tape tape_a;
  if (!read_tape(a, tape_a, check)) return std::nullopt;
  SideBySide side_by_side(tape_a, b);
  if (!json::parse(b, side_by_side, json::kDefaultNestingLimit, check).ok() ||
      side_by_side.too_long()) {
    return std::nullopt;
  }
  Scan out;
  out.deepest = std::max(tape_a.deepest, side_by_side.deepest());
  // Past max_depth the diff's own guard decides which pair fails first; the full path runs it.
  if (out.deepest > max_depth) return std::nullopt;

  value::Interner interner;
  const Tape& recorded = side_by_side.recorded();
  out.pairs.reserve(side_by_side.kept().size());
  for (Kept& kept : side_by_side.kept()) {
    json::ValueVisitor first(interner, check);
    if (!feed(tape_a, kept.a_first, kept.a_end, first, check)) return std::nullopt;
    json::ValueVisitor second(interner, check);
    for (const Segment& segment : kept.b) {
      if (!feed(segment.from_b ? recorded : tape_a, segment.first, segment.end, second, check)) {
        return std::nullopt;
      }
    }
    out.pairs.push_back(pairs::PairAt{out.paths.add_path(kept.path), kept.depth,
                                      first.take_result(), second.take_result()});
  }
  return out;
}

}  // namespace telva_core::diff::json_pairs
