// `SendSAS` from `sas.dll`, the system library that generates the secure attention sequence
// (Ctrl+Alt+Del) for a service.
//
// Linux stand-in: the library "exists" while the simulated machine's system directory holds the
// regular file `Windows/System32/sas.dll`. Each `SendSAS` call appends one line to the journal
// `system/sas-journal.jsonl` (a root-owned file, mode 0644) that tests and `hostctl` read:
//   {"asUser":false,"identity":"S-1-5-18","session":1,"timeMs":1700000000000}
// with the identity the calling thread impersonates (its process's own when it impersonates
// nobody), that identity's session, and the wall-clock time of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvo::platform {

inline constexpr std::string_view kSasLibraryName = "sas.dll";
inline constexpr std::string_view kSasJournal = "system/sas-journal.jsonl";

// A loaded library (`HMODULE`); unloaded (`FreeLibrary`) when destroyed.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  explicit LibraryHandle(void* native) : native_(native) {}
  ~LibraryHandle();
  LibraryHandle(LibraryHandle&& other) noexcept;
  LibraryHandle& operator=(LibraryHandle&& other) noexcept;
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;

  bool valid() const noexcept { return native_ != nullptr; }
  void* native() const noexcept { return native_; }

 private:
  void* native_ = nullptr;
};

// `LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)`: only the system directory is
// searched, so a library of the same name elsewhere is never loaded. A name with a path
// component is refused. nullopt when the library cannot be loaded.
std::optional<LibraryHandle> load_system_library(std::string_view name);

// `VOID WINAPI SendSAS(BOOL AsUser)`.
using SendSasFunction = void (*)(bool as_user);

// `GetProcAddress(library, "SendSAS")`; nullopt when the library does not export it. The function
// may be called only while `library` is loaded.
std::optional<SendSasFunction> find_send_sas(const LibraryHandle& library);

}  // namespace zelvo::platform
