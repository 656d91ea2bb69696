// UUIDs: parsed from the four usual text forms, generated as version 4, written lower-case
// hyphenated. The bytes are kept in textual order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

class Uuid {
 public:
  using Octets = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  explicit constexpr Uuid(const Octets& octets) : octets_(octets) {}

  // Accepts exactly: 32 hex digits; 8-4-4-4-12 hyphenated; the hyphenated form in braces; the
  // hyphenated form behind "urn:uuid:". Hex digits of either case; nothing else (no whitespace).
  static std::optional<Uuid> parse(std::string_view text);
  // Version 4 from the system random generator, with the RFC 4122 variant.
  static Uuid generate_v4();

  const Octets& octets() const noexcept { return octets_; }
  // Lower-case hyphenated form.
  std::string to_string() const;

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Octets octets_{};
};

}  // namespace zelvo
