#include "platform/sealing.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform {
namespace {

constexpr std::uint32_t kMachine = kCryptProtectUiForbidden | kCryptProtectLocalMachine;

TEST(Win32Sealing, RoundTripsAndRefusesAlteredBlobs) {
  Bytes plaintext(70000);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i);
  const auto blob = protect_data(plaintext, "Popis — 説明", kMachine);
  ASSERT_TRUE(blob);
  const auto opened = unprotect_data(*blob, kCryptProtectUiForbidden);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(
      std::equal(opened->view().begin(), opened->view().end(), plaintext.begin(), plaintext.end()));

  // Every altered last byte (the integrity check) and every cut is refused.
  for (const std::size_t at : {blob->size() - 1, blob->size() / 2}) {
    Bytes altered = *blob;
    altered[at] ^= 0x01;
    EXPECT_FALSE(unprotect_data(altered, kCryptProtectUiForbidden)) << at;
  }
  EXPECT_FALSE(unprotect_data(ByteView(*blob).first(blob->size() - 1), kCryptProtectUiForbidden));
  EXPECT_FALSE(unprotect_data({}, kCryptProtectUiForbidden));
  // User scope is not what the service seals with.
  EXPECT_FALSE(protect_data(plaintext, "x", kCryptProtectUiForbidden));
  EXPECT_FALSE(protect_data(plaintext, std::string(0x10000, 'd'), kMachine));
}

}  // namespace
}  // namespace zelvo::platform
