#include "zelvo/common/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

namespace zelvo::json {

namespace bj = boost::json;

namespace {

// Builds the value tree like Boost.JSON's own parser, and also remembers the keys of every open
// object so that a member given twice is refused when its object closes.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  StrictHandler() = default;

  bj::value_stack st;

  void reset() {
    st.reset();
    key_text_.clear();
    keys_.clear();
    object_starts_.clear();
    in_key_ = false;  // a refused document may have ended inside a key
    number_text_.clear();
    text_ = {};
    lend_from_ = kNoLending;
    depth_ = 0;
    strings_ = 0;
    loans_.clear();
  }

  // Strings of at least `min_bytes` that lie whole inside `text` are lent rather than copied.
  void lend_from(std::string_view text, std::size_t min_bytes) {
    text_ = text;
    lend_from_ = min_bytes;
  }

  // A lent string: its place among the document's string values (in document order) and its text.
  struct Loan {
    std::size_t index;
    std::string_view text;
  };
  const std::vector<Loan>& loans() const { return loans_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    ++depth_;
    object_starts_.push_back(keys_.size());
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code& ec) {
    const std::size_t start = object_starts_.back();
    object_starts_.pop_back();
    if (has_duplicate(start)) {
      ec = bj::error::syntax;
      return false;
    }
    key_text_.resize(keys_.empty() || start == keys_.size() ? key_text_.size()
                                                            : keys_[start].offset);
    keys_.resize(start);
    --depth_;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    --depth_;
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!in_key_) {
      keys_.push_back({key_text_.size(), 0});
      in_key_ = true;
    }
    key_text_.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (!in_key_) keys_.push_back({key_text_.size(), 0});
    in_key_ = false;
    key_text_.append(s.data(), s.size());
    keys_.back().size = key_text_.size() - keys_.back().offset;
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t total, bj::error_code&) {
    const std::size_t index = strings_++;
    // `total == s.size()`: the whole string came in one piece, so `s` is either the text itself
    // (no escapes) or the parser's own scratch buffer, which `inside` tells apart.
    if (total == s.size() && s.size() >= lend_from_ && depth_ > 0 && inside(s)) {
      loans_.push_back({index, std::string_view(s.data(), s.size())});
      st.push_string(bj::string_view());
      return true;
    }
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_text_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_text_.clear();
    st.push_uint64(u);
    return true;
  }
  // The number reader gives NaN for a zero with a huge exponent ("0e400") and infinity for a
  // number beyond the double range ("1e400"): the first is a zero, the second has no double and
  // refuses the document.
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    if (!std::isfinite(d)) {
      number_text_.append(s.data(), s.size());
      const std::string_view text(number_text_);
      const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
      if (mantissa.find_first_not_of("-0.") != std::string_view::npos) {
        ec = bj::error::exponent_overflow;
        return false;
      }
      d = text.starts_with('-') ? -0.0 : 0.0;
    }
    number_text_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return false; }
  bool on_comment(bj::string_view, bj::error_code&) { return false; }

 private:
  struct KeySpan {
    std::size_t offset;
    std::size_t size;
  };

  std::string_view key(std::size_t i) const {
    return std::string_view(key_text_).substr(keys_[i].offset, keys_[i].size);
  }

  bool has_duplicate(std::size_t start) {
    const std::size_t n = keys_.size() - start;
    if (n < 2) return false;
    if (n <= 16) {
      for (std::size_t i = start; i < keys_.size(); ++i)
        for (std::size_t j = i + 1; j < keys_.size(); ++j)
          if (key(i) == key(j)) return true;
      return false;
    }
    sorted_.clear();
    for (std::size_t i = start; i < keys_.size(); ++i) sorted_.push_back(key(i));
    std::sort(sorted_.begin(), sorted_.end());
    return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end();
  }

  bool inside(bj::string_view s) const {
    const std::less_equal<const char*> le;
    return le(text_.data(), s.data()) && le(s.data() + s.size(), text_.data() + text_.size());
  }

  static constexpr std::size_t kNoLending = static_cast<std::size_t>(-1);

  std::string key_text_;
  std::string number_text_;  // the earlier parts of a number read in parts
  std::vector<KeySpan> keys_;
  std::vector<std::size_t> object_starts_;
  std::vector<std::string_view> sorted_;
  bool in_key_ = false;
  std::string_view text_;
  std::size_t lend_from_ = kNoLending;
  std::size_t depth_ = 0;    // open objects and arrays
  std::size_t strings_ = 0;  // string values seen so far
  std::vector<Loan> loans_;
};

