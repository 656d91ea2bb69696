/*
 * Reads UUID text into 16 octets, creates random version-4 UUIDs, and formats a UUID in hyphenated
 * 8-4-4-4-12 form. Parsing picks the form by length, trims any braces or urn:uuid: prefix, and
 * passes the 36 hyphenated characters or 32 bare digits to one digit reader. Formatting
 * hex-encodes the octets and inserts hyphens between the groups.
 */
#include "zelvo/common/uuid.hpp"

#include "zelvo/common/codec.hpp"

namespace zelvo {

namespace {

// Accepts either case and returns -1 for any other character, which callers treat as refusal.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, allowing hyphens only at the positions of the 8-4-4-4-12 form when
// `hyphenated` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid::Octets octets{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = nibble(text[i]);
    if (v < 0) return std::nullopt;
    // The octets start at zero, so the first digit of a pair becomes the high nibble when the
    // second shifts it left: "ab" gives 0x0a, then 0xab.
    octets[digit / 2] = static_cast<std::uint8_t>(octets[digit / 2] << 4 | v);
    ++digit;
  }
  return Uuid(octets);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // 32 is bare digits, 36 hyphenated, 38 braced, and 45 the urn:uuid: prefix plus 36.
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn))
    return parse_digits(text.substr(kUrn.size()), true);
  return std::nullopt;
}

Uuid Uuid::generate_v4() {
  Octets octets{};
  random_fill(octets);
  // Sets the high nibble of octet 6 to 4, marking version 4.
  octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | 0x40);
  // Sets the top two bits of octet 8 to 10, the standard variant.
  octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);
  return Uuid(octets);
}

std::string Uuid::to_string() const {
  const std::string hex = hex_encode(octets_);
  std::string out;
  out.reserve(36);
  // The 32 hex characters split at offsets 0, 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12.
  out.append(hex, 0, 8).append("-").append(hex, 8, 4).append("-").append(hex, 12, 4);
  out.append("-").append(hex, 16, 4).append("-").append(hex, 20, 12);
  return out;
}

}  // namespace zelvo
