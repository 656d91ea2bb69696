// `SendSAS` from the system directory's sas.dll. See platform/secure_attention.hpp.
#include "platform/secure_attention.hpp"

#include <windows.h>

#include <atomic>
#include <utility>

#include "platform/refusals.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

namespace {

// `VOID WINAPI SendSAS(BOOL AsUser)` as the library exports it.
using NativeSendSas = VOID(WINAPI*)(BOOL);

// The export last found. The interface hands out a plain function taking a C++ bool, so the
// call goes through `send_sas` below, which passes a BOOL as the export expects.
std::atomic<NativeSendSas> g_send_sas{nullptr};

void send_sas(bool as_user) {
  if (const NativeSendSas native = g_send_sas.load(); native != nullptr)
    native(as_user ? TRUE : FALSE);
}

void free_library(void* native) {
  const win32::UniqueModule owned(static_cast<HMODULE>(native));
}

}  // namespace

LibraryHandle::~LibraryHandle() {
  free_library(native_);
}

LibraryHandle::LibraryHandle(LibraryHandle&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)) {}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
  if (this != &other) {
    free_library(native_);
    native_ = std::exchange(other.native_, nullptr);
  }
  return *this;
}

std::optional<LibraryHandle> load_system_library(std::string_view name) {
  if (!valid_system_library_name(name)) return std::nullopt;
  const auto wide = win32::to_wide(name);
  if (!wide) return std::nullopt;
  win32::UniqueModule module(
      ::LoadLibraryExW(wide->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) return std::nullopt;
  return LibraryHandle(module.release());
}

std::optional<SendSasFunction> find_send_sas(const LibraryHandle& library) {
  if (!library.valid()) return std::nullopt;
  const FARPROC found = ::GetProcAddress(static_cast<HMODULE>(library.native()), "SendSAS");
  if (found == nullptr) return std::nullopt;
  g_send_sas.store(reinterpret_cast<NativeSendSas>(reinterpret_cast<void (*)()>(found)));
  return &send_sas;
}

}  // namespace zelvo::platform
