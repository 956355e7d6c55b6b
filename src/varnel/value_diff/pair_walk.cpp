#include "varnel/value_diff/pair_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/diff/pairs.hpp"
#include "telva_core/diff/path_tree.hpp"
#include "telva_core/error.hpp"
#include "telva_core/path.hpp"
#include "varnel/convert/key_text_cache.hpp"
#include "varnel/convert/plain.hpp"
#include "varnel/runtime/py_ref.hpp"
#include "varnel/runtime/releaser.hpp"
#include "varnel/runtime/signal_stop.hpp"
#include "varnel/runtime/worker.hpp"

namespace varnel::value_diff {

namespace {

namespace value = telva_core::value;
using runtime::PyRef;
using runtime::SignalStop;
using telva_core::diff::PathTree;
using telva_core::path::PathSegment;

// The plain kinds the walk settles by itself; Other sends the call to the full path.
enum class Kind : std::uint8_t { Null, Bool, Int, Float, Str, Dict, List, Other };

Kind kind_of(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyUnicode_Type) return Kind::Str;
  if (type == &PyDict_Type) return Kind::Dict;
  if (type == &PyLong_Type) return Kind::Int;
  if (type == &PyFloat_Type) return Kind::Float;
  if (type == &PyList_Type) return Kind::List;
  if (object == Py_None) return Kind::Null;
  if (type == &PyBool_Type) return Kind::Bool;
  return Kind::Other;
}

bool is_container(Kind kind) noexcept {
  return kind == Kind::Dict || kind == Kind::List;
}

// UTF-8 bytes that the str object itself keeps, valid while it lives.
struct Text {
  const char* data = nullptr;
  std::size_t size = 0;

  std::string_view view() const noexcept { return std::string_view(data, size); }
};

// The walk holds the interpreter lock throughout and runs no Python code of its own. It looks for
// Ctrl-C now and then, where the only handler that runs is the interpreter's SIGINT handler, which
// raises: any other is noted, and the walk stops, lets go of everything it read and starts again
// once the handler has run (ReadingPhase). So no code changes the trees while the walk reads
// them, and a dict it looks keys up in keeps the exact str keys it was found to hold. Every
// object kept across steps (the containers it is in, the key of the entry being walked, the keys
// whose text it caches, the pairs it kept) is still held by a reference of its own, and a list's
// length is read at every step, so that whatever runs at a look cannot leave the walk reading
// freed memory.
class Walker {
 public:
  Walker(std::size_t max_depth, telva_base::Cancellation* cancellation,
         convert::KeyTextCache& key_texts)
      : max_depth_(max_depth), check_(cancellation), key_texts_(key_texts) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker();

  // Walks both trees; false when the full path must answer (no Python error is left set) or
  // when a signal handler raised (stopped() then says so).
  bool run(PyObject* t1, PyObject* t2);
  bool stopped() const noexcept { return check_.stopped(); }
  // Shared with the conversion of the pairs kept.
  telva_base::CancellationCheck& check() noexcept { return check_; }

  // A pair that may differ: converted and diffed after the walk.
  struct Pending {
    PyRef t1;
    PyRef t2;
    std::size_t depth;
    PathTree::Node path;
  };
  std::vector<Pending>& pending() noexcept { return pending_; }
  // The deepest level of a node the walk itself met (pairs it kept are measured when converted).
  std::size_t deepest() const noexcept { return deepest_; }
  PathTree take_paths() noexcept { return std::move(paths_); }

 private:
  // A frame's path node is made only when a pair is kept below it.
  static constexpr PathTree::Node kNoNode = PathTree::kRoot - 1;

  struct Frame {
    PyObject* t1;  // owned references, released when the frame is left
    PyObject* t2;
    std::size_t depth;         // level of the two containers
    std::size_t pending_mark;  // pairs kept before this container was entered
    bool is_dict;
    PathTree::Node node = kNoNode;  // the containers' path, once a pair below needs it
    // Dicts: entries are paired in storage order while both sides agree, by lookup after that.
    bool by_lookup = false;
    Py_ssize_t position1 = 0;
    Py_ssize_t position2 = 0;
    PyObject* key = nullptr;  // owned: key of the entry being walked
    // Lists: the next position and the common length.
    Py_ssize_t index = 0;
    Py_ssize_t length = 0;
    bool watched = false;  // its containers are in the sets that catch a cycle
  };

