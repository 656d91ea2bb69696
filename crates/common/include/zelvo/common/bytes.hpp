// Byte buffers, including one that wipes its contents before releasing them (keys, tokens,
// unsealed plaintext).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_chars(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Overwrites memory with zeros in a way the optimiser may not drop.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(std::string& text) noexcept {
  wipe(text.data(), text.size());
}
inline void wipe(Bytes& bytes) noexcept {
  wipe(bytes.data(), bytes.size());
}

// A growable byte buffer for secrets. The contents are wiped before every release of storage:
// on destruction, on clear, on assignment and when growing moves the bytes elsewhere.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView data) : bytes_(data.begin(), data.end()) {}
  ~SecretBytes() { clear(); }

  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  ByteView view() const noexcept { return bytes_; }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::string_view chars() const noexcept { return as_chars(bytes_); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

  void append(ByteView data);
  void resize(std::size_t size);
  void clear() noexcept {
    wipe(bytes_);
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return a.bytes_ == b.bytes_;
  }

 private:
  void reserve_wiping(std::size_t capacity);
  Bytes bytes_;
};

// A string for secrets (tokens, JSON plaintext), wiped on destruction.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) { wipe_storage(text); }
  ~SecretString() { wipe_storage(text_); }
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
    wipe_storage(other.text_);
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe_storage(text_);
      text_ = std::move(other.text_);
      wipe_storage(other.text_);
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString clone() const { return SecretString(text_); }

  const std::string& str() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  // Zeros all the storage a string holds, not only its current text: a short text lives inside
  // the string object, and moving it out copies it and leaves the old bytes in place.
  static void wipe_storage(std::string& s) noexcept {
    s.resize(s.capacity());  // within the capacity: never allocates
    wipe(s);
    s.clear();
  }

  std::string text_;
};

}  // namespace zelvo
