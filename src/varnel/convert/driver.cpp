// The conversion driver: turns one Python object tree into a Value without native recursion.
//
// Every container being converted is a frame on an explicit stack. To keep the hot loop free of
// per-node allocations, the frames share three working stacks (finished items, finished entries,
// and the snapshot of dict entries still to read); each frame owns the top slice above its base
// heights, which works because frames strictly nest. A finished container moves its slice into
// the one allocation that its value needs anyway. The path of the object being converted is never
// materialised: it is implied by the frames and rendered only when a message needs it.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "telva_base/check.hpp"
#include "telva_base/stoppable_sort.hpp"
#include "telva_core/path.hpp"
#include "varnel/convert/convert.hpp"
#include "varnel/convert/key_text_cache.hpp"
#include "varnel/convert/py_objects.hpp"
#include "varnel/convert/quiet_types.hpp"
#include "varnel/convert/routing.hpp"
#include "varnel/convert/scalars.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/releaser.hpp"
#include "varnel/runtime/signal_stop.hpp"

namespace varnel::convert {

using runtime::PyRef;
using runtime::PythonError;

namespace value = telva_core::value;
namespace path = telva_core::path;
using telva_core::SharedText;
using value::ObjectEntry;
using value::ObjectKey;
using value::Value;

// The Opaque failure token of an object whose conversion failed with `error`, which is recorded
// in held.failed unless an error is already stored for that object.
Value object_failure(PythonError error, const SharedText& display_name, std::uintptr_t address,
                     Held& held);

namespace {

constexpr const char* kSetMemberText = "<set member>";

struct Frame {
  bool is_map = false;
  bool in_set = false;
  SeqKind seq_kind = SeqKind::List;
  MappingKind map_kind = MappingKind::Dict;
  // Sequence: the list or tuple read by index, or the iterator over a set.
  PyRef source;
  Py_ssize_t position = 0;
  Py_ssize_t length = 0;
  // Items collected so far, which is also the position of the item being converted.
  std::size_t count = 0;
  std::optional<SharedText> subclass_name;
  // Mapping: the key of the entry being converted, the unread slice of the snapshot and the
  // class record.
  std::optional<ObjectKey> key;
  std::size_t snapshot_next = 0;
  std::size_t snapshot_end = 0;
  std::optional<PyClass> py_class;
  // Levels below this container that its deepest finished child reached.
  std::size_t height = 0;
  // Heights of the shared stacks when the frame started; everything above belongs to it.
  std::size_t items_base = 0;
  std::size_t entries_base = 0;
  std::size_t snapshot_base = 0;
  // Custom and failed objects (frames with an address): the code epoch when the object was met,
  // and the custom objects finished inside it (Held::KnownFailure).
  std::uint64_t code_epoch = 0;
  std::vector<std::uintptr_t> finished;
  bool finished_overflow = false;

  bool has_address() const { return is_map && py_class && py_class->address; }
};

// Custom objects a failure lists at most as finished inside it; a failure with more is not kept.
constexpr std::size_t kMaxFinished = 16;

// Interpreter objects the classification compares types against.
struct Types {
  PyObject* datetime;
  PyObject* date;
  PyObject* time;
  PyObject* timedelta;
};

getiterfunc builtin_iter(PyTypeObject* type) {
  return reinterpret_cast<getiterfunc>(PyType_GetSlot(type, Py_tp_iter));
}

bool is_instance(PyObject* object, PyObject* type) {
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type));
}

void set_dict_key_error(PyObject* key, const PathView& where) {
  runtime::raise_message(PyExc_TypeError,
                         "unsupported type for a dict key: " + type_name(Py_TYPE(key)) + " at " +
                             where.text() +
                             "; a dict key must be None/bool/int/float/str/datetime/date, a tuple "
                             "of those, or a tuple/datetime/date subclass (including a "
                             "namedtuple)");
}

void set_unhashable_member_error(PyObject* member, const PathView& where) {
  runtime::raise_message(
      PyExc_TypeError,
      "unsupported type for a set member: " + type_name(Py_TYPE(member)) + " at " + where.text() +
          "; a set member must be None/bool/int/float/str/tuple/frozenset/datetime/date/time/"
          "timedelta, or a datetime/date/time/timedelta subclass (a tuple/frozenset subclass, "
          "including a namedtuple, is not accepted as a set member)");
}

class Driver;

// The path made of the segments of the first `count` frames.
class FramesPath final : public PathView {
 public:
  FramesPath(const std::vector<Frame>& frames, std::size_t count)
      : frames_(frames), count_(count) {}
  std::string text() const override;

 private:
  const std::vector<Frame>& frames_;
  std::size_t count_;
};

