// Release of values without recursion: a tree of any depth is taken apart on one explicit stack.
#include <memory>
#include <utility>
#include <vector>

#include "telva_core/value/value.hpp"

namespace telva_core::value {

using datetime::Date;
using datetime::DateTime;
using datetime::Time;
using datetime::TimeDelta;
using layout::Boxed;

namespace {

// Children that may themselves hold children; a container whose children are all scalars (and
// keys, which are shallow) can be freed directly without the release stack.
bool has_container_child(const Value& v) noexcept {
  if (v.is_object()) {
    for (const auto& e : v.as_object().entries()) {
      if (e.value.is_container()) return true;
    }
    return false;
  }
  for (const auto& item : v.items()) {
    if (item.is_container()) return true;
  }
  return false;
}

}  // namespace

void Value::destroy_shallow() noexcept {
  switch (h_.kind) {
    case ValueKind::Null:
    case ValueKind::Bool:
      break;
    case ValueKind::Number:
      num_.~Number();
      break;
    case ValueKind::Str:
      str_.~Str();
      break;
    case ValueKind::DateTime:
      if (h_.flags & Value::kBoxedFlag) delete static_cast<Boxed<DateTime>*>(payload());
      break;
    case ValueKind::Date:
      if (h_.flags & Value::kBoxedFlag) delete static_cast<Boxed<Date>*>(payload());
      break;
    case ValueKind::Time:
      if (h_.flags & Value::kBoxedFlag) delete static_cast<Boxed<Time>*>(payload());
      break;
    case ValueKind::TimeDelta:
      if (h_.flags & Value::kBoxedFlag) delete static_cast<Boxed<TimeDelta>*>(payload());
      break;
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet:
      delete static_cast<Typed*>(payload());
      break;
    case ValueKind::Object: {
      Object* object = static_cast<Object*>(payload());
      object->~Object();
      ::operator delete(static_cast<void*>(object));
      break;
    }
  }
  h_ = Header{ValueKind::Null, 0, 0, 0, 0};
}

void Value::destroy() noexcept {
  if (!is_container() || !has_container_child(*this)) {
    destroy_shallow();
    return;
  }
  // Deep tree: move every child onto one explicit stack and release the emptied nodes one by one,
  // so the native stack stays flat whatever the depth.
  std::vector<Value> stack;
  take_children(*this, stack);
  destroy_shallow();
  while (!stack.empty()) {
    Value v = std::move(stack.back());
    stack.pop_back();
    if (v.is_container() && has_container_child(v)) take_children(v, stack);
  }
}

void take_children(Value& value, std::vector<Value>& stack) {
  switch (value.kind()) {
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      auto& items = static_cast<Typed*>(value.payload())->items;
      for (auto& item : items) stack.push_back(std::move(item));
      items.clear();
      break;
    }
    case ValueKind::Object: {
      Object& object = *static_cast<Object*>(value.payload());
      const bool packed = object.packed_ != nullptr;
      ObjectEntry* entries = packed ? object.packed_ : object.entries_.data();
      const std::size_t n = packed ? object.packed_size_ : object.entries_.size();
      for (std::size_t i = 0; i < n; ++i) {
        ObjectEntry& e = entries[i];
        if (e.key.kind_ == KeyKind::Value && e.key.value_ != nullptr) {
          stack.push_back(std::move(*e.key.value_));
        }
        stack.push_back(std::move(e.value));
      }
      if (packed) {
        std::destroy_n(entries, n);
        object.packed_size_ = 0;
      } else {
        object.entries_.clear();
      }
      break;
    }
    default:
      break;
  }
}

Object::~Object() {
  if (packed_ != nullptr) std::destroy_n(packed_, packed_size_);
}

}  // namespace telva_core::value
