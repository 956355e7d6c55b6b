// The texts of str dict keys, remembered per key object, for the conversions and the pair walk.
// The keys of a tree are mostly the same few str objects over and over; remembering the text per
// object skips reading, hashing and comparing their bytes for every record.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "telva_core/value/shared_text.hpp"
#include "telva_core/value/value.hpp"
#include "varnel/runtime/py_ref.hpp"

namespace varnel::convert {

class KeyTextCache {
 public:
  // Texts are interned in `interner`, which must outlive the cache.
  explicit KeyTextCache(telva_core::value::Interner& interner) : interner_(interner) {}
  KeyTextCache(const KeyTextCache&) = delete;
  KeyTextCache& operator=(const KeyTextCache&) = delete;

  // The UTF-8 bytes of `key`, a str (subclasses included), as the str itself keeps them: good
  // while the str lives. False, with no Python error left set, when the str holds a lone
  // surrogate: its bytes are WTF-8, which each caller handles its own way.
  bool utf8(PyObject* key, std::string_view& out) {
    Slot& slot = slots_[slot_of(key)];
    if (slot.key.get() != key && !fill(slot, key)) return false;
    out = slot.utf8;
    return true;
  }

  // The interned text of `key`, or null as for utf8. Interned on first request only, so a walk
  // that never builds values pays nothing for it. The pointer is good until the next lookup; the
  // text it refers to lives as long as the interner.
  const telva_core::SharedText* interned(PyObject* key) {
    Slot& slot = slots_[slot_of(key)];
    if (slot.key.get() != key && !fill(slot, key)) return nullptr;
    if (!slot.interned) {
      slot.text = interner_.intern(slot.utf8);
      slot.interned = true;
    }
    return &slot.text;
  }

 private:
  struct Slot {
    // Held, so that a remembered address cannot be reused by another str meanwhile.
    runtime::PyRef key;
    std::string_view utf8;
    telva_core::SharedText text;
    bool interned = false;
  };

  // Direct-mapped on the object's address. Small objects sit 16 or 32 bytes apart, so the address
  // is mixed before it picks a slot; plain low bits made the few hot keys of a tree share slots and
  // evict each other on every record.
  static constexpr unsigned kSlotBits = 10;
  static std::size_t slot_of(const PyObject* key) noexcept {
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(key) * std::uint64_t{0x9E3779B97F4A7C15}) >>
        (64 - kSlotBits));
  }
  // Remembers `key` in its slot; false, leaving the slot as it was, for a lone surrogate.
  bool fill(Slot& slot, PyObject* key);

  telva_core::value::Interner& interner_;
  std::vector<Slot> slots_ = std::vector<Slot>(std::size_t{1} << kSlotBits);
};

}  // namespace varnel::convert
