/*
 * Converts bytes to and from hex and base64, checks UTF-8, and gives SHA-256 in hex. Base64 uses
 * the standard alphabet with padding. It encodes through a table of character pairs for 12-bit
 * groups. It decodes only canonical text through four position tables whose entries are OR-ed
 * together, so one check at the end catches any bad character. A failing decoder wipes or clears
 * what it already wrote.
 */
#include "zelvo/common/codec.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelvo {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the value of one hex digit of either case, or -1 for any other character, which makes
// hex_decode fail.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two output characters for every 12-bit group, so the encoder does two lookups per 3 bytes.
struct EncodeTable {
  char pairs[4096][2];
  constexpr EncodeTable() : pairs{} {
    for (int i = 0; i < 4096; ++i) {
      // Entry i holds the characters for its upper and lower 6 bits. For example, i = 65 (000001
      // 000001) gives "BB".
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr EncodeTable kEncode;

// One table per position in a group of four; each holds the 6-bit value already shifted to its
// place, or kBad. OR-ing four lookups gives the 24 bits, and any bad character sets kBad.
constexpr std::uint32_t kBad = 0x01000000;
struct DecodeTables {
  std::uint32_t t[4][256];
  constexpr DecodeTables() : t{} {
    for (int p = 0; p < 4; ++p)
      for (int c = 0; c < 256; ++c) t[p][c] = kBad;
    for (int v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      t[0][c] = static_cast<std::uint32_t>(v) << 18;
      t[1][c] = static_cast<std::uint32_t>(v) << 12;
      t[2][c] = static_cast<std::uint32_t>(v) << 6;
      t[3][c] = static_cast<std::uint32_t>(v);
    }
  }
};
constexpr DecodeTables kDecode;

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // What was decoded so far may be part of a key.
      wipe(out);
      return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Returns the length of a well-formed sequence starting at i, or 0 when it is malformed or cut
// short. Leads C0, C1 and F5 to FF are refused, and the allowed range of the second byte is
// narrowed for E0, ED, F0 and F4. The caller must keep i below text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char min2 = 0x80, max2 = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) min2 = 0xa0;
    if (lead == 0xed) max2 = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) min2 = 0x90;
    if (lead == 0xf4) max2 = 0x8f;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < min2 || byte(i + 1) > max2) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return length;
}

bool utf8_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::size_t base64_encoded_size(std::size_t bytes) {
  // Gives four characters per started group of three bytes: 1 byte gives 4, and 4 bytes give 8.
  return (bytes + 2) / 3 * 4;
}

void base64_encode_append(ByteView bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64_encoded_size(bytes.size()));
  char* dst = out.data() + start;
  const std::uint8_t* src = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 3) {
    // Packs three bytes into one 24-bit value; its top and bottom 12 bits each index a pair of
    // characters.
    const std::uint32_t v = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    std::memcpy(dst, kEncode.pairs[v >> 12], 2);
    std::memcpy(dst + 2, kEncode.pairs[v & 0xFFF], 2);
    src += 3;
    dst += 4;
    n -= 3;
  }
  if (n == 1) {
    dst[0] = kAlphabet[src[0] >> 2];
    // With one byte left over, its top six bits come first, then its low two bits at the top of
    // the second character, then two pads.
    dst[1] = kAlphabet[(src[0] & 3) << 4];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n == 2) {
    dst[0] = kAlphabet[src[0] >> 2];
    dst[1] = kAlphabet[(src[0] & 3) << 4 | src[1] >> 4];
    dst[2] = kAlphabet[(src[1] & 15) << 2];
    dst[3] = '=';
  }
}

std::string base64_encode(ByteView bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

bool base64_decode_into(std::string_view text, Bytes& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t groups = text.size() / 4;
  std::size_t pad = 0;
  // Padding is looked for only at the end. An "=" anywhere else maps to kBad in every table, so
  // "=Zg=" and "Z===" fail.
  if (src[text.size() - 1] == '=') pad = src[text.size() - 2] == '=' ? 2 : 1;
  out.resize(groups * 3 - pad);
  std::uint8_t* dst = out.data();
  // Every full group but the last.
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, src += 4, dst += 3) {
    const std::uint32_t v =
        kDecode.t[0][src[0]] | kDecode.t[1][src[1]] | kDecode.t[2][src[2]] | kDecode.t[3][src[3]];
    // Collects kBad from every group. kBad is bit 24, above the 24 data bits, so it never reaches
    // an output byte.
    bad |= v;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
  }
  // The last group, with its padding: the bits that padding drops must be zero.
  std::uint32_t v = kDecode.t[0][src[0]] | kDecode.t[1][src[1]];
  if (pad == 2) {
    // With two pads, only 8 bits are kept, and the low 4 bits of the second character must be zero
    // for canonical text. In "Zh==", 'h' is 33, which sets bit 12, so the text is refused.
    bad |= v | (v & 0x0000F000 ? kBad : 0);
    dst[0] = static_cast<std::uint8_t>(v >> 16);
  } else if (pad == 1) {
    v |= kDecode.t[2][src[2]];
    bad |= v | (v & 0x000000C0 ? kBad : 0);
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
  } else {
    v |= kDecode.t[2][src[2]] | kDecode.t[3][src[3]];
    bad |= v;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
  }
  // Checked once after all groups. On failure, out is cleared so no partly decoded bytes are left.
  if (bad & kBad) {
    out.clear();
    return false;
  }
  return true;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

std::string sha256_hex(ByteView data) {
  return hex_encode(sha256(data));
}

}  // namespace zelvo
