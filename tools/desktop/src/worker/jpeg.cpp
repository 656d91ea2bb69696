#include "worker/jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>

namespace zelvo::desktop {
namespace {

// libjpeg reports a failure through error_exit, which must not return: it jumps back to the
// setjmp of the call in progress. The functions that set the jump point keep only trivially
// destructible locals between setjmp and the library calls, so the jump skips no destructor.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void error_exit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void no_output(j_common_ptr) {}

void init_errors(ErrorManager& errors) {
  jpeg_std_error(&errors.base);
  errors.base.error_exit = error_exit;
  errors.base.output_message = no_output;
}

// Returns false when the library failed; `out`/`out_size` then hold whatever libjpeg allocated.
bool compress(const RgbImage& image, int quality, unsigned char** out, unsigned long* out_size) {
  ErrorManager errors;
  jpeg_compress_struct info;
  info.err = &errors.base;
  init_errors(errors);
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

bool decompress(std::span<const std::uint8_t> data, RgbImage& image) {
  ErrorManager errors;
  jpeg_decompress_struct info;
  info.err = &errors.base;
  init_errors(errors);
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  image.width = info.output_width;
  image.height = info.output_height;
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * 3;
  // Sized before any scanline is read; the vector is owned by the caller, not by this frame.
  image.pixels.resize(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.pixels.data() + info.output_scanline * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  const bool clean = errors.base.num_warnings == 0;
  jpeg_destroy_decompress(&info);
  return clean;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
    return std::nullopt;
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = compress(image, quality, &buffer, &size);
  const std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  if (!ok || buffer == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

std::optional<RgbImage> decode_jpeg(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  RgbImage image;
  if (!decompress(data, image)) return std::nullopt;
  return image;
}

}  // namespace zelvo::desktop