std::string FramesPath::text() const {
  std::vector<path::PathSegment> segments;
  segments.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const Frame& f = frames_[i];
    if (!f.is_map) {
      if (f.seq_kind == SeqKind::Set || f.seq_kind == SeqKind::FrozenSet) {
        segments.push_back(path::PathSegment::set_member(kSetMemberText));
      } else {
        segments.push_back(path::PathSegment::index(f.count));
      }
      continue;
    }
    const ObjectKey& key = *f.key;
    if (!key.is_string()) {
      segments.push_back(path::PathSegment::key_repr(path::dict_key_repr(key.as_value())));
    } else if (f.map_kind == MappingKind::Dict) {
      segments.push_back(path::PathSegment::dict_key(key.string_bytes()));
    } else {
      segments.push_back(path::PathSegment::attribute(key.string_bytes()));
    }
  }
  return path::render_path(segments).display();
}

class Driver {
 public:
  Driver(std::size_t max_depth, Held& held, const Types& types, runtime::SignalStop* stop)
      : max_depth_(max_depth),
        held_(held),
        types_(types),
        stop_(stop),
        check_(stop != nullptr ? stop->on_calling_thread() : nullptr) {}

  std::optional<Converted> run(PyObject* root);

 private:
  struct TypeInfo {
    PyRef type;  // keeps the address from being reused while the texts are cached
    SharedText name;
    std::optional<SharedText> identity;
  };

  // The exact scalar types that make up most of real data, without building a step: 1 with
  // `pending_` set, -1 on error, 0 when the object is not one of them.
  int convert_scalar(PyObject* object);
  std::optional<ConvertStep> classify(PyObject* object, bool in_set);
  std::optional<ConvertStep> classify_slow(PyObject* object, bool in_set);
  std::optional<Value> classify_key_scalar(PyObject* key, const PathView& where);
  // The converted key of a dict entry; nothing with the error set.
  std::optional<ObjectKey> convert_key(PyObject* key, const PathView& where);
  // Starts the container of a step; false with the error set. On success either `pending_`
  // holds the finished empty container or a frame was pushed and `current_` is its first child.
  bool start_sequence(ConvertStep& step);
  bool start_mapping(ConvertStep& step);
  // The next entry of the top mapping frame: 1 with `current_` set, 0 at the end, -1 on error.
  int next_entry(Frame& frame, std::size_t frame_count);
  // The next item of the top sequence frame: 1 with `current_` set, 0 at the end, -1 on error.
  int next_item(Frame& frame);
  // The finished container of the top frame, sorted as a set or by key: nothing, with the signal
  // handler's exception set, when told to stop while a large one is sorted.
  std::optional<Value> finish_sequence(Frame& frame);
  std::optional<Value> finish_mapping(Frame& frame);
  // The entries of the mapping whose entries start at `base`, taken off the entry stack; sorted by
  // key when they are all interned string keys. Nothing, with the entries left on the stack, when
  // told to stop while sorting them.
  std::optional<std::vector<ObjectEntry>> take_entries_sorted(std::size_t base);
  // Ends the conversion with the signal handler's exception; false.
  bool stopped();
  void pop_frame();
  // Turns an error into the failure token of the nearest enclosing custom object when that is
  // allowed; false when the error ends the conversion (the error is set again then).
  bool recover(PythonError error);
  // Whether what the conversion learns about objects is kept or used: a custom object is being
  // converted, or failures are known.
  bool watching_code() const noexcept {
    return held_.has_ancestors() || held_.has_known_failures();
  }
  // Notes that converting a datetime-family object may run Python code of the program's own.
  void note_datetime_code(PyObject* object, bool exact, bool has_offset);
  // The failure token of an object known to fail here (Held::KnownFailure), or nothing.
  std::optional<Value> known_failure_token(PyObject* object);
  // Keeps the failure of the custom object of frame `g` when it may stand for later conversions,
  // and hands the custom objects finished inside it to the frame of the object enclosing it.
  void remember_failure(std::size_t g);
  void hand_down_finished(std::size_t from, std::uintptr_t also);

  // The loop of `run` takes one of two steps per round, each false with the error set:
  // classifying the object in `current_`, which finishes a value into `pending_` or starts a
  // container whose first child becomes `current_`; or storing `pending_` into the frame above
  // it, which makes its next child `current_` or, at the end of the container, finishes that.
  enum class Step : std::uint8_t { Classify, Store };
  bool classify_current(Step& next);
  bool store_pending(Step& next);
  bool store_item(Frame& frame, Step& next);
  bool store_entry(Frame& frame, Step& next);
  TypeInfo& type_info(PyObject* object);

  std::size_t max_depth_;
  Held& held_;
  const Types& types_;
  value::Interner interner_;
  std::vector<Frame> frames_;
  std::vector<Value> items_;
  std::vector<ObjectEntry> entries_;
  std::vector<PyRef> snapshot_;
  // The interned keys of the last mapping finished with string keys only, in the order they came,
  // and the order that sorts them (finish_mapping).
  std::vector<const char*> last_keys_;
  std::vector<std::uint32_t> last_order_;
  std::unordered_map<PyTypeObject*, TypeInfo> type_infos_;
  KeyTextCache key_texts_{interner_};
  PyRef current_;
  bool current_in_set_ = false;
  std::optional<Value> pending_;
  // Levels below the pending value's root that its deepest node lies: the conversion measures the
  // depth that decides between the calling thread and the worker, so no walk has to.
  std::size_t pending_height_ = 0;
  // Ctrl-C: a round counts one step, and the sorts of large containers look too.
  runtime::SignalStop* stop_;
  telva_base::CancellationCheck check_;
  bool saw_wtf8_ = false;
  // The code epoch when the object being classified was met.
  std::uint64_t met_code_epoch_ = 0;
  // Set for errors that must end the conversion even inside a custom object.
  bool fatal_ = false;
};

