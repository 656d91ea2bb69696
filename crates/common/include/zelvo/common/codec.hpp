// Text codecs: hexadecimal, Base64 (standard alphabet, padded, strict on input), SHA-256, and the
// system random generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo/common/bytes.hpp"

namespace zelvo {

// Lower-case hexadecimal.
std::string hex_encode(ByteView bytes);
// Either case accepted; an odd length or any other character gives nullopt.
std::optional<Bytes> hex_decode(std::string_view text);

// Standard alphabet with '=' padding.
// Length of the well-formed UTF-8 sequence starting at `text[i]` (no overlong forms, surrogates
// or code points past U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
bool utf8_valid(std::string_view text);

std::size_t base64_encoded_size(std::size_t bytes);
std::string base64_encode(ByteView bytes);
// Appends the encoding to `out` (no reallocation beyond one reserve).
void base64_encode_append(ByteView bytes, std::string& out);
// Strict: length a multiple of 4, canonical padding only at the end, zero bits left over in the
// last character, no whitespace or any other character. Anything else gives nullopt.
std::optional<Bytes> base64_decode(std::string_view text);
// The same rules, decoding into `out` (replacing its contents). Returns false on refusal.
bool base64_decode_into(std::string_view text, Bytes& out);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view text) {
  return sha256(as_bytes(text));
}
std::string sha256_hex(ByteView data);

// Fills `out` from the system random generator. A failing generator ends the process: nothing
// that needs randomness can go on safely without it.
void random_fill(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  random_fill(out);
  return out;
}

}  // namespace zelvo
