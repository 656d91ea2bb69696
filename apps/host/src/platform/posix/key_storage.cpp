// Key storage provider stand-in: ECDSA P-256 keys under `system/keys/` of the simulated machine,
// signing through OpenSSL 3.
//
// Layout per key name N:
//   N.key    the private key, PKCS#8 PEM, 0600 root
//   N.props  the persisted properties as a JSON object {property name: hex of the value}, 0600 root
// A key is created only by finalising (the key file is linked into place, so an existing key is
// never overwritten); properties are replaced atomically by rename.
#include "platform/key_storage.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "platform/posix/directory_sync.hpp"
#include "platform/posix/machine.hpp"
#include "platform/refusals.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

namespace zelvo::platform {

// Holds only the keys directory path resolved when the provider is opened. Each key handle copies
// it, so a handle does not depend on the provider object afterwards.
struct KeyProviderState {
  std::filesystem::path keys_dir;
};

namespace {

// Deleters that let std::unique_ptr release OpenSSL objects with their matching free functions on
// every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
};

// A file descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes once and reports whether close succeeded. fd_ is set to -1 before closing, so the
  // destructor never closes the descriptor a second time, even when this close fails.
  bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

using Properties = std::map<std::string, Bytes, std::less<>>;

}  // namespace

// State behind a key handle. finalized is false from create_persisted_key until finalize_key
// succeeds. During that time pkey is null and property changes stay in memory only.
struct KeyState {
  std::filesystem::path keys_dir;
  std::string name;
  bool finalized = false;
  Pkey pkey;
  Properties properties;

  std::filesystem::path key_path() const { return keys_dir / (name + ".key"); }
  std::filesystem::path props_path() const { return keys_dir / (name + ".props"); }
};

KeyStorageProvider::KeyStorageProvider() noexcept = default;
KeyStorageProvider::KeyStorageProvider(std::unique_ptr<KeyProviderState> state)
    : state_(std::move(state)) {}
KeyStorageProvider::~KeyStorageProvider() = default;
KeyStorageProvider::KeyStorageProvider(KeyStorageProvider&&) noexcept = default;
KeyStorageProvider& KeyStorageProvider::operator=(KeyStorageProvider&&) noexcept = default;

KeyHandle::KeyHandle() noexcept = default;
KeyHandle::KeyHandle(std::unique_ptr<KeyState> state) : state_(std::move(state)) {}
KeyHandle::~KeyHandle() = default;
KeyHandle::KeyHandle(KeyHandle&&) noexcept = default;
KeyHandle& KeyHandle::operator=(KeyHandle&&) noexcept = default;
void KeyHandle::reset() noexcept {
  state_.reset();
}