// Finds the values of the lent strings by walking the tree in document order (objects keep their
// members in document order, and none is given twice), so that their final addresses are known.
// False when a lent place does not hold the empty string the parse put there.
class LoanFinder {
 public:
  LoanFinder(const std::vector<StrictHandler::Loan>& loans,
             std::vector<std::pair<const Value*, std::string_view>>& lent)
      : loans_(loans), lent_(lent) {}

  bool visit(const Value& v) {
    if (next_ == loans_.size()) return true;
    if (v.is_string()) {
      if (loans_[next_].index == strings_++) {
        if (!v.get_string().empty()) return false;
        lent_.emplace_back(&v, loans_[next_++].text);
      }
    } else if (v.is_object()) {
      for (const auto& member : v.get_object())
        if (!visit(member.value())) return false;
    } else if (v.is_array()) {
      for (const auto& element : v.get_array())
        if (!visit(element)) return false;
    }
    return true;
  }
  bool complete() const { return next_ == loans_.size(); }

 private:
  const std::vector<StrictHandler::Loan>& loans_;
  std::vector<std::pair<const Value*, std::string_view>>& lent_;
  std::size_t next_ = 0;
  std::size_t strings_ = 0;
};

bj::parse_options strict_options() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

}  // namespace

struct StrictParser::Impl {
  bj::basic_parser<StrictHandler> parser{strict_options()};
  std::vector<std::pair<const Value*, std::string_view>> lent;

  std::optional<Value> run(std::string_view text, std::size_t lend_from) {
    parser.reset();
    parser.handler().reset();
    lent.clear();
    if (lend_from != 0) parser.handler().lend_from(text, lend_from);
    try {
      bj::error_code ec;
      const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
      if (ec || used != text.size() || !parser.done()) return std::nullopt;
      std::optional<Value> result(parser.handler().st.release());
      const auto& loans = parser.handler().loans();
      if (!loans.empty()) {
        // The root is never lent, so the addresses found here survive moving the result.
        LoanFinder finder(loans, lent);
        if (!finder.visit(*result) || !finder.complete()) {
          lent.clear();
          return std::nullopt;
        }
      }
      return result;
    } catch (...) {
      // Allocation failure inside the value tree: refuse like any other bad document.
      lent.clear();
      return std::nullopt;
    }
  }
};

StrictParser::StrictParser() : impl_(std::make_unique<Impl>()) {}
StrictParser::~StrictParser() = default;

std::optional<Value> StrictParser::parse(std::string_view text) {
  return impl_->run(text, 0);
}

std::optional<Value> StrictParser::parse_lending(std::string_view text, std::size_t min_bytes) {
  return impl_->run(text, std::max<std::size_t>(min_bytes, 1));
}

std::optional<std::string_view> StrictParser::text_of(const Value& value) const {
  if (!value.is_string()) return std::nullopt;
  for (const auto& [lent_value, text] : impl_->lent)
    if (lent_value == &value) return text;
  const auto& s = value.get_string();
  return std::string_view(s.data(), s.size());
}

std::optional<Value> parse_strict(std::string_view text) {
  StrictParser parser;
  return parser.parse(text);
}

