#include "platform/thread.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace zelvo::platform {

void set_current_thread_name(std::string_view name) {
  // Windows 10 1607 and later; looked up at run time so that older systems start too.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  const auto wide = win32::to_wide(name);
  if (set_description == nullptr || !wide) return;
  set_description(::GetCurrentThread(), wide->c_str());
}

}  // namespace zelvo::platform
