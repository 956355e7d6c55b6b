#include "varnel/value_diff/unordered_lists.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_core/diff/list_items.hpp"
#include "telva_core/ignore_order/fxhash.hpp"
#include "telva_core/value/value.hpp"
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

// Items reaching further below the lists take the full path, whose conversion measures them and
// diffs them on the worker; the walks here recurse once per level on the calling thread.
constexpr std::size_t kMaxLevel = runtime::kInlineDepth;

using telva_core::ignore_order::mix;

// Kinds of identity: an int, a float and a bool of one value are three identities.
enum class Tag : std::uint8_t { Null = 1, Bool, Int, Float, Str, Dict, List };

std::uint64_t tagged(Tag tag, std::uint64_t payload) noexcept {
  return mix(payload ^ (static_cast<std::uint64_t>(tag) * 0x9e3779b97f4a7c15ULL));
}

// A float's identity: its bits with -0.0 read as 0.0 and every NaN as one.
std::uint64_t float_identity(double x) noexcept {
  if (std::isnan(x)) return 0x7ff8000000000000ULL;
  return std::bit_cast<std::uint64_t>(x + 0.0);
}

// Hashes and compares items by their identity under ignore_order. The walks hold the interpreter
// lock throughout and run no Python code of their own; at their looks for Ctrl-C only the
// interpreter's SIGINT handler runs, which raises (any other is noted, and the reading stops and
// starts again once it has run: ReadingPhase). Every object a walk keeps across a look is still
// held by a reference of its own and a list's length is read at every step, so that whatever runs
// at a look cannot leave a walk reading freed memory.
class ItemWalk {
 public:
  ItemWalk(std::size_t max_depth, telva_base::CancellationCheck& check)
      : max_depth_(max_depth), check_(check) {}

  // The hash of the identity of `object` at `level`: equal identities hash alike. False when the
  // item is not plain data within the levels allowed, or when told to stop.
  bool hash(PyObject* object, std::size_t level, std::uint64_t& out);
  // True when x and y certainly have one identity: the same shape entry by entry and item by item
  // in stored order, with the same scalars. False says nothing.
  bool same(PyObject* x, PyObject* y, std::size_t level);

 private:
  bool str_hash(PyObject* str, std::uint64_t& out);
  bool dict_hash(PyObject* dict, std::size_t level, std::uint64_t& out);
  bool list_hash(PyObject* list, std::size_t level, std::uint64_t& out);
  // False when `container` is already on the walk's path: the item holds a cycle.
  bool enter(PyObject* container);
  bool may_enter(Py_ssize_t size, std::size_t level) const noexcept {
    return size == 0 || (level < max_depth_ && level < kMaxLevel);
  }

  std::size_t max_depth_;
  telva_base::CancellationCheck& check_;
  // The hashes of the items of the lists being hashed, reused from item to item.
  std::vector<std::uint64_t> scratch_;
  std::vector<PyObject*> path_;
};

bool ItemWalk::enter(PyObject* container) {
  if (std::find(path_.begin(), path_.end(), container) != path_.end()) return false;
  path_.push_back(container);
  return true;
}

bool ItemWalk::str_hash(PyObject* str, std::uint64_t& out) {
  // A lone surrogate declines: the full conversion notes it for the JSON writer.
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(str, &size) == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The str's own hash, kept in the object: equal texts hash alike.
  const Py_hash_t h = PyObject_Hash(str);
  if (h == -1) {
    PyErr_Clear();
    return false;
  }
  out = tagged(Tag::Str, static_cast<std::uint64_t>(h));
  return true;
}

bool ItemWalk::dict_hash(PyObject* dict, std::size_t level, std::uint64_t& out) {
  const Py_ssize_t size = PyDict_Size(dict);
  if (!may_enter(size, level) || !enter(dict)) return false;
  // The entries summed, so that their order does not matter; the keys are distinct texts.
  std::uint64_t sum = 0;
  bool plain = true;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (plain && PyDict_Next(dict, &position, &key, &item)) {
    std::uint64_t key_hash = 0;
    std::uint64_t item_hash = 0;
    const PyRef held = PyRef::borrow(item);
    plain = Py_TYPE(key) == &PyUnicode_Type && str_hash(key, key_hash) &&
            hash(held.get(), level + 1, item_hash);
    sum += mix(key_hash ^ (mix(item_hash) + 0x9e3779b97f4a7c15ULL));
  }
  path_.pop_back();
  out = mix(tagged(Tag::Dict, static_cast<std::uint64_t>(size)) + sum);
  return plain;
}

