// One scoped-handle type for every kind of Windows handle: the traits type names the invalid
// value and the call that releases it, so each handle is closed exactly once on every path.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <ncrypt.h>
#include <winhttp.h>

#include <utility>

namespace zelvo::platform::win32 {

template <class Traits>
class Scoped {
 public:
  using value_type = typename Traits::value_type;

  Scoped() noexcept = default;
  explicit Scoped(value_type value) noexcept : value_(value) {}
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  Scoped(Scoped&& other) noexcept : value_(std::exchange(other.value_, Traits::invalid())) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, Traits::invalid()));
    return *this;
  }
  ~Scoped() { reset(); }

  [[nodiscard]] value_type get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return value_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }

  // Releases the current value (if any) and takes `value`.
  void reset(value_type value = Traits::invalid()) noexcept {
    if (value_ != Traits::invalid()) Traits::close(value_);
    value_ = value;
  }
  // Gives up ownership without closing.
  [[nodiscard]] value_type release() noexcept { return std::exchange(value_, Traits::invalid()); }
  // For out-parameters of calls that open a handle: closes the current one first.
  value_type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  value_type value_ = Traits::invalid();
};

// Kernel objects whose failure value is NULL (processes, threads, tokens, events, jobs).
struct KernelHandleTraits {
  using value_type = HANDLE;
  static value_type invalid() noexcept { return nullptr; }
  static void close(value_type h) noexcept { ::CloseHandle(h); }
};
using UniqueHandle = Scoped<KernelHandleTraits>;

// Files and pipes, whose failure value is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  using value_type = HANDLE;
  static value_type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(value_type h) noexcept { ::CloseHandle(h); }
};
using UniqueFile = Scoped<FileHandleTraits>;

// Registry keys.
struct RegKeyTraits {
  using value_type = HKEY;
  static value_type invalid() noexcept { return nullptr; }
  static void close(value_type h) noexcept { ::RegCloseKey(h); }
};
using UniqueRegKey = Scoped<RegKeyTraits>;

// Memory the system allocated with LocalAlloc (security descriptors, SID strings, DPAPI output).
struct LocalMemoryTraits {
  using value_type = HLOCAL;
  static value_type invalid() noexcept { return nullptr; }
  static void close(value_type h) noexcept { ::LocalFree(h); }
};
using UniqueLocal = Scoped<LocalMemoryTraits>;

// Handles of the service control manager and of services (OpenSCManagerW, OpenServiceW,
// CreateServiceW).
struct ServiceHandleTraits {
  using value_type = SC_HANDLE;
  static value_type invalid() noexcept { return nullptr; }
  static void close(value_type h) noexcept { ::CloseServiceHandle(h); }
};
using UniqueServiceHandle = Scoped<ServiceHandleTraits>;

// A loaded module (LoadLibraryExW).
struct ModuleTraits {
  using value_type = HMODULE;
  static value_type invalid() noexcept { return nullptr; }
  static void close(value_type h) noexcept { ::FreeLibrary(h); }
};
using UniqueModule = Scoped<ModuleTraits>;

// Key storage providers and their keys (NCryptOpenStorageProvider, NCryptOpenKey,
// NCryptCreatePersistedKey).
struct NcryptTraits {
  using value_type = NCRYPT_HANDLE;
  static value_type invalid() noexcept { return 0; }
  static void close(value_type h) noexcept { ::NCryptFreeObject(h); }
};
using UniqueNcrypt = Scoped<NcryptTraits>;

// WinHTTP sessions, connections, requests and WebSockets.
struct InternetTraits {
  using value_type = HINTERNET;
  static value_type invalid() noexcept { return nullptr; }
  static void close(value_type h) noexcept { ::WinHttpCloseHandle(h); }
};
using UniqueInternet = Scoped<InternetTraits>;

}  // namespace zelvo::platform::win32
