// Win32 error numbers that platform calls return and units compare against, declared once for
// every platform header.
#pragma once

#include <cstdint>

namespace zelvo::platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorRegistryIo = 1016;
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;

}  // namespace zelvo::platform