bool ItemWalk::list_hash(PyObject* list, std::size_t level, std::uint64_t& out) {
  if (!may_enter(PyList_Size(list), level) || !enter(list)) return false;
  // The set of the items' hashes: repeated and reordered items hash alike.
  const std::size_t base = scratch_.size();
  bool plain = true;
  for (Py_ssize_t i = 0; plain && i < PyList_Size(list); ++i) {
    const PyRef held = PyRef::borrow(PyList_GetItem(list, i));
    std::uint64_t item_hash = 0;
    plain = hash(held.get(), level + 1, item_hash);
    scratch_.push_back(item_hash);
  }
  path_.pop_back();
  const auto items = std::span<std::uint64_t>(scratch_).subspan(base);
  std::sort(items.begin(), items.end());
  const auto end = std::unique(items.begin(), items.end());
  std::uint64_t h = tagged(Tag::List, static_cast<std::uint64_t>(end - items.begin()));
  for (auto it = items.begin(); it != end; ++it) h = mix(h ^ *it);
  scratch_.resize(base);
  out = h;
  return plain;
}

bool ItemWalk::hash(PyObject* object, std::size_t level, std::uint64_t& out) {
  if (check_.step()) return false;
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyUnicode_Type) return str_hash(object, out);
  if (type == &PyDict_Type) return dict_hash(object, level, out);
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      out = tagged(Tag::Int, static_cast<std::uint64_t>(small));
      return true;
    }
    // Equal ints beyond 64 bits share Python's own hash of them.
    const Py_hash_t h = PyObject_Hash(object);
    if (h == -1) {
      PyErr_Clear();
      return false;
    }
    out = tagged(Tag::Int, static_cast<std::uint64_t>(h));
    return true;
  }
  if (type == &PyFloat_Type) {
    out = tagged(Tag::Float, float_identity(PyFloat_AsDouble(object)));
    return true;
  }
  if (type == &PyList_Type) return list_hash(object, level, out);
  if (object == Py_None) {
    out = tagged(Tag::Null, 0);
    return true;
  }
  if (type == &PyBool_Type) {
    out = tagged(Tag::Bool, object == Py_True ? 1 : 0);
    return true;
  }
  return false;
}

// Two exact strs with the same text; no Python code runs.
bool same_text(PyObject* x, PyObject* y) {
  if (x == y) return true;
  if (Py_TYPE(x) != &PyUnicode_Type || Py_TYPE(y) != &PyUnicode_Type) return false;
  const int order = PyUnicode_Compare(x, y);
  if (order == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return false;
  }
  return order == 0;
}

bool ItemWalk::same(PyObject* x, PyObject* y, std::size_t level) {
  if (check_.step()) return false;
  PyTypeObject* type = Py_TYPE(x);
  if (type != Py_TYPE(y)) return false;
  // One object is its own identity: it was hashed, so it is plain.
  if (x == y) return true;
  if (type == &PyUnicode_Type) return same_text(x, y);
  if (type == &PyLong_Type) {
    int overflow_x = 0;
    int overflow_y = 0;
    const long long a = PyLong_AsLongLongAndOverflow(x, &overflow_x);
    const long long b = PyLong_AsLongLongAndOverflow(y, &overflow_y);
    if (overflow_x == 0 && overflow_y == 0) return a == b;
    // Exact ints compare without running Python code.
    const int equal = PyObject_RichCompareBool(x, y, Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
  }
  if (type == &PyFloat_Type) {
    return float_identity(PyFloat_AsDouble(x)) == float_identity(PyFloat_AsDouble(y));
  }
  if (level >= kMaxLevel) return false;
  if (type == &PyDict_Type) {
    // Entries in the same stored order; dicts that store their keys in other orders are left to
    // the engine.
    if (PyDict_Size(x) != PyDict_Size(y)) return false;
    Py_ssize_t position_x = 0;
    Py_ssize_t position_y = 0;
    PyObject* key_x = nullptr;
    PyObject* key_y = nullptr;
    PyObject* item_x = nullptr;
    PyObject* item_y = nullptr;
    while (PyDict_Next(x, &position_x, &key_x, &item_x)) {
      if (!PyDict_Next(y, &position_y, &key_y, &item_y) || !same_text(key_x, key_y)) return false;
      const PyRef held_x = PyRef::borrow(item_x);
      const PyRef held_y = PyRef::borrow(item_y);
      if (!same(held_x.get(), held_y.get(), level + 1)) return false;
    }
    return PyDict_Size(x) == PyDict_Size(y);
  }
  if (type == &PyList_Type) {
    const Py_ssize_t size = PyList_Size(x);
    if (PyList_Size(y) != size) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
      // A signal handler may have shortened a list since the last step.
      if (PyList_Size(x) != size || PyList_Size(y) != size) return false;
      const PyRef held_x = PyRef::borrow(PyList_GetItem(x, i));
      const PyRef held_y = PyRef::borrow(PyList_GetItem(y, i));
      if (!same(held_x.get(), held_y.get(), level + 1)) return false;
    }
    return true;
  }
  // None and the bools are single objects, met above.
  return false;
}

