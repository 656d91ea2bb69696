// Strict JSON over Boost.JSON.
//
// Parsing refuses a member given twice in any object at any depth (Boost.JSON alone silently keeps
// the last one), invalid UTF-8, nesting deeper than kMaxDepth, and anything after the document.
// Integers stay exact up to 64 bits (signed or unsigned). No exception leaves these functions.
//
// `Fields` decodes typed records: wrongly typed or missing members are refused with the caller's
// code, absent and null stay distinguishable, and `only` refuses unknown members.
//
// `Writer` writes compact JSON: members in the order the caller writes them (record order), or,
// for a whole value, in ascending byte order of the keys; 32-bit floats in their shortest
// round-trip form.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/common/error.hpp"

namespace zelvo::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

inline constexpr std::size_t kMaxDepth = 64;

// A reusable strict parser: it keeps its buffers between documents, which matters on the frame
// path. Not thread-safe; use one per thread.
class StrictParser {
 public:
  StrictParser();
  ~StrictParser();
  StrictParser(const StrictParser&) = delete;
  StrictParser& operator=(const StrictParser&) = delete;

  std::optional<Value> parse(std::string_view text);

  // Parses like `parse`, but a string value of at least `min_bytes` that stands in `text` without
  // escapes is not copied into the tree: the tree holds an empty string in its place and `lent`
  // gives its characters as a view into `text`. For documents that are mostly one large string
  // (a frame reply carries up to 1.8 MB of image text), which would otherwise be copied whole.
  // The document itself is never lent, only strings inside an object or array.
  std::optional<Value> parse_lending(std::string_view text, std::size_t min_bytes);

  // The characters a string of the last parse stands for: its view into the parsed text when the
  // parse lent it, otherwise the string's own characters. nullopt for a value that is not a
  // string. Lent strings are known by the address of their value in the tree that parse returned,
  // so that tree may be moved but not copied; the views live as long as the parsed text and until
  // the next parse.
  std::optional<std::string_view> text_of(const Value& value) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot strict parse.
std::optional<Value> parse_strict(std::string_view text);

// An estimate of the heap memory that a value tree holds, the allocator's own overhead included,
// never below what the tree's allocations ask for. A parsed value costs up to about 12 times its
// text (`[[0],[0],...]`), so whatever holds parsed values for a while bounds them by this rather
// than by the length of their text.
std::size_t footprint(const Value& value);

// Reads the members of one JSON object. Every failure is the code given at construction.
class Fields {
 public:
  Fields(const Object& object, std::string_view error_code)
      : object_(&object), error_code_(error_code) {}
  // Refuses a value that is not an object.
  static Result<Fields> of(const Value& value, std::string_view error_code);

  const Object& object() const noexcept { return *object_; }
  Error error() const { return Error(error_code_); }
  std::unexpected<Error> failure() const { return fail(error_code_); }

  // Member lookup: nullptr when absent; a present null is a value whose is_null() is true.
  const Value* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  // Required members: present, not null, and of the type asked for.
  Result<std::string_view> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::int64_t> int64(std::string_view key) const;
  Result<std::uint64_t> uint64(std::string_view key) const;
  // Any JSON number (integers converted).
  Result<double> number(std::string_view key) const;
  Result<const Object*> object(std::string_view key) const;
  Result<const Array*> array(std::string_view key) const;

  // Optional members: absent or null give nullopt; any other type is refused.
  Result<std::optional<std::string_view>> optional_string(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_int64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_uint64(std::string_view key) const;
  Result<std::optional<double>> optional_number(std::string_view key) const;
  Result<const Object*> optional_object(std::string_view key) const;  // nullptr when absent/null
  Result<const Array*> optional_array(std::string_view key) const;    // nullptr when absent/null

  // Refuses any member whose key is not in `allowed`.
  Status only(std::initializer_list<std::string_view> allowed) const;

 private:
  const Object* object_;
  std::string_view error_code_;
};

// Value conversions with the same rules as `Fields`.
std::optional<std::int64_t> to_int64(const Value& value);
std::optional<std::uint64_t> to_uint64(const Value& value);
std::optional<double> to_number(const Value& value);

enum class KeyOrder { as_stored, ascending };

// Compact JSON writer appending to a string. Commas and colons are placed by the writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& string(std::string_view text);
  Writer& int64(std::int64_t v);
  Writer& uint64(std::uint64_t v);
  // Shortest text that reads back as the same float; non-finite values are written as null.
  Writer& f32(float v);
  // Shortest text that reads back as the same double; non-finite values are written as null.
  Writer& f64(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A whole value; objects in stored order or in ascending byte order of their keys, at every
  // depth.
  Writer& value(const Value& v, KeyOrder order);

  // Appends already encoded JSON as one value (the caller vouches for it).
  Writer& raw(std::string_view json);

 private:
  void separate();
  std::string* out_;
  std::vector<bool> first_{};  // one entry per open container: no member written yet
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal.
void append_quoted(std::string& out, std::string_view text);

// Whole-value serialisation.
std::string write(const Value& value, KeyOrder order);

}  // namespace zelvo::json