Driver::TypeInfo& Driver::type_info(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  auto found = type_infos_.find(type);
  if (found != type_infos_.end()) return found->second;
  // A class of another metaclass may read its __name__ through Python code.
  if (Py_TYPE(reinterpret_cast<PyObject*>(type)) != &PyType_Type) held_.note_code_ran();
  TypeInfo info{PyRef::borrow(reinterpret_cast<PyObject*>(type)), class_name(object), std::nullopt};
  return type_infos_.emplace(type, std::move(info)).first->second;
}

int Driver::convert_scalar(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyUnicode_Type) {
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(object, &size);
    if (chars != nullptr) {
      pending_.emplace(Value::str_utf8(std::string_view(chars, static_cast<std::size_t>(size))));
      return 1;
    }
    PyErr_Clear();
    std::optional<value::Str> s = pystring_to_cstr(object);
    if (!s) return -1;
    if (!s->is_utf8()) saw_wtf8_ = true;
    pending_.emplace(Value::str(std::move(*s)));
    return 1;
  }
  if (type == &PyLong_Type) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      pending_.emplace(Value::from_i64(v));
      return 1;
    }
    std::optional<Value> big = int_to_value(object, FramesPath(frames_, frames_.size()));
    if (!big) return -1;
    pending_.emplace(std::move(*big));
    return 1;
  }
  if (type == &PyFloat_Type) {
    pending_.emplace(Value::from_f64(PyFloat_AsDouble(object)));
    return 1;
  }
  if (object == Py_None) {
    pending_.emplace();
    return 1;
  }
  if (type == &PyBool_Type) {
    pending_.emplace(Value::boolean(object == Py_True));
    return 1;
  }
  return 0;
}

std::optional<ConvertStep> Driver::classify(PyObject* object, bool in_set) {
  // Exact containers before the ordered tests: they cannot match any other test, and with the
  // scalars of convert_scalar they are nearly every node of real data.
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type) {
    ConvertStep step;
    if (type == &PyDict_Type) {
      step.kind = ConvertStep::Kind::StartMapping;
    } else {
      step.kind = ConvertStep::Kind::StartSequence;
      step.seq_kind = type == &PyList_Type ? SeqKind::List : SeqKind::Tuple;
    }
    step.source = PyRef::borrow(object);
    return step;
  }
  return classify_slow(object, in_set);
}