namespace {

// Size of the header in front of the SDDL text in a security descriptor property. Byte 0 must be 1
// and the other 19 bytes must be zero.
constexpr std::size_t kDescriptorHeader = 20;
// Upper bound of 1 MiB on any key or properties file that read_locked_file will load.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Little-endian encoding, so 0x01020304 becomes the bytes 04 03 02 01. read_dword reverses it.
Bytes dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The default properties of a new machine key: no export, signing only, and a descriptor that
// gives LocalSystem and Administrators the key.
Properties default_properties() {
  Properties p;
  p.emplace(std::string(kExportPolicyProperty), dword(0));
  p.emplace(std::string(kKeyUsageProperty), dword(kAllowSigningFlag));
  SecurityDescriptor sd;
  sd.owner = std::string(sid::local_system);
  sd.group = std::string(sid::local_system);
  sd.dacl = std::vector<Ace>{{kAccessAllowedAce, 0, kGenericAll, std::string(sid::local_system)},
                             {kAccessAllowedAce, 0, kGenericAll, std::string(sid::administrators)}};
  p.emplace(std::string(kSecurityDescrProperty), descriptor_property(sd));
  return p;
}

// The keys directory (and `system/` above it) must be real directories owned by root and
// writable by nobody else. Missing: kNteBadKeyset; refused: kNteBadData.
KeyStatusResult check_keys_dir() {
  // The errno left by the failed open selects the result: ENOENT means the directory is missing,
  // and any other failure is reported as refused.
  if (posix::open_system_directory("system/keys", 0700, false).valid()) return {};
  return std::unexpected(errno == ENOENT ? kNteBadKeyset : kNteBadData);
}

KeyStatusResult ensure_keys_dir() {
  // Used before a new key is written. EPERM maps to kNteBadData, and every other failure maps to
  // kNteInternalError.
  if (posix::open_system_directory("system/keys", 0700).valid()) return {};
  return std::unexpected(errno == EPERM ? kNteBadData : kNteInternalError);
}

// Reads a key or property file: missing → kNteBadKeyset; anything but a regular file owned by
// root and closed to group and others → kNteBadData.
KeyResult<SecretBytes> read_locked_file(const std::filesystem::path& path) {
  // With O_NOFOLLOW, a symlink at the name fails the open and is reported as kNteBadData instead
  // of being followed. O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check
  // then refuses.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno == ENOENT ? kNteBadKeyset : kNteBadData);
  struct stat st {};
  // Any permission bit for group or others refuses the file. For example, 0640 fails the check,
  // while 0600 and 0400 pass.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0 || static_cast<std::size_t>(st.st_size) > kMaxFileSize)
    return std::unexpected(kNteBadData);
  SecretBytes out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // Reads until st_size bytes have arrived and retries on EINTR. A read returning 0 before that
  // point, for example because the file shrank, is treated as bad data.
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(kNteBadData);
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// Writes a new 0600 file under a fresh temporary name in `dir` and returns that name.
KeyResult<std::filesystem::path> write_temporary(const std::filesystem::path& dir, ByteView data) {
  // A random v4 UUID name opened with O_EXCL keeps concurrent writers from sharing, or reusing, a
  // temporary file.
  const auto tmp = dir / (Uuid::generate_v4().to_string() + ".tmp");
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(kNteInternalError);
  std::size_t done = 0;
  // The mode given to open is reduced by the umask. fchmod sets 0600 exactly, whatever the umask
  // is.
  bool ok = ::fchmod(fd.get(), 0600) == 0;
  while (ok && done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // The data is synced before close, so it is on disk before rename or link publishes the name. A
  // failed close also counts as a failure, and in every failure case the temporary file is
  // removed.
  ok = ok && ::fsync(fd.get()) == 0;
  ok = fd.close_checked() && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(kNteInternalError);
  }
  return tmp;
}

// Each value is written as a hex string under its property name. Because std::map is ordered, the
// names appear sorted.
std::string properties_json(const Properties& props) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [name, value] : props) w.key(name).string(hex_encode(value));
  w.end_object();
  return out;
}

// A single member that is not a string, or not valid hex, rejects the whole file, so a partly
// readable file never yields partial properties.
KeyResult<Properties> parse_properties(std::string_view text) {
  const auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::unexpected(kNteBadData);
  Properties props;
  for (const auto& member : doc->as_object()) {
    if (!member.value().is_string()) return std::unexpected(kNteBadData);
    const auto& s = member.value().as_string();
    auto bytes = hex_decode(std::string_view(s.data(), s.size()));
    if (!bytes) return std::unexpected(kNteBadData);
    props.emplace(std::string(member.key()), std::move(*bytes));
  }
  return props;
}

// Replaces the properties file and syncs the keys directory, which makes every name linked or
// renamed into it so far durable: the key file of a key being finalised as well.
KeyStatusResult persist_properties(const KeyState& key) {
  // rename replaces the properties file in one step, so a reader sees either the old file or the
  // new one. If rename fails, the temporary file is removed.
  const std::string text = properties_json(key.properties);
  auto tmp = write_temporary(key.keys_dir, as_bytes(text));
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), key.props_path().c_str()) != 0) {
    ::unlink(tmp->c_str());
    return std::unexpected(kNteInternalError);
  }
  if (!posix::sync_directory(key.keys_dir)) return std::unexpected(kNteInternalError);
  return {};
}