// The items of both lists by the hash of their identity: how many of each side, and the first.
class IdentityTable {
 public:
  struct Group {
    std::uint64_t hash;
    std::uint32_t first[2];
    std::uint32_t count[2];
  };

  explicit IdentityTable(std::size_t items) {
    std::size_t capacity = 16;
    while (capacity < items * 2) capacity <<= 1;
    slots_.assign(capacity, 0);
    groups_.reserve(items);
  }

  void add(std::uint64_t hash, int side, std::uint32_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (slots_[i] != 0) {
      Group& group = groups_[slots_[i] - 1];
      if (group.hash == hash) {
        if (group.count[side]++ == 0) group.first[side] = position;
        return;
      }
      i = (i + 1) & mask;
    }
    Group group{hash, {0, 0}, {0, 0}};
    group.first[side] = position;
    group.count[side] = 1;
    groups_.push_back(group);
    slots_[i] = static_cast<std::uint32_t>(groups_.size());
  }

  const std::vector<Group>& groups() const noexcept { return groups_; }

 private:
  std::vector<Group> groups_;
  // Open addressing over group indices plus one; 0 marks a free slot. Size is a power of two.
  std::vector<std::uint32_t> slots_;
};

// The items of a list, each held by a reference of the call's own: a look for Ctrl-C may run the
// interpreter's SIGINT handler.
std::vector<PyRef> held_items(PyObject* list) {
  const Py_ssize_t size = PyList_Size(list);
  std::vector<PyRef> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(PyRef::borrow(PyList_GetItem(list, i)));
  return items;
}

// The converted items a side could not settle, with their positions.
struct Unsettled {
  std::vector<value::Value> items;
  std::vector<std::uint64_t> positions;

  telva_core::ignore_order::ListItems view() const noexcept { return {items, positions}; }
};

// What one reading of both lists gave: the items that no item of the other list settles,
// converted, with their positions.
struct Read {
  enum class Kind : std::uint8_t {
    kItems,
    // Not plain data: the full path answers.
    kFullPath,
    // Stopped, everything read let go of: a signal handler raised (its exception is set), or
    // handlers the phase noted are due.
    kRaised,
    kHandlersDue,
  };
  Kind kind = Kind::kFullPath;
  Unsettled unsettled[2];
  // Identities both lists hold once each, settled unconverted.
  std::size_t common = 0;
  // Levels below an item's root that the deepest unsettled item reaches.
  std::size_t height = 0;
};

