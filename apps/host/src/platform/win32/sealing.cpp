// Machine-scope sealing through DPAPI. The plaintext the system hands back is copied into a
// wiping buffer and its own copy zeroed before it is released.
#include "platform/sealing.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include "platform/refusals.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

// Output of CryptProtectData / CryptUnprotectData, released with LocalFree; `wipe` zeroes it first.
class SystemBlob {
 public:
  explicit SystemBlob(bool wipe) : wipe_(wipe) {}
  ~SystemBlob() {
    if (blob_.pbData != nullptr && wipe_) ::SecureZeroMemory(blob_.pbData, blob_.cbData);
    if (blob_.pbData != nullptr) ::LocalFree(blob_.pbData);
  }
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  DATA_BLOB* put() noexcept { return &blob_; }
  ByteView view() const noexcept { return {blob_.pbData, blob_.cbData}; }

 private:
  DATA_BLOB blob_{0, nullptr};
  bool wipe_;
};

DATA_BLOB input(ByteView bytes) {
  // The system reads the input only; its structure has no const.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

}  // namespace

std::optional<Bytes> protect_data(ByteView plaintext, std::string_view description,
                                  std::uint32_t flags) {
  if (!valid_protect_arguments(plaintext, description, flags)) return std::nullopt;
  const auto wide_description = win32::to_wide(description);
  if (!wide_description) return std::nullopt;
  DATA_BLOB in = input(plaintext);
  SystemBlob out(false);
  if (!::CryptProtectData(&in, wide_description->c_str(), nullptr, nullptr, nullptr, flags,
                          out.put()))
    return std::nullopt;
  const ByteView sealed = out.view();
  return Bytes(sealed.begin(), sealed.end());
}

std::optional<SecretBytes> unprotect_data(ByteView blob, std::uint32_t flags) {
  if (!valid_unprotect_arguments(blob)) return std::nullopt;
  DATA_BLOB in = input(blob);
  SystemBlob out(true);
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, flags, out.put()))
    return std::nullopt;
  return SecretBytes(out.view());
}

}  // namespace zelvo::platform