std::optional<ConvertStep> Driver::classify_slow(PyObject* object, bool in_set) {
  FramesPath here(frames_, frames_.size());
  if (object == Py_None) return ConvertStep::finished(Value::null());
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyBool_Type) return ConvertStep::finished(Value::boolean(object == Py_True));
  unsigned long flags = PyType_GetFlags(type);
  if (flags & Py_TPFLAGS_LONG_SUBCLASS) {
    std::optional<Value> v = int_to_value(object, here);
    if (!v) return std::nullopt;
    return ConvertStep::finished(std::move(*v));
  }
  if (PyFloat_Check(object))
    return ConvertStep::finished(Value::from_f64(PyFloat_AsDouble(object)));
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) {
    std::optional<value::Str> s = pystring_to_cstr(object);
    if (!s) return std::nullopt;
    return ConvertStep::finished(Value::str(std::move(*s)));
  }
  PyObject* t = reinterpret_cast<PyObject*>(type);
  auto finish = [](std::optional<Value> v) -> std::optional<ConvertStep> {
    if (!v) return std::nullopt;
    return ConvertStep::finished(std::move(*v));
  };
  auto name_of = [&](bool exact) -> std::optional<SharedText> {
    if (exact) return std::nullopt;
    return type_info(object).name;
  };
  if (is_instance(object, types_.datetime)) {
    note_datetime_code(object, t == types_.datetime, true);
    return finish(datetime_to_value(object, here, name_of(t == types_.datetime)));
  }
  if (is_instance(object, types_.date)) {
    note_datetime_code(object, t == types_.date, false);
    std::optional<telva_core::datetime::Date> d = date_fields(object, here);
    if (!d) return std::nullopt;
    return ConvertStep::finished(Value::date(*d, name_of(t == types_.date)));
  }
  if (is_instance(object, types_.time)) {
    note_datetime_code(object, t == types_.time, true);
    return finish(time_to_value(object, here, name_of(t == types_.time)));
  }
  if (is_instance(object, types_.timedelta)) {
    note_datetime_code(object, t == types_.timedelta, false);
    return finish(timedelta_to_value(object, here, name_of(t == types_.timedelta)));
  }
  auto sequence = [&](SeqKind kind, bool exact) {
    ConvertStep step;
    step.kind = ConvertStep::Kind::StartSequence;
    step.seq_kind = kind;
    step.source = PyRef::borrow(object);
    step.subclass_name = name_of(exact);
    return step;
  };
  if (type == &PyList_Type) return sequence(SeqKind::List, true);
  if ((flags & Py_TPFLAGS_LIST_SUBCLASS) && !in_set) return sequence(SeqKind::List, false);
  if (type == &PyTuple_Type) return sequence(SeqKind::Tuple, true);
  if ((flags & Py_TPFLAGS_TUPLE_SUBCLASS) && !in_set) return sequence(SeqKind::Tuple, false);
  if (type == &PySet_Type) return sequence(SeqKind::Set, true);
  if (PyObject_TypeCheck(object, &PySet_Type) && !in_set) return sequence(SeqKind::Set, false);
  if (type == &PyFrozenSet_Type) return sequence(SeqKind::FrozenSet, true);
  if (in_set) {
    set_unhashable_member_error(object, here);
    return std::nullopt;
  }
  if (PyObject_TypeCheck(object, &PyFrozenSet_Type)) return sequence(SeqKind::FrozenSet, false);
  if (flags & Py_TPFLAGS_DICT_SUBCLASS) {
    ConvertStep step;
    step.kind = ConvertStep::Kind::StartMapping;
    step.source = PyRef::borrow(object);
    if (type != &PyDict_Type) {
      TypeInfo& info = type_info(object);
      if (!info.identity) {
        held_.keep_alive(info.type.get());
        info.identity = SharedText(identity_text(type));
      }
      PyClass record;
      record.display_name = info.name;
      record.identity = *info.identity;
      step.py_class = std::move(record);
    }
    return step;
  }
  // Never an object on the current path, which routing makes a Cycle: a failure is kept under the
  // custom objects that enclosed it, and an object never encloses itself.
  if (std::optional<Value> token = known_failure_token(object)) {
    return ConvertStep::finished(std::move(*token));
  }
  return classify_other(object, here, frames_.size(), interner_, held_);
}

void Driver::note_datetime_code(PyObject* object, bool exact, bool has_offset) {
  if (!watching_code()) return;
  int runs = exact ? 0 : type_may_run_code(Py_TYPE(object), held_);
  if (runs == 0 && has_offset) runs = utc_offset_may_run_code(object);
  if (runs == 0) return;
  // What could not be read only makes the answer "it may".
  if (runs < 0) PyErr_Clear();
  held_.note_code_ran();
}

std::optional<Value> Driver::known_failure_token(PyObject* object) {
  const Held::KnownFailure* known =
      held_.known_failure(reinterpret_cast<std::uintptr_t>(object), frames_.size());
  if (known == nullptr) return std::nullopt;
  // With less room the conversion may not reach a lone surrogate that the first one met, and the
  // flag chooses how the report is written: such a failure stands in only once the flag is set.
  if (known->saw_wtf8 && !saw_wtf8_) return std::nullopt;
  value::Builder builder;
  return builder.opaque(known->display_name, SharedText(identity_text(object)));
}

void Driver::hand_down_finished(std::size_t from, std::uintptr_t also) {
  std::size_t to = from;
  while (to > 0 && !frames_[to - 1].has_address()) --to;
  if (to == 0) return;
  Frame& source = frames_[from];
  Frame& target = frames_[to - 1];
  if (target.finished_overflow) return;
  if (source.finished_overflow ||
      target.finished.size() + source.finished.size() + (also != 0 ? 1 : 0) > kMaxFinished) {
    target.finished_overflow = true;
    target.finished.clear();
    return;
  }
  target.finished.insert(target.finished.end(), source.finished.begin(), source.finished.end());
  if (also != 0) target.finished.push_back(also);
}

void Driver::remember_failure(std::size_t g) {
  const Frame& failing = frames_[g];
  hand_down_finished(g, 0);
  // Python code of the program's own ran meanwhile, or the finished objects are too many to list.
  if (failing.code_epoch != held_.code_epoch() || failing.finished_overflow) return;
  Held::KnownFailure known;
  known.depth = g;
  known.code_epoch = failing.code_epoch;
  known.display_name = failing.py_class->display_name;
  known.finished = failing.finished;
  // Set too when the surrogate came before the object: which of the two met it is not known.
  known.saw_wtf8 = saw_wtf8_;
  std::vector<std::uintptr_t> ancestors;
  for (std::size_t i = 0; i < g; ++i) {
    if (frames_[i].has_address()) ancestors.push_back(*frames_[i].py_class->address);
  }
  held_.remember_failure(*failing.py_class->address, std::move(ancestors), std::move(known));
}

