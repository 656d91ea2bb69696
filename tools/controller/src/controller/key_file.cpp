/*
 * Loads, creates and names the controller's static key file. load_or_create_key opens the path
 * without following links and lets read_key check type, mode, owner and text before decoding. Only
 * when that open failed with ENOENT does it call create_key, which writes a fresh key to a hidden
 * temporary in the same directory and hard-links it to the path; it then opens and reads the path
 * again, so a key a concurrent process linked first is the one both use. load_key does the open
 * and read without creating, and every failure is reported as machine_key_unavailable.
 */
#include "controller/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "peer/peer_trust.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::controller {

namespace {

constexpr std::string_view kRefused = code::machine_key_unavailable;
// Two hex digits per key byte.
constexpr std::size_t kKeyText = 2 * noise::kKeyLen;

// Closes its descriptor on scope exit and is not copyable, so a descriptor is never closed twice;
// a negative value is held and never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the open key file: a regular file only its owner can reach, holding 64 hex digits and at
// most one final newline.
Result<noise::KeyPair> read_key(int fd) {
  struct stat info {};
  // The checks use fstat on the open descriptor, so they apply to the very file that is read.
  // Group or other permission bits, or an owner other than the effective user, mean refusal.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 ||
      info.st_uid != ::geteuid())
    return fail(kRefused);
  // Room for two bytes beyond the key text, so that a key plus one newline fits and anything
  // longer is still seen as too long.
  SecretBytes text(kKeyText + 2);
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    // A read interrupted by a signal is retried; reading stops at end of file or when the buffer
    // is full.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kRefused);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  // For example, 65 bytes ending in a newline count as 64; 65 bytes ending otherwise, or 66 bytes,
  // stay refused.
  if (size == kKeyText + 1 && text[kKeyText] == '\n') size = kKeyText;
  if (size != kKeyText) return fail(kRefused);
  auto key = peer::decode_private_key(text.chars().substr(0, kKeyText));
  if (!key) return fail(kRefused);
  auto pair = noise::KeyPair::from_private(key->view());
  if (!pair) return fail(kRefused);
  return std::move(*pair);
}

Result<noise::KeyPair> open_and_read(const std::filesystem::path& path, int& open_error) {
  // O_NOFOLLOW refuses a symbolic link at the path. O_NONBLOCK keeps the open from waiting on
  // something like a FIFO, which fstat then refuses as not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // errno is saved at once, so the caller can tell a missing file (ENOENT) from every other
  // failure.
  open_error = fd.get() < 0 ? errno : 0;
  if (fd.get() < 0) return fail(kRefused);
  return read_key(fd.get());
}

// Loops over partial writes and retries on EINTR. A write of zero bytes counts as failure, so the
// loop cannot spin.
bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a fresh key to a temporary file beside `path` and links it into place. The link fails
// when another process made the key meanwhile; the caller then reads that one.
Status create_key(const std::filesystem::path& path) {
  const auto directory =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // The hidden temporary sits in the same directory, so link() makes the hard link within one
  // filesystem.
  std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(temporary.data()));  // mode 0600
  if (fd.get() < 0) return fail(kRefused);

  const noise::KeyPair pair = noise::KeyPair::generate();
  auto private_key = pair.private_key();
  SecretString text(private_key ? hex_encode(private_key->view()) : std::string());
  // The chain stops at the first failure. fsync comes before the link, so the name never appears
  // with content not yet on disk.
  const bool written = private_key && ::fchmod(fd.get(), 0600) == 0 &&
                       write_all(fd.get(), as_bytes(text.view())) && ::fsync(fd.get()) == 0;
  const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
  // errno is captured before unlink, which could overwrite it.
  const int link_error = errno;
  ::unlink(temporary.c_str());
  // EEXIST after a complete write means another process linked its key first; success is returned,
  // and the caller reads that key.
  if (!linked) return written && link_error == EEXIST ? Status() : fail(kRefused);
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the directory persists the new name; a failure to open the directory is ignored.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

Result<noise::KeyPair> load_key(const std::filesystem::path& path) {
  int open_error = 0;
  return open_and_read(path, open_error);
}

Result<noise::KeyPair> load_or_create_key(const std::filesystem::path& path) {
  int open_error = 0;
  auto key = open_and_read(path, open_error);
  // Only a missing file leads to creation; a refused existing file returns its error untouched.
  if (key || open_error != ENOENT) return key;
  if (auto created = create_key(path); !created) return fail(created.error());
  return open_and_read(path, open_error);
}

std::string public_key_json(const noise::PublicKey& key) {
  std::string out;
  json::Writer(out).begin_object().key("publicKey").string(hex_encode(key)).end_object();
  return out;
}

std::string device_id_of(const noise::PublicKey& key) {
  // Example: the first 16 digest bytes become the UUID's octets, octet 6 keeps its low nibble
  // under a high nibble of 4 (version 4), and octet 8 gets its top two bits set to 10 (the RFC
  // 4122 variant).
  const Sha256Digest digest = sha256(ByteView(key));
  Uuid::Octets octets{};
  std::copy_n(digest.begin(), octets.size(), octets.begin());
  octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0f) | 0x40);
  octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3f) | 0x80);
  return Uuid(octets).to_string();
}

}  // namespace zelvo::controller