  bool visit(PyObject* x, PyObject* y, std::size_t depth);
  bool visit_dict(PyObject* x, PyObject* y, std::size_t depth);
  bool visit_list(PyObject* x, PyObject* y, std::size_t depth);
  bool step_dict();
  bool step_list();
  // 1 when the diff finds nothing between two scalars, 0 when it may, -1 to give up.
  int ints_equal(PyObject* x, PyObject* y);
  int strs_equal(PyObject* x, PyObject* y);
  int same_stored_scalar(PyObject* x, PyObject* y);
  bool text(PyObject* str, Text& out);
  bool key_text(PyObject* key, Text& out);
  bool all_str_keys(PyObject* dict);
  // False, pushing nothing, when a container of the frame is already on the walk's path on its
  // side: the trees hold a cycle.
  bool push_frame(Frame frame);
  void pop_frame() noexcept;
  // The node of the path of the entry the innermost frame is at (of the roots without frames).
  PathTree::Node current_node();
  void keep(PyObject* x, PyObject* y, std::size_t depth);

  // A container met again below itself is a cycle, which no answer of the walk can hold: the
  // cycle's containers would be kept or walked down to max_depth, and the full path meets the same
  // cycle as nesting past max_depth (or an error before it). So the walk gives up on seeing it.
  // Only the containers of frames from this depth on are watched, which costs shallow trees
  // nothing; a cycle met higher up is caught a few levels further down, where it repeats.
  static constexpr std::size_t kCycleWatchDepth = 32;
  std::unordered_set<PyObject*> path1_;
  std::unordered_set<PyObject*> path2_;

  std::size_t max_depth_;
  telva_base::CancellationCheck check_;
  // Steps a visit stands for beyond its own, counted at the next step.
  std::size_t extra_steps_ = 0;
  std::size_t deepest_ = 0;
  std::vector<Frame> frames_;
  std::vector<Pending> pending_;
  PathTree paths_;
  // Shared with the conversion of the pairs kept, which meets the same keys again. It holds the
  // keys it remembers, so no other str can take their addresses meanwhile.
  convert::KeyTextCache& key_texts_;
};

bool Walker::text(PyObject* str, Text& out) {
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_AsUTF8AndSize(str, &size);
  if (chars == nullptr) {
    // A lone surrogate, which the full conversion notes for the JSON writer.
    PyErr_Clear();
    return false;
  }
  out = Text{chars, static_cast<std::size_t>(size)};
  return true;
}

Walker::~Walker() {
  while (!frames_.empty()) pop_frame();
}

// The bytes are the str's own, good while the dict being walked holds it, even once the cache
// has let it go.
bool Walker::key_text(PyObject* key, Text& out) {
  std::string_view text;
  if (!key_texts_.utf8(key, text)) return false;
  out = Text{text.data(), text.size()};
  return true;
}

int Walker::ints_equal(PyObject* x, PyObject* y) {
  if (x == y) return 1;
  int overflow_x = 0;
  int overflow_y = 0;
  const long long a = PyLong_AsLongLongAndOverflow(x, &overflow_x);
  const long long b = PyLong_AsLongLongAndOverflow(y, &overflow_y);
  if (overflow_x == 0 && overflow_y == 0) return a == b ? 1 : 0;
  // Exact ints compare without running Python code.
  const int equal = PyObject_RichCompareBool(x, y, Py_EQ);
  if (equal < 0) PyErr_Clear();
  return equal;
}

int Walker::strs_equal(PyObject* x, PyObject* y) {
  Text a;
  if (!text(x, a)) return -1;
  if (x == y) return 1;
  Text b;
  if (!text(y, b)) return -1;
  return a.view() == b.view() ? 1 : 0;
}

// The test the list diff makes before aligning two lists of scalars: same kind and same stored
// value, where a NaN never matches (not even itself) and 0.0 does not match -0.0.
int Walker::same_stored_scalar(PyObject* x, PyObject* y) {
  const Kind kind = kind_of(x);
  if (kind != kind_of(y)) return 0;
  switch (kind) {
    case Kind::Null:
      return 1;
    case Kind::Bool:
      return x == y ? 1 : 0;
    case Kind::Int:
      return ints_equal(x, y);
    case Kind::Float: {
      const double a = PyFloat_AsDouble(x);
      const double b = PyFloat_AsDouble(y);
      std::uint64_t bits_a = 0;
      std::uint64_t bits_b = 0;
      std::memcpy(&bits_a, &a, sizeof a);
      std::memcpy(&bits_b, &b, sizeof b);
      return a == a && bits_a == bits_b ? 1 : 0;
    }
    case Kind::Str:
      return strs_equal(x, y);
    default:
      return -1;
  }
}

bool Walker::all_str_keys(PyObject* dict) {
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &position, &key, &item)) {
    if (Py_TYPE(key) != &PyUnicode_Type) return false;
  }
  return true;
}