std::optional<Value> Driver::classify_key_scalar(PyObject* key, const PathView& where) {
  if (key == Py_None) return Value::null();
  PyTypeObject* type = Py_TYPE(key);
  if (type == &PyBool_Type) return Value::boolean(key == Py_True);
  unsigned long flags = PyType_GetFlags(type);
  if (flags & Py_TPFLAGS_LONG_SUBCLASS) return int_to_value(key, where);
  if (PyFloat_Check(key)) return Value::from_f64(PyFloat_AsDouble(key));
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) {
    std::optional<value::Str> s = pystring_to_cstr(key);
    if (!s) return std::nullopt;
    return Value::str(std::move(*s));
  }
  if (is_instance(key, types_.datetime)) {
    note_datetime_code(key, Py_TYPE(key) == reinterpret_cast<PyTypeObject*>(types_.datetime), true);
    return datetime_to_value(key, where, std::nullopt);
  }
  if (is_instance(key, types_.date)) {
    note_datetime_code(key, Py_TYPE(key) == reinterpret_cast<PyTypeObject*>(types_.date), false);
    std::optional<telva_core::datetime::Date> d = date_fields(key, where);
    if (!d) return std::nullopt;
    return Value::date(*d);
  }
  set_dict_key_error(key, where);
  return std::nullopt;
}

std::optional<ObjectKey> Driver::convert_key(PyObject* key, const PathView& where) {
  unsigned long flags = PyType_GetFlags(Py_TYPE(key));
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) {
    if (const SharedText* text = key_texts_.interned(key)) return ObjectKey::interned(*text);
    // Not readable as UTF-8 (a lone surrogate): the key keeps its WTF-8 bytes.
    std::optional<value::Str> s = pystring_to_cstr(key);
    if (!s) return std::nullopt;
    if (s->is_utf8()) return ObjectKey::interned(interner_.intern(s->bytes()));
    return ObjectKey::wtf8(s->bytes());
  }
  if (flags & Py_TPFLAGS_TUPLE_SUBCLASS) {
    Py_ssize_t n = PyTuple_Size(key);
    if (n < 0) return std::nullopt;
    std::vector<Value> elements;
    elements.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::optional<Value> element = classify_key_scalar(PyTuple_GetItem(key, i), where);
      if (!element) return std::nullopt;
      elements.push_back(std::move(*element));
    }
    return ObjectKey::value(Value::tuple(std::move(elements)));
  }
  std::optional<Value> scalar = classify_key_scalar(key, where);
  if (!scalar) return std::nullopt;
  return ObjectKey::value(std::move(*scalar));
}

bool Driver::start_sequence(ConvertStep& step) {
  Frame frame;
  frame.seq_kind = step.seq_kind;
  frame.subclass_name = std::move(step.subclass_name);
  frame.in_set =
      current_in_set_ || step.seq_kind == SeqKind::Set || step.seq_kind == SeqKind::FrozenSet;
  frame.items_base = items_.size();
  frame.entries_base = entries_.size();
  frame.snapshot_base = snapshot_.size();
  PyRef first;
  if (step.seq_kind == SeqKind::List || step.seq_kind == SeqKind::Tuple) {
    bool is_list = step.seq_kind == SeqKind::List;
    frame.length = is_list ? PyList_Size(step.source.get()) : PyTuple_Size(step.source.get());
    if (frame.length < 0) return false;
    if (frame.length > 0) {
      first = PyRef::borrow(is_list ? PyList_GetItem(step.source.get(), 0)
                                    : PyTuple_GetItem(step.source.get(), 0));
      if (!first) return false;
      frame.position = 1;
    }
    frame.source = std::move(step.source);
  } else {
    // The set type's own iterator: an __iter__ that a subclass overrides is never called, so it
    // cannot hand out objects that are not members or never stop.
    PyTypeObject* base = step.seq_kind == SeqKind::Set ? &PySet_Type : &PyFrozenSet_Type;
    frame.source = PyRef::steal(builtin_iter(base)(step.source.get()));
    if (!frame.source) return false;
    first = PyRef::steal(PyIter_Next(frame.source.get()));
    if (!first && PyErr_Occurred()) {
      fatal_ = true;
      return false;
    }
  }
  if (!first) {
    pending_ = finish_sequence(frame);
    current_.reset();
    return true;
  }
  bool in_set = frame.in_set;
  frames_.push_back(std::move(frame));
  current_ = std::move(first);
  current_in_set_ = in_set;
  return true;
}

