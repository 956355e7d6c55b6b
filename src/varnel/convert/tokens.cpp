// Tokens after the conversion: the on-demand answers a diff pass asks for, and the re-rendering of
// a report whose inputs held tokens.
#include "varnel/convert/tokens.hpp"

#include <memory>
#include <utility>

#include "telva_base/utf8.hpp"
#include "telva_core/diff/dispatch.hpp"
#include "telva_core/path.hpp"
#include "telva_core/rendered_at.hpp"
#include "varnel/runtime/errors.hpp"
#include "varnel/runtime/worker.hpp"

namespace varnel::convert {

using runtime::GilEnsure;
using runtime::PyRef;
using runtime::PythonError;

namespace value = telva_core::value;
namespace path = telva_core::path;
using telva_core::diff::options::Resolution;
using value::ObjectEntry;
using value::Value;

namespace {

// Whether a converted value is the failure token of the very object that was asked about:
// answering it would make the engine ask about the same identity again, without end.
bool is_own_token(const Value& v, std::string_view identity) {
  if (!v.is_object()) return false;
  const value::ObjectClass* record = v.as_object().object_class();
  return record != nullptr && record->kind >= value::ClassKind::Opaque &&
         record->kind != value::ClassKind::Failed && record->identity.view() == identity;
}

// Whether an object always converts to a single scalar, so that its answer holds no token.
bool converts_to_scalar(PyObject* object) {
  return object == Py_None || PyBool_Check(object) || PyLong_CheckExact(object) ||
         PyFloat_CheckExact(object) || PyUnicode_CheckExact(object);
}

// Whether a value holds a token the resolver would answer with a value that may hold tokens in
// turn. Such an answer can hold the token it answers, or lead back to it through other answers,
// so the diff may follow it down to max_depth: only a pass on the worker may answer it. Needs the
// interpreter lock.
bool holds_answerable_token(const Value& v, const Held& held) {
  std::vector<const Value*> stack{&v};
  while (!stack.empty()) {
    const Value* at = stack.back();
    stack.pop_back();
    if (at->kind() == value::ValueKind::List || at->kind() == value::ValueKind::Tuple) {
      for (const Value& item : at->items()) stack.push_back(&item);
    } else if (at->is_object()) {
      const value::ObjectClass* record = at->as_object().object_class();
      if (record != nullptr &&
          (record->kind == value::ClassKind::Opaque || record->kind == value::ClassKind::Cycle)) {
        PyObject* token = held.token(record->identity.view());
        if (token != nullptr && !converts_to_scalar(token)) return true;
        continue;
      }
      for (const ObjectEntry& entry : at->as_object().entries()) stack.push_back(&entry.value);
    }
  }
  return false;
}

std::string display_text(const value::Str& s) {
  return s.is_utf8() ? std::string(s.bytes()) : telva_base::utf8::decode_lossy(s.bytes());
}

// value::rendered_at with the token paths made absolute under the entry's path text.
Value rendered_at(const Value& v, const std::string& entry_path, std::vector<Unrendered>& tokens) {
  path::Path working;
  std::vector<value::Unrendered> local;
  Value rendered = value::rendered_at(v, working, local);
  for (value::Unrendered& u : local) {
    std::string below = display_text(path::render_path(u.path)).substr(4);
    tokens.push_back(
        Unrendered{entry_path + below, std::move(u.display_name), std::move(u.identity)});
  }
  return rendered;
}

}  // namespace

const Value* TokenIndex::find(std::string_view identity, const Value& t1, const Value& t2) {
  if (!map_) {
    map_.emplace();
    std::vector<const Value*> stack{&t2, &t1};
    while (!stack.empty()) {
      const Value* v = stack.back();
      stack.pop_back();
      if (v->kind() == value::ValueKind::List || v->kind() == value::ValueKind::Tuple) {
        for (const Value& item : v->items()) stack.push_back(&item);
      } else if (v->is_object()) {
        const value::ObjectClass* record = v->as_object().object_class();
        if (record == nullptr || !record->address) continue;
        (*map_)[identity_text(reinterpret_cast<const void*>(*record->address))] = v;
        for (const ObjectEntry& entry : v->as_object().entries()) stack.push_back(&entry.value);
      }
    }
  }
  auto found = map_->find(std::string(identity));
  return found == map_->end() ? nullptr : found->second;
}

std::optional<Resolution> resolve_token(std::string_view identity, Held& held, const Value& t1,
                                        const Value& t2, TokenIndex& index, bool forced) {
  // A cycle target that the inputs hold is answered from them, without the interpreter.
  if (held.is_cycle_target(identity)) {
    if (const Value* inside = index.find(identity, t1, t2)) {
      // An on-demand conversion met this cycle during an inline pass: the target leads back to
      // itself, so only the worker may follow it.
      if (!forced) {
        held.request_worker();
        return std::nullopt;
      }
      return Resolution::borrowed(*inside);
    }
  }
  GilEnsure gil;
  auto answer = [&](const std::shared_ptr<const Value>& v) -> std::optional<Resolution> {
    if (!forced && (telva_core::diff::dispatch::deeper_than(*v, runtime::kInlineDepth) ||
                    holds_answerable_token(*v, held))) {
      held.request_worker();
      return std::nullopt;
    }
    return Resolution::owned(v);
  };
  if (const std::shared_ptr<const Value>* done = held.converted(identity)) {
    if (!*done) return std::nullopt;
    return answer(*done);
  }
  // Held here: the conversion below may replace the token's entry.
  PyRef object = PyRef::borrow(held.token(identity));
  if (!object) return std::nullopt;
  // While a diff runs on the worker, the caller has let go of the interpreter and other threads
  // may have changed any object since the inputs were converted.
  held.note_code_ran();
  std::optional<Converted> converted = to_value(object.get(), held.max_depth(), held);
  if (!converted) {
    held.record_conversion_error(std::string(identity), PythonError::fetch());
    return std::nullopt;
  }
  if (converted->saw_wtf8) held.note_wtf8();
  if (is_own_token(converted->value, identity)) {
    // Its error is stored as the failure of the same identity, so a report that has to show the
    // token raises it.
    held.remember_converted(std::string(identity), nullptr);
    return std::nullopt;
  }
  auto shared = std::make_shared<const Value>(std::move(converted->value));
  held.remember_converted(std::string(identity), shared);
  return answer(shared);
}

std::variant<Value, std::vector<Unrendered>> render_report(const Value& output) {
  if (!output.is_object()) return output.clone();
  std::vector<Unrendered> tokens;
  std::vector<ObjectEntry> categories;
  for (const ObjectEntry& category : output.as_object().entries()) {
    if (!category.value.is_object()) {
      categories.push_back(ObjectEntry{category.key.clone(), category.value.clone()});
      continue;
    }
    std::string_view name = category.key.string_bytes();
    bool changes = name == "type_changes" || name == "values_changed";
    std::vector<ObjectEntry> entries;
    for (const ObjectEntry& entry : category.value.as_object().entries()) {
      std::string path_text = entry.key.is_string()
                                  ? display_text(value::Str::from_bytes(entry.key.string_bytes()))
                                  : std::string();
      Value rendered;
      if (changes && entry.value.is_object()) {
        std::vector<ObjectEntry> fields;
        for (const ObjectEntry& field : entry.value.as_object().entries()) {
          bool shown =
              field.key.kind() == value::KeyKind::Interned &&
              (field.key.string_bytes() == "new_value" || field.key.string_bytes() == "old_value");
          fields.push_back(
              ObjectEntry{field.key.clone(), shown ? rendered_at(field.value, path_text, tokens)
                                                   : field.value.clone()});
        }
        rendered = Value::object(value::Object::from_pairs(std::move(fields)));
      } else {
        rendered = rendered_at(entry.value, path_text, tokens);
      }
      entries.push_back(ObjectEntry{entry.key.clone(), std::move(rendered)});
    }
    categories.push_back(ObjectEntry{category.key.clone(),
                                     Value::object(value::Object::from_pairs(std::move(entries)))});
  }
  if (!tokens.empty()) return tokens;
  return Value::object(value::Object::from_pairs(std::move(categories)));
}

// The error is made, not raised: the construction raises it once the rendering is over.
PyRef token_error(const Unrendered& token, const Held& held) {
  if (const PythonError* failed = held.failure(token.identity))
    return PyRef::borrow(failed->value());
  if (const PythonError* stored = held.conversion_error(token.identity)) {
    PyObject* max_depth_error = runtime::max_depth_error();
    if (max_depth_error == nullptr) return PyRef();
    if (PyObject_IsInstance(stored->value(), max_depth_error) == 1) {
      return runtime::new_error(max_depth_error, "the " + token.display_name +
                                                     " class attribute at " + token.path +
                                                     " is nested past the configured max_depth (" +
                                                     std::to_string(held.max_depth()) + ")");
    }
  }
  std::string message = "cannot report the " + token.display_name + " at " + token.path +
                        ": telva compares a value it does not convert (a type Varnel routes to a "
                        "handler telva lacks, or a shared class attribute telva could not "
                        "convert) only by identity, and cannot render it";
  return runtime::new_error(PyExc_TypeError, message);
}

}  // namespace varnel::convert