// The key must be EC and its group name must be prime256v1, OpenSSL's name for P-256. The name is
// read into a 64-byte buffer.
bool is_p256(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     &len) != 1)
    return false;
  return std::string_view(group, len) == "prime256v1";
}

// Reads the first four bytes as little-endian. The caller must ensure there are at least four;
// sign_hash checks for exactly four.
std::uint32_t read_dword(ByteView v) {
  return static_cast<std::uint32_t>(v[0]) | static_cast<std::uint32_t>(v[1]) << 8 |
         static_cast<std::uint32_t>(v[2]) << 16 | static_cast<std::uint32_t>(v[3]) << 24;
}

}  // namespace

Bytes descriptor_property(const SecurityDescriptor& sd) {
  // A 20-byte header standing where the self-relative header would (revision 1), then the
  // descriptor as SDDL with explicit SIDs and masks.
  const auto text = format_sddl(sd);
  // An empty result signals failure. Every caller maps empty bytes to kNteBadData.
  if (!text) return {};
  Bytes out(kDescriptorHeader, 0);
  out[0] = 1;
  out.insert(out.end(), text->begin(), text->end());
  // The parsed form must come back exactly, or the descriptor is not one this storage can keep.
  if (descriptor_from_property(out) != sd) return {};
  return out;
}

std::optional<SecurityDescriptor> descriptor_from_property(ByteView bytes) {
  // Only this exact header is accepted. Header bytes followed by no text give a
  // default-constructed descriptor.
  if (bytes.size() < kDescriptorHeader || bytes[0] != 1) return std::nullopt;
  for (std::size_t i = 1; i < kDescriptorHeader; ++i)
    if (bytes[i] != 0) return std::nullopt;
  const auto text = as_chars(bytes.subspan(kDescriptorHeader));
  if (text.empty()) return SecurityDescriptor{};
  return parse_sddl(text);
}

KeyResult<KeyStorageProvider> open_storage_provider(std::string_view provider_name,
                                                    std::uint32_t flags) {
  // Flags must be zero, and only the software provider name is served. The directory path is only
  // resolved here; it is checked when a key is opened or finalised.
  if (flags != 0) return std::unexpected(kNteInvalidParameter);
  if (provider_name != kSoftwareKeyStorageProvider) return std::unexpected(kNteProviderUnavailable);
  auto dir = posix::machine_path("system/keys");
  if (!dir) return std::unexpected(kNteProviderUnavailable);
  auto state = std::make_unique<KeyProviderState>();
  state->keys_dir = std::move(*dir);
  return KeyStorageProvider(std::move(state));
}

KeyResult<KeyHandle> open_key(const KeyStorageProvider& provider, std::string_view key_name,
                              std::uint32_t legacy_key_spec, std::uint32_t flags) {
  if (!provider.valid()) return std::unexpected(kNteInvalidHandle);
  if (const auto refused = key_open_refusal(key_name, legacy_key_spec, flags))
    return std::unexpected(*refused);

  auto state = std::make_unique<KeyState>();
  state->keys_dir = provider.state()->keys_dir;
  state->name = std::string(key_name);
  // A key read from disk has already been created, so the handle starts finalised and later
  // property changes are persisted.
  state->finalized = true;

  if (auto ok = check_keys_dir(); !ok) return std::unexpected(ok.error());

  auto pem = read_locked_file(state->key_path());
  if (!pem) return std::unexpected(pem.error());
  // The PEM is parsed from memory. Its size is at most kMaxFileSize, so the cast to int cannot
  // overflow.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return std::unexpected(kNteInternalError);
  state->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!state->pkey || !is_p256(state->pkey.get())) return std::unexpected(kNteBadData);

  auto props_text = read_locked_file(state->props_path());
  // Unlike a missing key file, a missing properties file maps to kNteBadData, not kNteBadKeyset.
  if (!props_text) return std::unexpected(kNteBadData);
  auto props = parse_properties(props_text->chars());
  if (!props) return std::unexpected(props.error());
  state->properties = std::move(*props);
  return KeyHandle(std::move(state));
}

