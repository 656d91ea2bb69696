#include "zelvo/common/bytes.hpp"

#include <cstring>
#include <functional>

namespace zelvo {

void wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
#if defined(__GNUC__)
  // A plain memset (vectorised, several times faster than a byte-wise cleanse on large buffers
  // such as unsealed frames), followed by a barrier that makes the stores observable so the
  // optimiser cannot drop them.
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#endif
}

void SecretBytes::reserve_wiping(std::size_t capacity) {
  if (capacity <= bytes_.capacity()) return;
  Bytes grown;
  grown.reserve(std::max(capacity, bytes_.capacity() * 2));
  grown.assign(bytes_.begin(), bytes_.end());
  wipe(bytes_);
  bytes_ = std::move(grown);
}

void SecretBytes::append(ByteView data) {
  if (data.empty()) return;
  // `data` may be a view of these very bytes, which growing moves elsewhere.
  const std::less_equal<const std::uint8_t*> le;
  const bool own = !bytes_.empty() && le(bytes_.data(), data.data()) &&
                   le(data.data() + data.size(), bytes_.data() + bytes_.size());
  const std::size_t offset = own ? static_cast<std::size_t>(data.data() - bytes_.data()) : 0;
  const std::size_t old_size = bytes_.size();
  reserve_wiping(old_size + data.size());
  const std::uint8_t* source = own ? bytes_.data() + offset : data.data();
  bytes_.resize(old_size + data.size());
  std::memmove(bytes_.data() + old_size, source, data.size());
}

void SecretBytes::resize(std::size_t size) {
  if (size < bytes_.size()) wipe(bytes_.data() + size, bytes_.size() - size);
  reserve_wiping(size);
  bytes_.resize(size);
}

}  // namespace zelvo