Read read_items(PyObject* t1, PyObject* t2, const telva_core::diff::options::DiffOptions& options,
                runtime::ReadingPhase& reading) {
  Read read;
  const std::vector<PyRef> sides[2] = {held_items(t1), held_items(t2)};
  const std::size_t total = sides[0].size() + sides[1].size();
  // The lists' items lie one level below them, past a max_depth of 0.
  if (total > 0 && options.max_depth == 0) return read;
  if (total >= std::numeric_limits<std::uint32_t>::max() / 2) return read;

  runtime::SignalStop stop(reading);
  telva_base::CancellationCheck check(stop.on_calling_thread());
  const auto not_read = [&] {
    if (check.stopped()) {
      read.kind = stop.raised() ? Read::Kind::kRaised : Read::Kind::kHandlersDue;
      if (stop.raised()) stop.restore();
      // The user may be waiting: what was converted is freed away from this thread.
      runtime::release_later(std::move(read.unsettled[0].items));
      runtime::release_later(std::move(read.unsettled[1].items));
    }
    read.unsettled[0] = Unsettled();
    read.unsettled[1] = Unsettled();
    return std::move(read);
  };

  ItemWalk walk(options.max_depth, check);
  IdentityTable table(total);
  for (int side = 0; side < 2; ++side) {
    for (std::size_t i = 0; i < sides[side].size(); ++i) {
      std::uint64_t hash = 0;
      if (!walk.hash(sides[side][i].get(), 1, hash)) return not_read();
      table.add(hash, side, static_cast<std::uint32_t>(i));
    }
  }

  // An identity met once on each side whose two items prove equal is settled; the items of every
  // other hash, which may share identities with each other but with no settled item, are diffed.
  std::vector<bool> settled[2] = {std::vector<bool>(sides[0].size(), false),
                                  std::vector<bool>(sides[1].size(), false)};
  for (const IdentityTable::Group& group : table.groups()) {
    if (group.count[0] != 1 || group.count[1] != 1) continue;
    if (!walk.same(sides[0][group.first[0]].get(), sides[1][group.first[1]].get(), 1)) continue;
    settled[0][group.first[0]] = true;
    settled[1][group.first[1]] = true;
    ++read.common;
  }
  if (check.stopped()) return not_read();

  value::Interner interner;
  convert::KeyTextCache key_texts(interner);
  for (int side = 0; side < 2; ++side) {
    Unsettled& unsettled = read.unsettled[side];
    const std::size_t count = sides[side].size() - read.common;
    unsettled.items.reserve(count);
    unsettled.positions.reserve(count);
    for (std::size_t i = 0; i < sides[side].size(); ++i) {
      if (settled[side][i]) continue;
      std::optional<convert::Plain> plain =
          convert::to_plain_value(sides[side][i].get(), 1, options.max_depth, key_texts, check);
      if (!plain) return not_read();
      read.height = std::max(read.height, plain->height);
      unsettled.items.push_back(std::move(plain->value));
      unsettled.positions.push_back(i);
    }
  }
  read.kind = Read::Kind::kItems;
  return read;
}

}  // namespace

FastOutcome diff_unordered_lists(PyObject* t1, PyObject* t2,
                                 const telva_core::diff::options::DiffOptions& options,
                                 runtime::ReadingPhase& reading) {
  FastOutcome outcome;
  if (Py_TYPE(t1) != &PyList_Type || Py_TYPE(t2) != &PyList_Type) return outcome;
  Read read;
  for (;;) {
    read = read_items(t1, t2, options, reading);
    if (read.kind != Read::Kind::kHandlersDue) break;
    // The walks let go of what they read: the handlers they stopped for run, and they start again.
    if (!reading.run_due()) {
      outcome.kind = FastOutcome::Kind::Failed;
      return outcome;
    }
  }
  if (read.kind == Read::Kind::kFullPath) return outcome;
  const auto release_items = [&read] {
    runtime::release_later(std::move(read.unsettled[0].items));
    runtime::release_later(std::move(read.unsettled[1].items));
  };
  if (read.kind == Read::Kind::kRaised || !reading.end()) {
    release_items();
    outcome.kind = FastOutcome::Kind::Failed;
    return outcome;
  }

  outcome = diff_list_items_to_value(read.unsettled[0].view(), read.unsettled[1].view(),
                                     read.common, options, is_deep(1 + read.height));
  // An engine error sends the call to the full path, which reads the inputs anew, with the
  // program's handlers noted again.
  if (outcome.kind == FastOutcome::Kind::FullPath && !reading.begin()) {
    outcome.kind = FastOutcome::Kind::Failed;
  }
  if (outcome.kind == FastOutcome::Kind::Failed) {
    release_items();
  } else if (outcome.kind == FastOutcome::Kind::Answered &&
             !runtime::release_waiting(std::make_pair(std::move(read.unsettled[0].items),
                                                      std::move(read.unsettled[1].items)))) {
    // The converted items are freed as the call ends, hearing Ctrl-C still.
    runtime::release_later(std::move(outcome.output.value));
    outcome.kind = FastOutcome::Kind::Failed;
  }
  return outcome;
}

}  // namespace varnel::value_diff