KeyResult<KeyHandle> create_persisted_key(const KeyStorageProvider& provider,
                                          std::string_view algorithm, std::string_view key_name,
                                          std::uint32_t legacy_key_spec, std::uint32_t flags) {
  if (!provider.valid()) return std::unexpected(kNteInvalidHandle);
  if (const auto refused = key_creation_refusal(algorithm, key_name, legacy_key_spec, flags))
    return std::unexpected(*refused);
  // Nothing touches the disk here. The handle carries default properties and no key material;
  // finalize_key generates the key and writes both files.
  auto state = std::make_unique<KeyState>();
  state->keys_dir = provider.state()->keys_dir;
  state->name = std::string(key_name);
  state->properties = default_properties();
  return KeyHandle(std::move(state));
}

KeyStatusResult set_property(const KeyHandle& key, std::string_view property, ByteView value,
                             std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if (const auto refused = set_property_refusal(property, value, flags))
    return std::unexpected(*refused);
  KeyState& state = *key.state();
  Bytes stored;
  // The flags choose which parts of the incoming descriptor replace the stored ones. For example,
  // with only the DACL bit set, the owner and group keep their current values, while the DACL and
  // its protected flag come from the value.
  if (property == kSecurityDescrProperty) {
    const std::uint32_t parts =
        flags & (kOwnerSecurityInformation | kGroupSecurityInformation | kDaclSecurityInformation);
    const auto incoming = descriptor_from_property(value);
    if (!incoming) return std::unexpected(kNteBadData);
    SecurityDescriptor merged;
    // If the stored descriptor is missing or cannot be parsed, the merge starts from an empty
    // descriptor.
    if (auto it = state.properties.find(kSecurityDescrProperty); it != state.properties.end())
      if (auto current = descriptor_from_property(it->second)) merged = std::move(*current);
    if (parts & kOwnerSecurityInformation) merged.owner = incoming->owner;
    if (parts & kGroupSecurityInformation) merged.group = incoming->group;
    if (parts & kDaclSecurityInformation) {
      merged.dacl = incoming->dacl;
      merged.dacl_protected = incoming->dacl_protected;
    }
    stored = descriptor_property(merged);
    if (stored.empty()) return std::unexpected(kNteBadData);
  } else {
    stored.assign(value.begin(), value.end());
  }
  // A copy is kept so a failed write can restore the in-memory properties, keeping memory and disk
  // in agreement.
  auto previous = state.properties;
  state.properties.insert_or_assign(std::string(property), std::move(stored));
  // Before finalisation the change stays in memory. finalize_key later writes all properties at
  // once through persist_properties.
  if (!state.finalized) return {};
  if (auto ok = persist_properties(state); !ok) {
    state.properties = std::move(previous);
    return ok;
  }
  return {};
}