namespace {

// One heap block of `bytes`: a header and rounding to 16 bytes, 32 bytes at least, as the C
// library's allocator spends them (and a little more).
std::size_t block(std::size_t bytes) {
  return std::max<std::size_t>(32, (bytes + 16 + 15) / 16 * 16);
}

// Strings longer than this live in a block of their own; shorter ones inside the value.
constexpr std::size_t kInlineChars = 14;

}  // namespace

std::size_t footprint(const Value& value) {
  std::size_t total = sizeof(Value);
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value& v = *pending.back();
    pending.pop_back();
    if (const auto* s = v.if_string()) {
      // A table of size and capacity, the characters and their terminator.
      if (s->capacity() > kInlineChars) total += block(8 + s->capacity() + 1);
    } else if (const auto* a = v.if_array()) {
      // A table of size and capacity, then the elements.
      if (a->capacity() != 0) total += block(16 + a->capacity() * sizeof(Value));
      for (const Value& element : *a) pending.push_back(&element);
    } else if (const auto* o = v.if_object()) {
      // A table (size, capacity, hash salt), the members (a value, a key pointer and its length,
      // a link) and their hash buckets; each key in a block of its own.
      if (o->capacity() != 0) {
        total += block(32 + o->capacity() * (sizeof(bj::key_value_pair) + sizeof(std::uint32_t)));
      }
      for (const auto& member : *o) {
        total += block(member.key().size() + 1);
        pending.push_back(&member.value());
      }
    }
  }
  return total;
}

std::optional<std::int64_t> to_int64(const Value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

std::optional<std::uint64_t> to_uint64(const Value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0)
    return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

std::optional<double> to_number(const Value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return std::nullopt;
}

Result<Fields> Fields::of(const Value& value, std::string_view error_code) {
  if (!value.is_object()) return fail(error_code);
  return Fields(value.get_object(), error_code);
}

const Value* Fields::find(std::string_view key) const {
  return object_->if_contains(bj::string_view(key.data(), key.size()));
}

namespace {

// Shared shape of the typed getters: `convert` returns an optional of the wanted type.
template <class T, class Convert>
Result<T> required(const Fields& f, std::string_view key, Convert convert) {
  const Value* v = f.find(key);
  if (v == nullptr || v->is_null()) return f.failure();
  std::optional<T> out = convert(*v);
  if (!out) return f.failure();
  return *out;
}

template <class T, class Convert>
Result<std::optional<T>> optional(const Fields& f, std::string_view key, Convert convert) {
  const Value* v = f.find(key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  std::optional<T> out = convert(*v);
  if (!out) return f.failure();
  return out;
}

std::optional<std::string_view> as_string(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_string().data(), v.get_string().size());
}
std::optional<bool> as_bool(const Value& v) {
  if (!v.is_bool()) return std::nullopt;
  return v.get_bool();
}
std::optional<const Object*> as_object(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  return &v.get_object();
}
std::optional<const Array*> as_array(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  return &v.get_array();
}

}  // namespace

Result<std::string_view> Fields::string(std::string_view key) const {
  return required<std::string_view>(*this, key, as_string);
}
Result<bool> Fields::boolean(std::string_view key) const {
  return required<bool>(*this, key, as_bool);
}
Result<std::int64_t> Fields::int64(std::string_view key) const {
  return required<std::int64_t>(*this, key, to_int64);
}
Result<std::uint64_t> Fields::uint64(std::string_view key) const {
  return required<std::uint64_t>(*this, key, to_uint64);
}
Result<double> Fields::number(std::string_view key) const {
  return required<double>(*this, key, to_number);
}
Result<const Object*> Fields::object(std::string_view key) const {
  return required<const Object*>(*this, key, as_object);
}
Result<const Array*> Fields::array(std::string_view key) const {
  return required<const Array*>(*this, key, as_array);
}
Result<std::optional<std::string_view>> Fields::optional_string(std::string_view key) const {
  return optional<std::string_view>(*this, key, as_string);
}
Result<std::optional<bool>> Fields::optional_boolean(std::string_view key) const {
  return optional<bool>(*this, key, as_bool);
}
Result<std::optional<std::int64_t>> Fields::optional_int64(std::string_view key) const {
  return optional<std::int64_t>(*this, key, to_int64);
}
Result<std::optional<std::uint64_t>> Fields::optional_uint64(std::string_view key) const {
  return optional<std::uint64_t>(*this, key, to_uint64);
}
Result<std::optional<double>> Fields::optional_number(std::string_view key) const {
  return optional<double>(*this, key, to_number);
}
Result<const Object*> Fields::optional_object(std::string_view key) const {
  auto r = optional<const Object*>(*this, key, as_object);
  if (!r) return std::unexpected(r.error());
  return r->value_or(nullptr);
}
Result<const Array*> Fields::optional_array(std::string_view key) const {
  auto r = optional<const Array*>(*this, key, as_array);
  if (!r) return std::unexpected(r.error());
  return r->value_or(nullptr);
}

Status Fields::only(std::initializer_list<std::string_view> allowed) const {
  for (const auto& member : *object_) {
    const std::string_view k(member.key().data(), member.key().size());
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return failure();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Whether any of the eight bytes of `w` is a control character, '"' or '\\' (the bytes that need
// an escape), by the usual word-at-a-time tests for a zero byte and a byte below a bound.
bool any_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | zero_quote | zero_backslash) & kHigh) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Long plain runs (base64 text) are skipped eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (any_needs_escape(w)) break;
      i += 8;
    }
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_->push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  separate();
  out_->push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_->push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out_->push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_->push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  append_quoted(*out_, k);
  out_->push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view text) {
  separate();
  append_quoted(*out_, text);
  return *this;
}

