/*
 * Tests hex in both cases, base64 against an independent encoder for lengths 0 to 199 and against
 * non-canonical inputs, UTF-8 validity, a SHA-256 known answer, SecretBytes growth and
 * self-append, and that moving a short SecretString leaves no copy in either object.
 */
#include "zelvo/common/codec.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace zelvo {
namespace {

// Base64 from an encoder that is not ours.
std::string reference_base64(const Bytes& data) {
#ifdef _WIN32
  // CryptBinaryToStringA runs twice: first with a null buffer to learn the size, then to write the
  // text.
  if (data.empty()) return {};
  DWORD size = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags, nullptr, &size)) {
    return "<CryptBinaryToStringA failed>";
  }
  std::string text(size, '\0');
  if (!CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags, text.data(),
                            &size)) {
    return "<CryptBinaryToStringA failed>";
  }
  text.resize(size);  // without the terminating zero
  return text;
#else
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating zero, and
  // returns the count without that zero. So the string is sized one over and then cut back.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                   static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
#endif
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  const Bytes bytes{0x00, 0xAB, 0xff, 0x10};
  EXPECT_EQ(hex_encode(bytes), "00abff10");
  EXPECT_EQ(hex_decode("00ABff10"), bytes);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode(" 0"));
}

TEST(Base64, MatchesAnIndependentEncoderForEveryLengthAndRoundTrips) {
  Bytes data;
  // Lengths 0 to 199 cover each remainder modulo 3 many times, so every padding case is compared
  // with the reference and round-tripped.
  for (int n = 0; n < 200; ++n) {
    const std::string encoded = base64_encode(data);
    ASSERT_EQ(encoded, reference_base64(data)) << n;
    ASSERT_EQ(base64_decode(encoded), data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, RefusesEverythingButCanonicalText) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},          {"Zg==", true},      {"Zm8=", true},
      {"Zm9v", true},      {"Zh==", false},      // leftover bits in the last character
      {"Zm9=", false},                           // leftover bits with one pad
      {"Zg=", false},                            // short padding
      {"Zg", false},                             // missing padding
      {"Zg===", false},                          // too much padding
      {"=Zg=", false},     {"Zg==Zg==", false},  // padding inside
      {"Zm9v\n", false},   {" Zm9v", false},    {"Zm 9v", false},  // whitespace
      {"Zm9-", false},     {"Zm9_", false},                        // URL alphabet
      {"Zm9v====", false}, {"Z===", false},     {"====", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text).has_value(), c.ok) << c.text;
  // Starts non-empty to show that a failed decode clears out rather than leaving its earlier
  // contents.
  Bytes out{1, 2, 3};
  EXPECT_FALSE(base64_decode_into("Zh==", out));
  EXPECT_TRUE(out.empty());
}

TEST(Base64, RefusesHighBytes) {
  std::string text = "Zm9v";
  // A byte above 127 is read as unsigned char by the decoder, so it indexes a kBad entry.
  text[1] = static_cast<char>(0xC3);
  EXPECT_FALSE(base64_decode(text));
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},           // U+00E9
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xf0\x90\x8d\x88", true},   // U+10348
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},          // cut short
      {"\xc0\x80", false},          // overlong
      {"\xe0\x80\x80", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},
      {"a\x80"
       "b",
       false},  // continuation without a lead
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(utf8_valid(text), ok) << testing::PrintToString(text);
}

TEST(Sha256, KnownAnswer) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecretBytes, AppendsItsOwnContents) {
  SecretBytes s;
  s.append(as_bytes(std::string_view("abcd")));
  // The view points into s's own storage, which the append may reallocate. append copies from the
  // new storage at the same offset.
  s.append(s.view());  // grows while the view points into the old storage
  EXPECT_EQ(s.chars(), "abcdabcd");
  s.append(s.view().subspan(2, 3));
  EXPECT_EQ(s.chars(), "abcdabcdcda");
}

TEST(SecretString, MovesLeaveNoCopyOfAShortSecret) {
  // 14 bytes: kept inside the string object itself.
  const std::string_view secret = "hunter2-secret";
  // Raw aligned buffers hold the objects so their bytes can still be read after the destructors
  // run.
  alignas(SecretString) unsigned char first_storage[sizeof(SecretString)];
  alignas(SecretString) unsigned char second_storage[sizeof(SecretString)];
  auto* first = new (first_storage) SecretString(std::string(secret));
  auto* second = new (second_storage) SecretString(std::move(*first));
  EXPECT_EQ(second->view(), secret);
  first->~SecretString();
  second->~SecretString();
  // Any 13-character tail of the secret still found in either object's bytes after destruction
  // means a copy was left behind.
  const std::string_view tail = secret.substr(1);
  for (const unsigned char* raw : {first_storage, second_storage}) {
    const std::string_view bytes(reinterpret_cast<const char*>(raw), sizeof(SecretString));
    EXPECT_EQ(bytes.find(tail), std::string_view::npos);
  }
}

TEST(SecretBytes, GrowsAndKeepsContents) {
  SecretBytes secret;
  for (int i = 0; i < 100; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    secret.append(ByteView(&b, 1));
  }
  ASSERT_EQ(secret.size(), 100u);
  EXPECT_EQ(secret[99], 99);
  // Shrinking to 10 wipes the 90 dropped bytes first; the bytes 0 to 9 stay.
  secret.resize(10);
  EXPECT_EQ(secret.size(), 10u);
  SecretBytes moved = std::move(secret);
  EXPECT_EQ(moved[9], 9);
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace zelvo