bool Driver::start_mapping(ConvertStep& step) {
  Frame frame;
  frame.is_map = true;
  frame.map_kind = step.mapping_kind;
  frame.py_class = std::move(step.py_class);
  frame.items_base = items_.size();
  frame.entries_base = entries_.size();
  frame.snapshot_base = snapshot_.size();
  // A private snapshot read straight from the dict's storage: Python code run while the values
  // are converted cannot change what is iterated, and no method that a dict subclass overrides
  // (keys, __iter__, __getitem__, items) is called.
  PyObject* dict = step.source.get();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* val = nullptr;
  while (PyDict_Next(dict, &position, &key, &val)) {
    snapshot_.push_back(PyRef::borrow(key));
    snapshot_.push_back(PyRef::borrow(val));
  }
  frame.snapshot_next = frame.snapshot_base;
  frame.snapshot_end = snapshot_.size();
  current_.reset();
  // The first key is converted before the frame exists, so its error is the dict's own error at
  // the dict's path.
  int got = next_entry(frame, frames_.size());
  if (got < 0) {
    snapshot_.erase(snapshot_.begin() + static_cast<std::ptrdiff_t>(frame.snapshot_base),
                    snapshot_.end());
    return false;
  }
  if (got == 0) {
    snapshot_.erase(snapshot_.begin() + static_cast<std::ptrdiff_t>(frame.snapshot_base),
                    snapshot_.end());
    pending_ = finish_mapping(frame);
    return true;
  }
  if (frame.has_address()) {
    held_.enter_object(*frame.py_class->address);
    frame.code_epoch = met_code_epoch_;
  }
  frames_.push_back(std::move(frame));
  current_in_set_ = false;
  return true;
}

int Driver::next_entry(Frame& frame, std::size_t frame_count) {
  if (frame.snapshot_next == frame.snapshot_end) return 0;
  PyRef key = std::move(snapshot_[frame.snapshot_next]);
  PyRef val = std::move(snapshot_[frame.snapshot_next + 1]);
  frame.snapshot_next += 2;
  std::optional<ObjectKey> converted = convert_key(key.get(), FramesPath(frames_, frame_count));
  if (!converted) return -1;
  if (converted->kind() == value::KeyKind::Wtf8) saw_wtf8_ = true;
  frame.key = std::move(converted);
  current_ = std::move(val);
  // A set member finished just before may have left the flag on; entry values are never members.
  current_in_set_ = false;
  return 1;
}

int Driver::next_item(Frame& frame) {
  PyRef item;
  switch (frame.seq_kind) {
    case SeqKind::List: {
      // Bounded by the length at the start: a list that grows while its items are converted is
      // read only up to that length, one that shrinks stops early.
      Py_ssize_t now = PyList_Size(frame.source.get());
      if (frame.position < std::min(now, frame.length)) {
        item = PyRef::borrow(PyList_GetItem(frame.source.get(), frame.position++));
        if (!item) return -1;
      }
      break;
    }
    case SeqKind::Tuple:
      if (frame.position < frame.length) {
        item = PyRef::borrow(PyTuple_GetItem(frame.source.get(), frame.position++));
        if (!item) return -1;
      }
      break;
    case SeqKind::Set:
    case SeqKind::FrozenSet:
      item = PyRef::steal(PyIter_Next(frame.source.get()));
      if (!item && PyErr_Occurred()) {
        // The set changed size because code run for one of its members mutated it.
        fatal_ = true;
        return -1;
      }
      break;
  }
  if (!item) return 0;
  current_ = std::move(item);
  current_in_set_ = frame.in_set;
  return 1;
}

bool Driver::stopped() {
  fatal_ = true;
  // What was converted so far is freed away from this thread: the user may be waiting.
  runtime::release_later(std::move(items_));
  runtime::release_later(std::move(entries_));
  // A stop for the handlers a reading phase noted sets no error: the caller runs them.
  if (stop_->raised()) stop_->restore();
  return false;
}

std::optional<Value> Driver::finish_sequence(Frame& frame) {
  auto begin = items_.begin() + static_cast<std::ptrdiff_t>(frame.items_base);
  std::vector<Value> items(std::make_move_iterator(begin), std::make_move_iterator(items_.end()));
  items_.erase(begin, items_.end());
  std::optional<SharedText> name = std::move(frame.subclass_name);
  switch (frame.seq_kind) {
    case SeqKind::List:
      return Value::list(std::move(items), std::move(name));
    case SeqKind::Tuple:
      return Value::tuple(std::move(items), std::move(name));
    case SeqKind::Set:
    case SeqKind::FrozenSet:
      break;
  }
  std::optional<value::Typed> members = value::SetItems::make(std::move(items), check_);
  if (!members) {
    runtime::release_later(std::move(items));  // NOLINT(bugprone-use-after-move): left on a stop
    return std::nullopt;
  }
  members->subclass_name = std::move(name);
  return Value::typed(
      frame.seq_kind == SeqKind::Set ? value::ValueKind::Set : value::ValueKind::FrozenSet,
      std::move(*members));
}