bool Walker::push_frame(Frame frame) {
  if (frames_.size() >= kCycleWatchDepth) {
    if (path1_.contains(frame.t1) || path2_.contains(frame.t2)) return false;
    path1_.insert(frame.t1);
    path2_.insert(frame.t2);
    frame.watched = true;
  }
  Py_INCREF(frame.t1);
  Py_INCREF(frame.t2);
  if (frames_.empty()) frame.node = PathTree::kRoot;
  frames_.push_back(frame);
  return true;
}

void Walker::pop_frame() noexcept {
  Frame& frame = frames_.back();
  if (frame.watched) {
    path1_.erase(frame.t1);
    path2_.erase(frame.t2);
  }
  Py_DECREF(frame.t1);
  Py_DECREF(frame.t2);
  Py_XDECREF(frame.key);
  frames_.pop_back();
}

PathTree::Node Walker::current_node() {
  if (frames_.empty()) return PathTree::kRoot;
  // Frames get their nodes from the outermost one without a node inwards; each frame gets one
  // once, so the nodes of a walk stay linear in the levels it entered.
  std::size_t first = frames_.size() - 1;
  while (frames_[first].node == kNoNode) --first;
  auto segment = [this](const Frame& frame) {
    if (!frame.is_dict) return PathSegment::index(static_cast<std::uint64_t>(frame.index - 1));
    Text key;
    // Every key on the path was read through the cache when its entry was entered, and the
    // frame holds it.
    key_text(frame.key, key);
    return PathSegment::dict_key(key.view());
  };
  for (std::size_t i = first + 1; i < frames_.size(); ++i) {
    frames_[i].node = paths_.add(frames_[i - 1].node, segment(frames_[i - 1]));
  }
  return paths_.add(frames_.back().node, segment(frames_.back()));
}

void Walker::keep(PyObject* x, PyObject* y, std::size_t depth) {
  pending_.push_back(Pending{PyRef::borrow(x), PyRef::borrow(y), depth, current_node()});
}

bool Walker::visit(PyObject* x, PyObject* y, std::size_t depth) {
  deepest_ = std::max(deepest_, depth);
  const Kind kind = kind_of(x);
  const Kind other = kind_of(y);
  if (kind == Kind::Other || other == Kind::Other) return false;
  int equal = 1;
  if (kind != other) {
    equal = 0;
  } else {
    switch (kind) {
      case Kind::Null:
        break;
      case Kind::Bool:
        equal = x == y ? 1 : 0;
        break;
      case Kind::Int:
        equal = ints_equal(x, y);
        break;
      case Kind::Float:
        // IEEE equality, as the diff compares two floats: a NaN differs even from itself.
        equal = PyFloat_AsDouble(x) == PyFloat_AsDouble(y) ? 1 : 0;
        break;
      case Kind::Str:
        equal = strs_equal(x, y);
        break;
      case Kind::Dict:
        return visit_dict(x, y, depth);
      case Kind::List:
        return visit_list(x, y, depth);
      case Kind::Other:
        return false;
    }
  }
  if (equal < 0) return false;
  if (equal == 0) keep(x, y, depth);
  return true;
}

bool Walker::visit_dict(PyObject* x, PyObject* y, std::size_t depth) {
  const Py_ssize_t n = PyDict_Size(x);
  const Py_ssize_t m = PyDict_Size(y);
  // The full conversion refuses the entries of a dict at max_depth.
  if ((n > 0 || m > 0) && depth >= max_depth_) return false;
  if (n != m) {
    // Different key sets: compared whole, under the key-overlap rule.
    keep(x, y, depth);
    return true;
  }
  if (n > 0) return push_frame(Frame{x, y, depth, pending_.size(), true});
  return true;
}

