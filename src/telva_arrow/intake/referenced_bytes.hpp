// The bytes of its buffers that an array's rows reach, as the memory budget charges a batch that
// passed its checks.
//
// Arrow C++ measures this too (`arrow::util::ReferencedBufferSize`), but reads what lies outside
// an array's window to do it: a dense union's type ids from the start of their buffer, whatever
// the offset, and the children of a sliced parent from their own start. The checks read only the
// windows the rows reach, and pyarrow's full validation does not look before a union's offset
// either, so those bytes may hold anything, and a type id there that names no child made Arrow's
// measure read past its tables. This walk reads exactly what the checks read: the offsets at the
// ends of a window, a dense union's type ids and offsets within its window, run ends.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>

namespace telva_arrow::intake {

// The bytes of `data`'s buffers that its rows reach, at any depth: the bits and values of the
// window, the data between the first and last offset of a binary or list window, every data
// buffer of a view type, a dictionary whole. `data` must have passed the intake's checks.
std::uint64_t referenced_bytes(const arrow::ArrayData& data);

}  // namespace telva_arrow::intake
