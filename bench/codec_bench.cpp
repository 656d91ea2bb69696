// Base64 and strict JSON on the sizes of the frame path.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <boost/json/parse.hpp>

#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace {

// 1,350,000 is a multiple of 3 (450,000 groups), so the encoded text is exactly 1,800,000
// characters with no padding.
constexpr std::size_t kFrameBytes = 1'350'000;  // a JPEG that base64-encodes to about 1.8 MB

// Builds the same bytes on every call: a linear congruential generator with a fixed seed, keeping
// only the top byte of each step because the low bits of such a generator repeat with short
// periods.
zelvo::Bytes frame_bytes() {
  zelvo::Bytes data(kFrameBytes);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    // Unsigned arithmetic wraps modulo 2^32, so the overflow here is defined.
    x = x * 1664525 + 1013904223;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

// The straightforward one-character-at-a-time encoder, as a baseline.
std::string plain_base64(zelvo::ByteView in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Runs only while three whole bytes remain; for 5 bytes it encodes bytes 0 to 2, stops at i = 3,
  // and the two-byte tail branch handles the rest.
  for (; i + 2 < in.size(); i += 3) {
    out.push_back(a[in[i] >> 2]);
    out.push_back(a[(in[i] & 3) << 4 | in[i + 1] >> 4]);
    out.push_back(a[(in[i + 1] & 15) << 2 | in[i + 2] >> 6]);
    out.push_back(a[in[i + 2] & 63]);
  }
  // A single trailing byte gives two characters and "==", so the output is always a multiple of
  // four characters long.
  if (i + 1 == in.size()) {
    out.push_back(a[in[i] >> 2]);
    out.push_back(a[(in[i] & 3) << 4]);
    out.append("==");
  } else if (i + 2 == in.size()) {
    out.push_back(a[in[i] >> 2]);
    out.push_back(a[(in[i] & 3) << 4 | in[i + 1] >> 4]);
    out.push_back(a[(in[i + 1] & 15) << 2]);
    out.push_back('=');
  }
  return out;
}

// The straightforward decoder: one lookup and a branch per character.
bool plain_base64_decode(std::string_view in, zelvo::Bytes& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  // Input whose length is not a multiple of four is refused; out was cleared first, so a refusal
  // leaves it empty.
  if (in.size() % 4) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int n = 4;
    for (int k = 0; k < 4; ++k) {
      // Padding is taken only in the last quartet at positions 2 or 3, and n becomes the index of
      // the first '='; "QQ==" gives n = 2 and one output byte.
      if (in[i + k] == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        n = std::min(n, k);
      } else if ((v[k] = value(in[i + k])) < 0) {
        return false;
      }
    }
    // Four 6-bit values fill 24 bits; the top byte is always written, the next two only when n
    // shows three or four real characters.
    const std::uint32_t w = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (n > 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (n > 3) out.push_back(static_cast<std::uint8_t>(w));
  }
  return true;
}

void BM_Base64Encode(benchmark::State& state) {
  const auto data = frame_bytes();
  std::string out;
  // Clearing keeps the capacity, so after the first iteration the timed loop encodes without
  // reallocating.
  for (auto _ : state) {
    out.clear();
    zelvo::base64_encode_append(data, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, so the three encoders compare on the same 1.35 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64EncodePlainTable(benchmark::State& state) {
  const auto data = frame_bytes();
  // plain_base64 builds a new string on each call, so its allocation is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(plain_base64(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64EncodePlainTable);

void BM_Base64EncodeOpenSsl(benchmark::State& state) {
  const auto data = frame_bytes();
  // EVP_EncodeBlock writes a terminating NUL after the encoded text, hence the extra byte.
  std::string out(zelvo::base64_encoded_size(data.size()) + 1, '\0');
  for (auto _ : state) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                    static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64EncodeOpenSsl);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = zelvo::base64_encode(frame_bytes());
  zelvo::Bytes out;
  for (auto _ : state) {
    if (!zelvo::base64_decode_into(text, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  // Decoders are credited with the decoded size, kFrameBytes, not the 1.8 MB of text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Base64Decode);

void BM_Base64DecodePlainTable(benchmark::State& state) {
  const std::string text = zelvo::base64_encode(frame_bytes());
  zelvo::Bytes out;
  // plain_base64_decode clears and appends, so the reserved capacity survives each iteration and
  // no reallocation is timed.
  out.reserve(kFrameBytes);
  for (auto _ : state) {
    if (!plain_base64_decode(text, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Base64DecodePlainTable);

void BM_Base64DecodeOpenSsl(benchmark::State& state) {
  const std::string text = zelvo::base64_encode(frame_bytes());
  // Sized to the text length, which covers the three-quarters of it that decoding can produce.
  zelvo::Bytes out(text.size());
  for (auto _ : state) {
    EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Base64DecodeOpenSsl);

// A worker frame reply of about 1.8 MB: a few members and one large base64 string.
std::string frame_reply() {
  // The document is left open inside the jpeg_base64 string; the encoded frame is appended and the
  // quote and two braces close the frame and root objects.
  std::string doc =
      R"({"ok":true,"error":null,"frame":{"display_id":"\\\\.\\DISPLAY1","stream_generation":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","sequence":42,"width":1920,"height":1080,"timestamp_ms":1765000000000,"key_frame":true,"unchanged":false,"jpeg_base64":")";
  zelvo::base64_encode_append(frame_bytes(), doc);
  doc += R"("}})";
  return doc;
}

// A document of many small objects: the key-tracking cost of the duplicate check dominates.
std::string many_members() {
  std::string doc = "[";
  // 20,000 objects of seven members each, 140,000 members in all.
  for (int i = 0; i < 20000; ++i) {
    if (i) doc += ',';
    doc += R"({"kind":"mouse_move","x":0.25,"y":0.75,"button":null,"sequence":)" +
           std::to_string(i) + R"(,"display_id":"d1","flags":[1,2,3]})";
  }
  return doc + "]";
}

// The generator comes through BENCHMARK_CAPTURE, so each document is built once outside the timed
// loop.
void BM_JsonParseBoost(benchmark::State& state, std::string (*make)()) {
  const std::string doc = make();
  for (auto _ : state) {
    boost::json::error_code ec;
    auto v = boost::json::parse(doc, ec);
    if (ec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK_CAPTURE(BM_JsonParseBoost, frame_reply, frame_reply);
BENCHMARK_CAPTURE(BM_JsonParseBoost, many_members, many_members);

void BM_JsonParseStrict(benchmark::State& state, std::string (*make)()) {
  const std::string doc = make();
  // One parser serves every iteration of the loop.
  zelvo::json::StrictParser parser;
  for (auto _ : state) {
    auto v = parser.parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK_CAPTURE(BM_JsonParseStrict, frame_reply, frame_reply);
BENCHMARK_CAPTURE(BM_JsonParseStrict, many_members, many_members);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