KeyResult<std::uint32_t> get_property(const KeyHandle& key, std::string_view property,
                                      std::span<std::uint8_t> output, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if (const auto refused = get_property_refusal(property, flags)) return std::unexpected(*refused);
  const KeyState& state = *key.state();
  const auto it = state.properties.find(property);
  Bytes value;
  // Parts not requested by the flags are cleared before re-encoding. For example, a request for
  // the owner only returns a descriptor with only the owner set.
  if (property == kSecurityDescrProperty) {
    const std::uint32_t parts =
        flags & (kOwnerSecurityInformation | kGroupSecurityInformation | kDaclSecurityInformation);
    if (it == state.properties.end()) return std::unexpected(kNteNotFound);
    auto sd = descriptor_from_property(it->second);
    if (!sd) return std::unexpected(kNteBadData);
    if (!(parts & kOwnerSecurityInformation)) sd->owner.reset();
    if (!(parts & kGroupSecurityInformation)) sd->group.reset();
    if (!(parts & kDaclSecurityInformation)) {
      sd->dacl.reset();
      sd->dacl_protected = false;
    }
    value = descriptor_property(*sd);
    if (value.empty()) return std::unexpected(kNteBadData);
  } else {
    if (it == state.properties.end()) return std::unexpected(kNteNotFound);
    value = it->second;
  }
  const auto size = static_cast<std::uint32_t>(value.size());
  // An empty output buffer is a size query: it returns the needed length without copying anything.
  if (output.empty()) return size;
  if (output.size() < value.size()) return std::unexpected(kNteBufferTooSmall);
  std::memcpy(output.data(), value.data(), value.size());
  return size;
}

KeyStatusResult finalize_key(const KeyHandle& key, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if ((flags & ~kNcryptSilentFlag) != 0) return std::unexpected(kNteInvalidParameter);
  KeyState& state = *key.state();
  // A handle is finalised once. Keys opened from disk start finalised, so finalising them is
  // refused.
  if (state.finalized) return std::unexpected(kNteBadKeyState);

  Pkey pkey(EVP_EC_gen("P-256"));
  if (!pkey) return std::unexpected(kNteInternalError);
  // The PEM is held in a memory BIO on OpenSSL's secure heap. pem_data points into that BIO, and
  // the BIO lives until the function returns, so write_temporary can still read from it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(kNteInternalError);
  char* pem_data = nullptr;
  const long pem_size = BIO_get_mem_data(bio.get(), &pem_data);
  if (pem_size <= 0 || pem_data == nullptr) return std::unexpected(kNteInternalError);

  if (auto ok = ensure_keys_dir(); !ok) return ok;
  auto tmp =
      write_temporary(state.keys_dir, ByteView(reinterpret_cast<const std::uint8_t*>(pem_data),
                                               static_cast<std::size_t>(pem_size)));
  if (!tmp) return std::unexpected(tmp.error());
  // link() refuses an existing name: a key of that name is never replaced.
  const int linked = ::link(tmp->c_str(), state.key_path().c_str());
  // errno is saved because the unlink that follows may overwrite it. The temporary name is removed
  // whether or not the link succeeded.
  const int link_errno = errno;
  ::unlink(tmp->c_str());
  if (linked != 0) return std::unexpected(link_errno == EEXIST ? kNteExists : kNteInternalError);

  // The properties' directory sync also makes the key's name durable: a key reported as created
  // is still there after a crash. When it fails the key is taken back, so the name stays free.
  if (auto ok = persist_properties(state); !ok) {
    ::unlink(state.key_path().c_str());
    return ok;
  }
  // The key and the finalised flag are set only after both files are in place. On any earlier
  // failure the handle stays unfinalised, and finalize_key can be called again.
  state.pkey = std::move(pkey);
  state.finalized = true;
  return {};
}