namespace {
template <class T>
void append_number(std::string& out, T v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

Writer& Writer::int64(std::int64_t v) {
  separate();
  append_number(*out_, v);
  return *this;
}
Writer& Writer::uint64(std::uint64_t v) {
  separate();
  append_number(*out_, v);
  return *this;
}
Writer& Writer::f32(float v) {
  separate();
  if (std::isfinite(v))
    append_number(*out_, v);
  else
    out_->append("null");
  return *this;
}
Writer& Writer::f64(double v) {
  separate();
  if (std::isfinite(v))
    append_number(*out_, v);
  else
    out_->append("null");
  return *this;
}
Writer& Writer::boolean(bool v) {
  separate();
  out_->append(v ? "true" : "false");
  return *this;
}
Writer& Writer::null() {
  separate();
  out_->append("null");
  return *this;
}
Writer& Writer::raw(std::string_view json) {
  separate();
  out_->append(json);
  return *this;
}

Writer& Writer::value(const Value& v, KeyOrder order) {
  switch (v.kind()) {
    case bj::kind::null:
      return null();
    case bj::kind::bool_:
      return boolean(v.get_bool());
    case bj::kind::int64:
      return int64(v.get_int64());
    case bj::kind::uint64:
      return uint64(v.get_uint64());
    case bj::kind::double_:
      return f64(v.get_double());
    case bj::kind::string:
      return string(std::string_view(v.get_string().data(), v.get_string().size()));
    case bj::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) value(item, order);
      return end_array();
    case bj::kind::object: {
      begin_object();
      const auto& object = v.get_object();
      if (order == KeyOrder::as_stored) {
        for (const auto& member : object) {
          key(std::string_view(member.key().data(), member.key().size()));
          value(member.value(), order);
        }
      } else {
        std::vector<const bj::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object) members.push_back(&member);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
        for (const auto* member : members) {
          key(std::string_view(member->key().data(), member->key().size()));
          value(member->value(), order);
        }
      }
      return end_object();
    }
  }
  return *this;
}

std::string write(const Value& value, KeyOrder order) {
  std::string out;
  Writer(out).value(value, order);
  return out;
}

}  // namespace zelvo::json
