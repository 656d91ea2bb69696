// Fuzzes the strict JSON parser, comparing a parse that lends large strings from the text with
// one that copies every string. Both must accept and refuse the same documents, and an accepted
// document must read the same either way: every lent string's view equals the copied string.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelvo/common/json.hpp"

namespace {

using namespace zelvo;

// Aborts unless `lent` (from `lending`) reads exactly like `copied`.
void compare(const json::StrictParser& lending, const json::Value& lent,
             const json::Value& copied) {
  if (lent.kind() != copied.kind()) std::abort();
  if (copied.is_string()) {
    const auto text = lending.text_of(lent);
    if (!text || *text != std::string_view(copied.get_string().data(), copied.get_string().size()))
      std::abort();
  } else if (copied.is_object()) {
    const auto& a = lent.get_object();
    const auto& b = copied.get_object();
    if (a.size() != b.size()) std::abort();
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->key() != j->key()) std::abort();
      compare(lending, i->value(), j->value());
    }
  } else if (copied.is_array()) {
    const auto& a = lent.get_array();
    const auto& b = copied.get_array();
    if (a.size() != b.size()) std::abort();
    for (std::size_t i = 0; i < a.size(); ++i) compare(lending, a[i], b[i]);
  } else if (lent != copied) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the lending threshold, so short strings are lent too.
  const std::size_t lend_from = 1 + data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static json::StrictParser copying;
  static json::StrictParser lending;
  const auto copied = copying.parse(text);
  const auto lent = lending.parse_lending(text, lend_from);
  if (copied.has_value() != lent.has_value()) std::abort();
  if (copied) compare(lending, *lent, *copied);
  return 0;
}