KeyResult<std::uint32_t> export_key(const KeyHandle& key, std::string_view blob_type,
                                    std::span<std::uint8_t> output, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if ((flags & ~kNcryptSilentFlag) != 0) return std::unexpected(kNteInvalidParameter);
  // Only the public blob: private exports stay refused whatever the policy says.
  if (blob_type != kEccPublicBlob) return std::unexpected(kNteNotSupported);
  const KeyState& state = *key.state();
  if (!state.finalized || !state.pkey) return std::unexpected(kNteBadKeyState);
  // Layout: a 4-byte magic value, then a 4-byte coordinate length of 32, then X and Y as 32-byte
  // big-endian values, for 8 + 64 = 72 bytes.
  constexpr std::uint32_t kSize = 8 + 64;
  if (output.empty()) return kSize;
  if (output.size() < kSize) return std::unexpected(kNteBufferTooSmall);

  BIGNUM* x_raw = nullptr;
  BIGNUM* y_raw = nullptr;
  // The return values are not checked here. A failed fetch leaves the pointer null, which the
  // check below catches.
  EVP_PKEY_get_bn_param(state.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x_raw);
  std::unique_ptr<BIGNUM, BnFree> x(x_raw);
  EVP_PKEY_get_bn_param(state.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y_raw);
  std::unique_ptr<BIGNUM, BnFree> y(y_raw);
  if (!x || !y) return std::unexpected(kNteInternalError);
  const Bytes magic = dword(kEcdsaPublicP256Magic);
  const Bytes length = dword(32);
  std::memcpy(output.data(), magic.data(), 4);
  std::memcpy(output.data() + 4, length.data(), 4);
  // BN_bn2binpad pads with leading zeros, so a coordinate shorter than 32 bytes still fills its
  // whole slot.
  if (BN_bn2binpad(x.get(), output.data() + 8, 32) != 32 ||
      BN_bn2binpad(y.get(), output.data() + 40, 32) != 32)
    return std::unexpected(kNteInternalError);
  return kSize;
}

KeyResult<std::uint32_t> sign_hash(const KeyHandle& key, ByteView hash,
                                   std::span<std::uint8_t> output, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if ((flags & ~kNcryptSilentFlag) != 0) return std::unexpected(kNteInvalidParameter);
  const KeyState& state = *key.state();
  if (!state.finalized || !state.pkey) return std::unexpected(kNteBadKeyState);
  // Signing requires the usage property to be exactly four bytes with the signing flag set. A
  // missing or malformed value is refused as kNtePerm.
  const auto usage = state.properties.find(kKeyUsageProperty);
  if (usage == state.properties.end() || usage->second.size() != 4 ||
      (read_dword(usage->second) & kAllowSigningFlag) == 0)
    return std::unexpected(kNtePerm);
  // The hash must be 1 to 64 bytes long.
  if (hash.empty() || hash.size() > 64) return std::unexpected(kNteInvalidParameter);
  constexpr std::uint32_t kSize = 64;
  if (output.empty()) return kSize;
  if (output.size() < kSize) return std::unexpected(kNteBufferTooSmall);

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(state.pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return std::unexpected(kNteInternalError);
  // The first call only reports the largest possible DER length. The second call signs and updates
  // der_size to the length actually written, which d2i_ECDSA_SIG then parses.
  std::size_t der_size = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &der_size, hash.data(), hash.size()) != 1)
    return std::unexpected(kNteInternalError);
  Bytes der(der_size);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &der_size, hash.data(), hash.size()) != 1)
    return std::unexpected(kNteInternalError);
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size)));
  if (!sig) return std::unexpected(kNteInternalError);
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // The DER signature is converted to r followed by s, each padded to 32 big-endian bytes, for a
  // fixed 64-byte output.
  if (BN_bn2binpad(r, output.data(), 32) != 32 || BN_bn2binpad(s, output.data() + 32, 32) != 32)
    return std::unexpected(kNteInternalError);
  return kSize;
}

// The handle is taken by value, so the caller gives it up. An unfinalised key has nothing on disk,
// and deleting it succeeds without touching files.
KeyStatusResult delete_key(KeyHandle key, std::uint32_t flags) {
  if (!key.valid()) return std::unexpected(kNteInvalidHandle);
  if ((flags & ~kNcryptSilentFlag) != 0) return std::unexpected(kNteInvalidParameter);
  const KeyState& state = *key.state();
  if (!state.finalized) return {};
  const bool removed = ::unlink(state.key_path().c_str()) == 0;
  // Only removal of the key file decides the result. The properties file is removed regardless,
  // and errno is saved first because that second unlink may change it.
  const int key_errno = errno;
  ::unlink(state.props_path().c_str());
  if (!removed) return std::unexpected(key_errno == ENOENT ? kNteBadKeyset : kNteInternalError);
  return {};
}

}  // namespace zelvo::platform
