// Win32 error numbers that platform calls return and units compare against, declared once for
// every platform header.
#pragma once

#include <cstdint>

namespace zelvo::platform {

// The value GetLastError gives when nothing failed, which is also what AdjustTokenPrivileges
// leaves when it assigns every privilege.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
// Equal to ERROR_INVALID_PARAMETER, which to_wide and to_utf8 return for input longer than INT_MAX
// characters.
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
// The error a size-probing call such as the first GetTokenInformation in token_information is
// expected to give, along with the size it needs.
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorNoToken = 1008;
inline constexpr std::uint32_t kErrorRegistryIo = 1016;
// The service control manager's.
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
// What the service dispatcher reports when the process was not started by the service control
// manager. The ZelvoServis modes test expects this number in its "system error" line.
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceNeverStarted = 1077;
inline constexpr std::uint32_t kErrorDuplicateServiceName = 1078;
inline constexpr std::uint32_t kErrorServiceNotInExe = 1083;
// to_wide and to_utf8 return this for ill-formed input, because they pass the strict
// invalid-character flags.
inline constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;
// Given by calls that need a privilege the caller's token lacks.
inline constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;
inline constexpr std::uint32_t kErrorUnsupportedType = 1630;
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;

}  // namespace zelvo::platform
