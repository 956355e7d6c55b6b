// Import of Arrow C data interface schemas (struct ArrowSchema) of any depth the diff accepts.
//
// Arrow C++'s importer recurses once per nesting level and refuses trees more than 63 levels
// deep ("Recursion level in ArrowSchema struct exceeded"), while the table diff accepts columns
// whose leaf sits at level 128. The raw tree is therefore first walked here with an explicit
// stack (`inspect_schema`), which checks that it is a well-formed tree and measures it. Subtrees
// at most `kArrowImportHeight` levels high are then handed to Arrow's own importer whole; only the
// nested nodes above them (lists, structs, maps, unions, run-end encoded and dictionary nodes) are
// built here, with Arrow's type factories, so that both paths give the same types, names,
// nullability, metadata and extension types.
//
// These functions never take ownership of the C schema: they read it in place (Arrow's importer
// is given copies whose release callback does nothing), and the producer's release stays with
// whoever owns the struct.
#pragma once

#include <arrow/c/abi.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace telva_arrow::c_data {

// The highest tree the importers build (levels below the root). It bounds the recursion over the
// nested nodes built here; the diff itself refuses columns deeper than 128 in its own checks.
inline constexpr std::int64_t kMaxImportHeight = 256;

// What the walk over a raw schema tree found.
struct SchemaTree {
  // Levels below the root (a leaf has height 0). Children and the dictionary of a node count as
  // one level below it. At most kInspectLimit (c_schema_import_internal.hpp).
  std::int64_t height = 0;
  // The height of each direct child of the root, in order. When the walk stopped at
  // kInspectLimit, the list ends with the child it stopped in.
  std::vector<std::int64_t> child_heights;
  // Height of every node that was walked.
  std::unordered_map<const ArrowSchema*, std::int64_t> node_heights;
};

// Walks the tree with an explicit stack. Fails with Invalid when the root is released or a node
// is malformed: a null format, a negative child count, a null children array or child, or a node
// reached twice (a shared child or a cycle).
arrow::Result<SchemaTree> inspect_schema(const ArrowSchema& schema);

// The field a C schema describes (name, type, nullability, metadata). Fails when the tree is
// malformed or higher than kMaxImportHeight.
arrow::Result<std::shared_ptr<arrow::Field>> import_field(const ArrowSchema& schema);

// The schema a C schema of struct type describes: the struct's children as fields and its
// metadata as schema metadata. A non-struct type, a struct that names a registered extension type
// included, fails with Invalid "Cannot import schema: ArrowSchema describes non-struct type {type}"
// (the type in the project's display text).
arrow::Result<std::shared_ptr<arrow::Schema>> import_schema(const ArrowSchema& schema);

// Owns a C schema that was handed to us (a stream's schema, a capsule's moved struct) and
// releases it exactly once.
class OwnedSchema {
 public:
  OwnedSchema() noexcept;
  OwnedSchema(OwnedSchema&& other) noexcept;
  OwnedSchema& operator=(OwnedSchema&&) = delete;
  OwnedSchema(const OwnedSchema&) = delete;
  ~OwnedSchema();

  ArrowSchema* get() noexcept { return &schema_; }
  const ArrowSchema& operator*() const noexcept { return schema_; }
  bool released() const noexcept { return schema_.release == nullptr; }

 private:
  ArrowSchema schema_;
};

}  // namespace telva_arrow::c_data
