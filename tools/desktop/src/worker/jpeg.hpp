// JPEG encoding and decoding of packed 8-bit RGB images through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelvo::desktop {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3 bytes, rows top to bottom
};

// `quality` is clamped to 1..100. nullopt when the image is empty, inconsistent or the library
// fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality);

// The decoded image, or nullopt when `data` is not a complete JPEG image.
std::optional<RgbImage> decode_jpeg(std::span<const std::uint8_t> data);

}  // namespace zelvo::desktop