bool Walker::visit_list(PyObject* x, PyObject* y, std::size_t depth) {
  const Py_ssize_t n = PyList_Size(x);
  const Py_ssize_t m = PyList_Size(y);
  if ((n > 0 || m > 0) && depth >= max_depth_) return false;
  bool containers = false;
  for (PyObject* list : {x, y}) {
    const Py_ssize_t size = list == x ? n : m;
    for (Py_ssize_t i = 0; i < size; ++i) {
      const Kind kind = kind_of(PyList_GetItem(list, i));
      if (kind == Kind::Other) return false;
      containers = containers || is_container(kind);
    }
  }
  extra_steps_ += static_cast<std::size_t>(n + m) / 8;
  if (n != m) {
    keep(x, y, depth);
    return true;
  }
  if (n == 0) return true;
  if (containers) {
    // Lists holding containers are compared position by position.
    Frame frame{x, y, depth, pending_.size(), false};
    frame.length = n;
    return push_frame(frame);
  }
  // Lists of scalars are aligned as a whole once any position differs, where 2 and 2.0 match.
  deepest_ = std::max(deepest_, depth + 1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int same = same_stored_scalar(PyList_GetItem(x, i), PyList_GetItem(y, i));
    if (same < 0) return false;
    if (same == 0) {
      keep(x, y, depth);
      return true;
    }
  }
  return true;
}

bool Walker::step_dict() {
  Frame& frame = frames_.back();
  PyObject* key = nullptr;
  PyObject* item1 = nullptr;
  if (!PyDict_Next(frame.t1, &frame.position1, &key, &item1)) {
    pop_frame();
    return true;
  }
  Text text1;
  if (Py_TYPE(key) != &PyUnicode_Type || !key_text(key, text1)) return false;
  PyObject* item2 = nullptr;
  if (!frame.by_lookup) {
    PyObject* key2 = nullptr;
    if (!PyDict_Next(frame.t2, &frame.position2, &key2, &item2)) return false;
    if (key2 != key) {
      Text text2;
      if (Py_TYPE(key2) != &PyUnicode_Type || !key_text(key2, text2)) return false;
      if (text1.view() != text2.view()) {
        // The two dicts store their keys in different orders. Looking keys up runs no Python
        // code only while every key of the other dict is an exact str.
        if (!all_str_keys(frame.t2)) return false;
        frame.by_lookup = true;
      }
    }
  }
  if (frame.by_lookup) {
    item2 = PyDict_GetItemWithError(frame.t2, key);
    if (item2 == nullptr) {
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      // Different key sets: the pairs kept below give way to the two dicts, compared whole.
      PyRef x = PyRef::borrow(frame.t1);
      PyRef y = PyRef::borrow(frame.t2);
      const std::size_t depth = frame.depth;
      const PathTree::Node node = frame.node;
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(frame.pending_mark),
                     pending_.end());
      pop_frame();
      pending_.push_back(
          Pending{std::move(x), std::move(y), depth, node == kNoNode ? current_node() : node});
      return true;
    }
  }
  Py_INCREF(key);
  Py_XDECREF(std::exchange(frame.key, key));
  const std::size_t depth = frame.depth + 1;
  return visit(item1, item2, depth);
}

bool Walker::step_list() {
  Frame& frame = frames_.back();
  if (frame.index == frame.length) {
    pop_frame();
    return true;
  }
  // A signal handler may have shortened a list since the last step.
  if (PyList_Size(frame.t1) != frame.length || PyList_Size(frame.t2) != frame.length) {
    return false;
  }
  const Py_ssize_t i = frame.index++;
  const std::size_t depth = frame.depth + 1;
  return visit(PyList_GetItem(frame.t1, i), PyList_GetItem(frame.t2, i), depth);
}

bool Walker::run(PyObject* t1, PyObject* t2) {
  if (!visit(t1, t2, 0)) return false;
  while (!frames_.empty()) {
    const auto weight = static_cast<std::int32_t>(
        std::min<std::size_t>(extra_steps_, telva_base::CancellationCheck::kInterval) + 1);
    extra_steps_ = 0;
    if (check_.step(weight)) return false;
    if (!(frames_.back().is_dict ? step_dict() : step_list())) return false;
  }
  return true;
}

}  // namespace

