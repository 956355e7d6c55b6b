#include "telva_core/diff/json_pairs.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "telva_core/check.hpp"
#include "telva_core/json_reader.hpp"
#include "telva_core/path.hpp"
#include "telva_core/value_json.hpp"

namespace telva_core::diff::json_pairs {

namespace {

using path::Path;
using path::PathSegment;
using value::Value;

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

// One document as its reader events.
struct Tape {
  std::string_view text;
  std::vector<Entry> entries;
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

bool read_tape(std::string_view text, Tape& tape) {
  tape.text = text;
  // About one event per eight bytes of typical documents.
  tape.entries.reserve(text.size() / 8 + 16);
  TapeBuilder builder(tape);
  return json::parse(text, builder).ok() && !builder.too_long();
}

// The value of the subtree whose first entry is `first`, built as the parse builds it.
Value rebuild(const Tape& tape, std::size_t first, value::Interner& interner) {
  value::ValueVisitor visitor(interner);
  const std::size_t last = is_begin(tape.entries[first].event) ? tape.entries[first].word : first;
  for (std::size_t k = first; k <= last; ++k) {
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
  return visitor.take_result();
}

class Comparer {
 public:
  Comparer(const Tape& a, const Tape& b) : a_(a), b_(b) {}

  // Compares the tapes; the subtrees to diff, as the index of their first entry on each tape.
  void run();

  struct Kept {
    std::size_t a_first;
    std::size_t b_first;
    std::size_t depth;
    Path path;
  };
  std::vector<Kept>& kept() noexcept { return kept_; }

 private:
  // One container open on both tapes.
  struct Frame {
    std::size_t a_first;
    std::size_t b_first;
    std::size_t pending_mark;  // pairs kept before the container began
    bool object;
    bool names_checked = false;  // object: its member names are known to be distinct
    std::size_t name = 0;        // object: a-tape index of the current member name
    std::size_t count = 0;       // array: items finished so far
  };

  bool agree(const Entry& x, const Entry& y) const noexcept;
  bool has_repeated_names(std::size_t first) const;
  // Takes the container of frame k whole, in place of anything kept inside it.
  void take_whole(std::size_t k);
  void finish_value() noexcept {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
  }

  const Tape& a_;
  const Tape& b_;
  std::size_t i_ = 0;
  std::size_t j_ = 0;
  std::vector<Frame> frames_;
  std::vector<Kept> kept_;
};

bool Comparer::agree(const Entry& x, const Entry& y) const noexcept {
  if (x.event != y.event) return false;
  switch (x.event) {
    case Event::U64:
    case Event::I64:
    case Event::F64:
      // Same kind and same bits: 0.0 and -0.0 part here, and the diff then decides.
      return x.word == y.word;
    case Event::String:
    case Event::Key:
      return x.size == y.size && a_.bytes(x) == b_.bytes(y);
    default:
      return true;
  }
}

bool Comparer::has_repeated_names(std::size_t first) const {
  std::vector<std::string_view> names;
  const std::size_t last = a_.entries[first].word;
  std::size_t k = first + 1;
  while (k < last) {
    names.push_back(a_.bytes(a_.entries[k]));
    ++k;
    k = is_begin(a_.entries[k].event) ? a_.entries[k].word + 1 : k + 1;
  }
  if (names.size() <= 16) {
    for (std::size_t x = 0; x < names.size(); ++x) {
      for (std::size_t y = x + 1; y < names.size(); ++y) {
        if (names[x] == names[y]) return true;
      }
    }
    return false;
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

void Comparer::take_whole(std::size_t k) {
  // A pair inside an object with a repeated member name may not be in the parsed value at all
  // (the last of the equal names wins), so such an object is taken whole instead.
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
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(whole.pending_mark), kept_.end());
  kept_.push_back(Kept{whole.a_first, whole.b_first, k, std::move(path)});
  i_ = a_.entries[whole.a_first].word + 1;
  j_ = b_.entries[whole.b_first].word + 1;
  frames_.resize(k);
  finish_value();
}

void Comparer::run() {
  const std::size_t n = a_.entries.size();
  while (i_ < n) {
    // Both tapes are whole documents that agree up to here, so b is inside the same container.
    TELVA_DCHECK(j_ < b_.entries.size(), "the second tape ended before the first");
    const Entry& x = a_.entries[i_];
    const Entry& y = b_.entries[j_];
    if (!agree(x, y)) {
      if (frames_.empty()) {
        // The roots themselves differ.
        kept_.clear();
        kept_.push_back(Kept{0, 0, 0, Path()});
        return;
      }
      take_whole(frames_.size() - 1);
      continue;
    }
    switch (x.event) {
      case Event::ArrayBegin:
      case Event::ObjectBegin:
        frames_.push_back(Frame{i_, j_, kept_.size(), x.event == Event::ObjectBegin});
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
    ++j_;
  }
}

}  // namespace

std::optional<Scan> scan(std::string_view a, std::string_view b, std::size_t max_depth) {
  Tape tape_a;
  if (!read_tape(a, tape_a)) return std::nullopt;
  Tape tape_b;
  if (!read_tape(b, tape_b)) return std::nullopt;
  Scan out;
  out.deepest = std::max(tape_a.deepest, tape_b.deepest);
  // Past max_depth the diff's own guard decides which pair fails first; the full path runs it.
  if (out.deepest > max_depth) return std::nullopt;

  Comparer comparer(tape_a, tape_b);
  comparer.run();
  value::Interner interner;
  out.pairs.reserve(comparer.kept().size());
  for (Comparer::Kept& kept : comparer.kept()) {
    out.pairs.push_back(pairs::PairAt{std::move(kept.path), kept.depth,
                                      rebuild(tape_a, kept.a_first, interner),
                                      rebuild(tape_b, kept.b_first, interner)});
  }
  return out;
}

}  // namespace telva_core::diff::json_pairs
