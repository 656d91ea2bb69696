// The registry under HKEY_LOCAL_MACHINE through the Win32 registry calls. The access mask, the
// registry view bits included, goes to the system as the caller gave it; the system checks it.
#include "platform/registry.hpp"

#include <windows.h>

#include <utility>

#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

// Values larger than this are not read: no value the service reads comes near it.
constexpr DWORD kMaxValueSize = 1024 * 1024;

HKEY key_of(const RegistryKey& key) {
  return reinterpret_cast<HKEY>(key.native());
}

// Key and value names cross to the system as UTF-16; a name that is not valid UTF-8 or holds a
// NUL (which would silently cut it short) names nothing.
std::expected<std::wstring, std::uint32_t> wide_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(kErrorInvalidName);
  auto wide = win32::to_wide(name);
  if (!wide) return std::unexpected(kErrorNoUnicodeTranslation);
  return std::move(*wide);
}

bool both_views(std::uint32_t access) {
  return (access & kKeyWow64_64Key) != 0 && (access & kKeyWow64_32Key) != 0;
}

}  // namespace

RegistryKey::~RegistryKey() {
  if (valid()) ::RegCloseKey(key_of(*this));
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : native_(std::exchange(other.native_, kInvalid)), access_(other.access_) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    if (valid()) ::RegCloseKey(key_of(*this));
    native_ = std::exchange(other.native_, kInvalid);
    access_ = other.access_;
  }
  return *this;
}

RegistryResult<RegistryKey> reg_open_local_machine_key(std::string_view sub_key,
                                                       std::uint32_t access) {
  if (both_views(access)) return std::unexpected(kErrorInvalidParameter);
  const auto name = wide_name(sub_key);
  if (!name) return std::unexpected(name.error());
  win32::UniqueRegKey key;
  const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, name->c_str(), 0, access, key.put());
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
  return RegistryKey(reinterpret_cast<std::intptr_t>(key.release()), access);
}

RegistryResult<RegistryKey> reg_create_local_machine_key(std::string_view sub_key,
                                                         std::uint32_t access) {
  if (both_views(access)) return std::unexpected(kErrorInvalidParameter);
  const auto name = wide_name(sub_key);
  if (!name) return std::unexpected(name.error());
  win32::UniqueRegKey key;
  const LSTATUS status =
      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, name->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        access, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
  return RegistryKey(reinterpret_cast<std::intptr_t>(key.release()), access);
}

RegistryResult<RegistryValue> reg_query_value(const RegistryKey& key, std::string_view name) {
  if (!key.valid()) return std::unexpected(kErrorInvalidHandle);
  const auto value_name = wide_name(name);
  if (!value_name) return std::unexpected(kErrorFileNotFound);
  RegistryValue value;
  // The value may change between the size probe and the read: probe again when it grew.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    LSTATUS status =
        ::RegQueryValueExW(key_of(key), value_name->c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    if (size > kMaxValueSize) return std::unexpected(kErrorRegistryIo);
    value.data.resize(size);
    status = ::RegQueryValueExW(key_of(key), value_name->c_str(), nullptr, &type,
                                value.data.empty() ? nullptr : value.data.data(), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    value.type = type;
    value.data.resize(size);
    return value;
  }
  return std::unexpected(kErrorMoreData);
}

std::uint32_t reg_set_value(const RegistryKey& key, std::string_view name, std::uint32_t type,
                            std::span<const std::uint8_t> data) {
  if (!key.valid()) return kErrorInvalidHandle;
  const auto value_name = wide_name(name);
  if (!value_name) return kErrorInvalidName;
  if (data.size() > kMaxValueSize) return kErrorInvalidParameter;
  return static_cast<std::uint32_t>(::RegSetValueExW(key_of(key), value_name->c_str(), 0, type,
                                                     data.data(), static_cast<DWORD>(data.size())));
}

std::uint32_t reg_delete_value(const RegistryKey& key, std::string_view name) {
  if (!key.valid()) return kErrorInvalidHandle;
  const auto value_name = wide_name(name);
  if (!value_name) return kErrorFileNotFound;
  return static_cast<std::uint32_t>(::RegDeleteValueW(key_of(key), value_name->c_str()));
}

RegistryResult<RegistryValue> reg_get_local_machine_value(std::string_view sub_key,
                                                          std::string_view name,
                                                          std::uint32_t flags,
                                                          std::size_t buffer_size) {
  if ((flags & kRrfRtAny) == 0) return std::unexpected(kErrorInvalidParameter);
  const auto key_name = wide_name(sub_key);
  if (!key_name) return std::unexpected(key_name.error());
  const auto value_name = wide_name(name);
  if (!value_name) return std::unexpected(kErrorFileNotFound);
  if (buffer_size > kMaxValueSize) buffer_size = kMaxValueSize;
  RegistryValue value;
  value.data.resize(buffer_size);
  // A buffer is always passed: with none the call reports the size needed instead of failing.
  std::uint8_t none = 0;
  DWORD type = REG_NONE;
  DWORD size = static_cast<DWORD>(buffer_size);
  const LSTATUS status =
      ::RegGetValueW(HKEY_LOCAL_MACHINE, key_name->c_str(), value_name->c_str(), flags, &type,
                     value.data.empty() ? &none : value.data.data(), &size);
  // A REG_DWORD or REG_QWORD of the wrong length is one malformed value, whether the system
  // reports it (ERROR_DATATYPE_MISMATCH) or, as some versions do, hands it over.
  if (status == ERROR_DATATYPE_MISMATCH) return std::unexpected(kErrorInvalidData);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
  if ((type == REG_DWORD && size != 4) || (type == REG_QWORD && size != 8))
    return std::unexpected(kErrorInvalidData);
  value.type = type;
  value.data.resize(size);
  return value;
}

}  // namespace zelvo::platform