std::optional<std::vector<ObjectEntry>> Driver::take_entries_sorted(std::size_t base) {
  const auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(base);
  const std::size_t n = entries_.size() - base;
  const auto interned = [](const ObjectEntry& e) {
    return e.key.kind() == value::KeyKind::Interned;
  };
  std::vector<ObjectEntry> pairs;
  if (n < 2 || !std::all_of(begin, entries_.end(), interned)) {
    pairs.assign(std::make_move_iterator(begin), std::make_move_iterator(entries_.end()));
    entries_.erase(begin, entries_.end());
    return pairs;
  }
  // The records of one list mostly share their keys in one order, and interned texts are equal
  // exactly when they are the same text: the order that sorted the last such mapping sorts this
  // one while its keys are the same texts in the same order. Equal keys (a str subclass may keep
  // two) stay in the order they came, so that the later one still wins.
  const auto same_key = [&](std::size_t i) {
    return entries_[base + i].key.interned_text().data() == last_keys_[i];
  };
  bool same = last_keys_.size() == n;
  for (std::size_t i = 0; same && i < n; ++i) same = same_key(i);
  if (!same) {
    last_keys_.resize(n);
    last_order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      last_keys_[i] = entries_[base + i].key.interned_text().data();
      last_order_[i] = static_cast<std::uint32_t>(i);
    }
    const auto key_less = [&](std::uint32_t a, std::uint32_t b) {
      return ObjectKey::cmp(entries_[base + a].key, entries_[base + b].key) < 0;
    };
    if (!telva_base::stoppable_stable_sort(last_order_.begin(), last_order_.end(), key_less,
                                           [this] { return check_.due(); })) {
      last_keys_.clear();  // the order is cut short: it sorts nothing
      return std::nullopt;
    }
  }
  pairs.reserve(n);
  std::size_t look = telva_base::kMergeStride;
  for (std::uint32_t i : last_order_) {
    // Entries gathered in key order are out of cache: millions take a while.
    if (--look == 0) {
      if (check_.due()) {
        runtime::release_later(std::move(pairs));
        return std::nullopt;
      }
      look = telva_base::kMergeStride;
    }
    pairs.push_back(std::move(entries_[base + i]));
  }
  entries_.erase(begin, entries_.end());
  return pairs;
}

std::optional<Value> Driver::finish_mapping(Frame& frame) {
  std::optional<std::vector<ObjectEntry>> taken = take_entries_sorted(frame.entries_base);
  if (!taken) return std::nullopt;
  std::vector<ObjectEntry> pairs = std::move(*taken);
  std::optional<value::Object> sorted = value::Object::from_pairs(std::move(pairs), check_);
  if (!sorted) {
    runtime::release_later(std::move(pairs));  // NOLINT(bugprone-use-after-move): left on a stop
    return std::nullopt;
  }
  value::Object object = std::move(*sorted);
  if (!frame.py_class) {
    TELVA_CHECK(frame.map_kind == MappingKind::Dict,
                "a custom or failed object without its class record");
    return Value::object(std::move(object));
  }
  PyClass& c = *frame.py_class;
  switch (frame.map_kind) {
    case MappingKind::Dict:
      object = std::move(object).into_class(value::ClassKind::DictSubclass, c.display_name,
                                            c.identity, 0, 0, 1, {}, std::nullopt);
      break;
    case MappingKind::Custom:
      object = std::move(object).into_class(value::ClassKind::Custom, c.display_name, c.identity,
                                            c.item_length, c.rough_length_base, c.type_change_base,
                                            std::move(c.class_attribute_names), c.address);
      break;
    case MappingKind::Failed:
      TELVA_CHECK(c.address.has_value(), "a failed object without its address");
      object = std::move(object).into_class(value::ClassKind::Failed, c.display_name, c.identity, 0,
                                            0, 1, {}, c.address);
      break;
  }
  return Value::object(std::move(object));
}

void Driver::pop_frame() {
  Frame& frame = frames_.back();
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(frame.items_base), items_.end());
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(frame.entries_base),
                 entries_.end());
  snapshot_.erase(snapshot_.begin() + static_cast<std::ptrdiff_t>(frame.snapshot_base),
                  snapshot_.end());
  frames_.pop_back();
}

bool Driver::recover(PythonError error) {
  if (fatal_ || !error.is_exception()) {
    error.restore();
    return false;
  }
  std::size_t g = frames_.size();
  while (g > 0 && !frames_[g - 1].has_address()) --g;
  if (g == 0) {
    error.restore();
    return false;
  }
  --g;
  SharedText name = frames_[g].py_class->display_name;
  std::uintptr_t address = *frames_[g].py_class->address;
  remember_failure(g);
  while (frames_.size() > g) {
    if (frames_.back().has_address()) held_.leave_object();
    pop_frame();
  }
  current_.reset();
  pending_ = object_failure(std::move(error), name, address, held_);
  pending_height_ = 0;
  return true;
}

bool Driver::classify_current(Step& next) {
  TELVA_CHECK(current_, "a conversion round without an object to classify");
  if (frames_.size() > max_depth_) {
    if (PyObject* error_class = runtime::max_depth_error()) {
      runtime::raise_message(error_class,
                             "python object nesting exceeds the configured max_depth (" +
                                 std::to_string(max_depth_) +
                                 ") while converting to telva's internal value model, at " +
                                 FramesPath(frames_, frames_.size()).text());
    }
    return false;
  }
  const int scalar = convert_scalar(current_.get());
  if (scalar != 0) {
    current_.reset();
    next = Step::Store;
    if (scalar > 0) return true;
    pending_.reset();
    return false;
  }
  met_code_epoch_ = held_.code_epoch();
  std::optional<ConvertStep> step = classify(current_.get(), current_in_set_);
  if (!step) return false;
  switch (step->kind) {
    case ConvertStep::Kind::Finished:
      if (step->value.is_str() && !step->value.as_str().is_utf8()) saw_wtf8_ = true;
      pending_ = std::move(step->value);
      current_.reset();
      next = Step::Store;
      return true;
    case ConvertStep::Kind::StartSequence:
      if (!start_sequence(*step)) return false;
      break;
    case ConvertStep::Kind::StartMapping:
      if (!start_mapping(*step)) return false;
      break;
  }
  // An empty container is finished at once; otherwise its first child comes next.
  next = pending_ ? Step::Store : Step::Classify;
  return true;
}