namespace {

// What one reading of both trees gave: the pairs that may differ, converted, with their paths.
struct Walked {
  enum class Kind : std::uint8_t {
    kPairs,
    // The walk declined: the full path answers.
    kFullPath,
    // Stopped, everything read let go of: a signal handler raised (its exception is set), or
    // handlers the phase noted are due.
    kRaised,
    kHandlersDue,
  };
  Kind kind = Kind::kFullPath;
  PathTree paths;
  std::vector<telva_core::diff::pairs::PairAt> pairs;
  // The deepest level of both inputs: deep inputs are diffed on the worker, as on the full path.
  std::size_t deepest = 0;
};

Walked walk(PyObject* t1, PyObject* t2, const telva_core::diff::options::DiffOptions& options,
            runtime::ReadingPhase& reading) {
  Walked walked;
  value::Interner interner;
  convert::KeyTextCache key_texts(interner);
  SignalStop stop(reading);
  Walker walker(options.max_depth, stop.on_calling_thread(), key_texts);
  // A stop ends the reading; a pair the conversion declines sends the call to the full path.
  const auto not_read = [&] {
    if (walker.stopped()) {
      walked.kind = stop.raised() ? Walked::Kind::kRaised : Walked::Kind::kHandlersDue;
      if (stop.raised()) stop.restore();
      // The user may be waiting: what was converted is freed away from this thread.
      runtime::release_later(std::move(walked.pairs));
    }
    walked.pairs.clear();
    return std::move(walked);
  };
  if (!walker.run(t1, t2)) return not_read();

  walked.pairs.reserve(walker.pending().size());
  walked.deepest = walker.deepest();
  for (Walker::Pending& pending : walker.pending()) {
    // Each pending pair holds its own references, so looking between two of them is safe.
    if (walker.check().step()) return not_read();
    std::optional<convert::Plain> a = convert::to_plain_value(
        pending.t1.get(), pending.depth, options.max_depth, key_texts, walker.check());
    if (!a) return not_read();
    std::optional<convert::Plain> b = convert::to_plain_value(
        pending.t2.get(), pending.depth, options.max_depth, key_texts, walker.check());
    if (!b) return not_read();
    walked.deepest =
        std::max({walked.deepest, pending.depth + a->height, pending.depth + b->height});
    walked.pairs.push_back(telva_core::diff::pairs::PairAt{
        pending.path, pending.depth, std::move(a->value), std::move(b->value)});
  }
  walked.paths = walker.take_paths();
  walked.kind = Walked::Kind::kPairs;
  return walked;
}

}  // namespace

FastOutcome diff_by_pair_walk(PyObject* t1, PyObject* t2,
                              const telva_core::diff::options::DiffOptions& options,
                              runtime::ReadingPhase& reading) {
  FastOutcome outcome;
  Walked walked;
  for (;;) {
    walked = walk(t1, t2, options, reading);
    if (walked.kind != Walked::Kind::kHandlersDue) break;
    // The walk let go of what it read: the handlers it stopped for run, and it starts again.
    if (!reading.run_due()) {
      outcome.kind = FastOutcome::Kind::Failed;
      return outcome;
    }
  }
  if (walked.kind == Walked::Kind::kRaised) {
    outcome.kind = FastOutcome::Kind::Failed;
    return outcome;
  }
  if (walked.kind == Walked::Kind::kFullPath) return outcome;
  if (!reading.end()) {
    runtime::release_later(std::move(walked.pairs));
    outcome.kind = FastOutcome::Kind::Failed;
    return outcome;
  }

  outcome = diff_pairs_to_value(walked.paths, walked.pairs, options, is_deep(walked.deepest));
  // An engine error sends the call to the full path, which reads the inputs anew, with the
  // program's handlers noted again.
  if (outcome.kind == FastOutcome::Kind::FullPath && !reading.begin()) {
    outcome.kind = FastOutcome::Kind::Failed;
  }
  if (outcome.kind == FastOutcome::Kind::Failed) {
    runtime::release_later(std::move(walked.pairs));
  } else if (outcome.kind == FastOutcome::Kind::Answered &&
             !runtime::release_waiting(std::move(walked.pairs))) {
    // The converted pairs are freed as the call ends, hearing Ctrl-C still.
    runtime::release_later(std::move(outcome.output.value));
    outcome.kind = FastOutcome::Kind::Failed;
  }
  return outcome;
}

}  // namespace varnel::value_diff
