// The registry under HKEY_LOCAL_MACHINE: opening and creating keys, reading and writing typed
// values. Every call returns what the Windows call returns: a value or handle, or the Win32 error
// number (`LSTATUS`).
//
// Linux stand-in: HKLM is the folder `system/registry/HKLM/` of the simulated machine (root
// owned, writable by root only). A key is a directory below it, one path component per key name;
// a value is a file `=NAME` in its key's directory holding the type (4 bytes, little-endian)
// followed by the data, replaced in one rename when it is written. Key and value names are
// compared ignoring ASCII case, as Windows does, and keep the case they were created with.
// Opening for anything beyond reading needs write access to the key's directory (root). There is
// one view of the registry, the 64-bit one, so KEY_WOW64_64KEY changes nothing. Names the folder
// layout cannot hold (a key name with '/', starting with '.' or '=', a value name with '/') are
// refused with ERROR_INVALID_NAME.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "platform/win32_error.hpp"

namespace zelvo::platform {

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegQword = 11;

// Key access rights.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr std::uint32_t kKeyWow64_32Key = 0x0200;

// `RegGetValueW` type restrictions.
inline constexpr std::uint32_t kRrfRtRegSz = 0x00000002;
inline constexpr std::uint32_t kRrfRtRegBinary = 0x00000008;
inline constexpr std::uint32_t kRrfRtRegDword = 0x00000010;
inline constexpr std::uint32_t kRrfRtRegQword = 0x00000040;
inline constexpr std::uint32_t kRrfRtAny = 0x0000FFFF;
inline constexpr std::uint32_t kRrfSubkeyWow6464Key = 0x00010000;

template <class T>
using RegistryResult = std::expected<T, std::uint32_t>;

// An open key (`HKEY`); closed (`RegCloseKey`) when destroyed. `native` holds the system's key
// handle (on the stand-in, the key folder's descriptor).
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(std::intptr_t native, std::uint32_t access) : native_(native), access_(access) {}
  ~RegistryKey();
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  bool valid() const noexcept { return native_ != kInvalid; }
  std::intptr_t native() const noexcept { return native_; }
  std::uint32_t access() const noexcept { return access_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t native_ = kInvalid;
  std::uint32_t access_ = 0;
};

struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// `RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub_key, 0, access)`. A missing key is kErrorFileNotFound.
RegistryResult<RegistryKey> reg_open_local_machine_key(std::string_view sub_key,
                                                       std::uint32_t access);

// `RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
// nullptr, &key, nullptr)`: opens the key, creating it and any missing parent first.
RegistryResult<RegistryKey> reg_create_local_machine_key(std::string_view sub_key,
                                                         std::uint32_t access);

// `RegQueryValueExW(key, name)` with the size probe: the value's type and data. Needs
// KEY_QUERY_VALUE; a missing value is kErrorFileNotFound.
RegistryResult<RegistryValue> reg_query_value(const RegistryKey& key, std::string_view name);

// `RegSetValueExW(key, name, 0, type, data)`. Needs KEY_SET_VALUE. Returns 0 or the error.
std::uint32_t reg_set_value(const RegistryKey& key, std::string_view name, std::uint32_t type,
                            std::span<const std::uint8_t> data);

// `RegDeleteValueW(key, name)`. Needs KEY_SET_VALUE. Returns 0 or the error.
std::uint32_t reg_delete_value(const RegistryKey& key, std::string_view name);

// `RegGetValueW(HKEY_LOCAL_MACHINE, sub_key, name, flags, &type, buffer, &size)` with a buffer of
// `buffer_size` bytes: the value, if its type is one that `flags` allows (else
// kErrorUnsupportedType) and it fits (else kErrorMoreData). A REG_DWORD that is not 4 bytes or a
// REG_QWORD that is not 8 is kErrorInvalidData.
RegistryResult<RegistryValue> reg_get_local_machine_value(std::string_view sub_key,
                                                          std::string_view name,
                                                          std::uint32_t flags,
                                                          std::size_t buffer_size);

}  // namespace zelvo::platform