bool Driver::store_pending(Step& next) {
  TELVA_CHECK(pending_.has_value(), "a conversion round without a finished value to store");
  Frame& frame = frames_.back();
  return frame.is_map ? store_entry(frame, next) : store_item(frame, next);
}

bool Driver::store_item(Frame& frame, Step& next) {
  items_.push_back(std::move(*pending_));
  pending_.reset();
  frame.height = std::max(frame.height, pending_height_ + 1);
  pending_height_ = 0;
  ++frame.count;
  const int got = next_item(frame);
  if (got < 0) return false;
  if (got > 0) {
    next = Step::Classify;
    return true;
  }
  pending_ = finish_sequence(frame);
  if (!pending_) return stopped();
  pending_height_ = frame.height;
  pop_frame();
  next = Step::Store;
  return true;
}

bool Driver::store_entry(Frame& frame, Step& next) {
  TELVA_CHECK(frame.key.has_value(), "an entry value without its key");
  entries_.emplace_back(std::move(*frame.key), std::move(*pending_));
  pending_.reset();
  frame.height = std::max(frame.height, pending_height_ + 1);
  pending_height_ = 0;
  frame.key.reset();
  const int got = next_entry(frame, frames_.size() - 1);
  if (got > 0) {
    next = Step::Classify;
    return true;
  }
  if (got == 0) {
    if (frame.has_address()) {
      held_.leave_object();
      hand_down_finished(frames_.size() - 1, *frame.py_class->address);
    }
    pending_ = finish_mapping(frame);
    if (!pending_) return stopped();
    pending_height_ = frame.height;
    pop_frame();
    next = Step::Store;
    return true;
  }
  // A custom object whose attribute name cannot be converted becomes its own failure token; any
  // other mapping passes the error outwards from its own path.
  if (!frame.has_address() || fatal_) {
    pop_frame();
    return false;
  }
  PythonError error = PythonError::fetch();
  if (!error.is_exception()) {
    error.restore();
    pop_frame();
    return false;
  }
  SharedText name = frame.py_class->display_name;
  const std::uintptr_t address = *frame.py_class->address;
  hand_down_finished(frames_.size() - 1, 0);
  held_.leave_object();
  pop_frame();
  pending_ = object_failure(std::move(error), name, address, held_);
  pending_height_ = 0;
  next = Step::Store;
  return true;
}

std::optional<Converted> Driver::run(PyObject* root) {
  held_.forget_ancestors();
  current_ = PyRef::borrow(root);
  current_in_set_ = false;
  Step step = Step::Classify;
  for (;;) {
    if (step == Step::Store && frames_.empty())
      return Converted{std::move(*pending_), saw_wtf8_, pending_height_};
    // Builtin containers and scalars run no Python code, so nothing else would notice Ctrl-C
    // while a large tree is converted. What a handler raises ends the conversion whatever it is.
    // Between rounds the driver holds its own references only.
    if (check_.step()) {
      stopped();
      return std::nullopt;
    }
    held_.note_lock_turns(runtime::lock_turns_lent());
    if (step == Step::Classify ? classify_current(step) : store_pending(step)) {
      TELVA_CHECK(step == Step::Store ? pending_.has_value() : static_cast<bool>(current_),
                  "a conversion round that left neither a value to store nor an object to "
                  "classify");
      continue;
    }
    // An error below a custom object turns that object into its failure token; anywhere else it
    // ends the conversion.
    if (!recover(PythonError::fetch())) return std::nullopt;
    step = Step::Store;
  }
}

}  // namespace

Value object_failure(PythonError error, const SharedText& display_name, std::uintptr_t address,
                     Held& held) {
  std::string identity = identity_text(reinterpret_cast<const void*>(address));
  value::Builder builder;
  Value token = builder.opaque(display_name, SharedText(identity));
  held.record_failure(std::move(identity), std::move(error));
  return token;
}

std::optional<Converted> to_value(PyObject* object, std::size_t max_depth, Held& held,
                                  runtime::SignalStop* stop) {
  const PyCache* cache = py_cache();
  if (cache == nullptr) return std::nullopt;
  Types types{cache->datetime_type, cache->date_type, cache->time_type, cache->timedelta_type};
  Driver driver(max_depth, held, types, stop);
  return driver.run(object);
}

}  // namespace varnel::convert
