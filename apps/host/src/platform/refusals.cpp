/*
 * Implements the argument checks shared by the platform calls: name checks by length and forbidden
 * characters, flag masks tested against the bits each call accepts, and a parser for HTTP header
 * blocks. The service, key and property checks return the error the call reports, and the first
 * rule broken decides which. The boolean checks only say whether the call may go on. Nothing here
 * touches the system or keeps state.
 */
#include "platform/refusals.hpp"

#include <limits>

#include "platform/http.hpp"
#include "platform/sealing.hpp"
#include "platform/win32_error.hpp"

namespace zelvo::platform {

namespace {

// The largest signed 32-bit value, 2147483647, so every accepted size fits a signed 32-bit length.
constexpr std::size_t kMaxSealedSize = 0x7FFFFFFF;

bool has_any_of(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

}  // namespace

bool valid_system_library_name(std::string_view name) {
  // The explicit length 4 puts the NUL into the character set, which a plain literal would drop.
  // Refusing ':' turns away drive-relative names such as "c:sas.dll".
  return !name.empty() && !has_any_of(name, std::string_view("/\\:\0", 4)) && name != "." &&
         name != "..";
}

bool valid_protect_arguments(ByteView plaintext, std::string_view description,
                             std::uint32_t flags) {
  // Only the local-machine bit is required, and other flag bits pass unchecked. A description of
  // 65535 bytes passes and one of 65536 is refused.
  return (flags & kCryptProtectLocalMachine) != 0 && description.size() <= 0xFFFF &&
         plaintext.size() <= kMaxSealedSize;
}

bool valid_unprotect_arguments(ByteView blob) {
  return !blob.empty() && blob.size() <= kMaxSealedSize;
}

bool valid_service_name(std::string_view name) {
  // A leading dot is refused outright, which also covers "." and "..". The limit counts bytes, not
  // characters.
  return !name.empty() && name.size() <= 256 && name.front() != '.' &&
         !has_any_of(name, std::string_view("/\\\0", 3));
}

bool valid_service_start_type(std::uint32_t start_type) {
  // A range check, so every value between the two constants is accepted.
  return start_type >= kServiceAutoStart && start_type <= kServiceDisabled;
}

std::optional<std::uint32_t> service_creation_refusal(const ServiceCreation& creation) {
  // The name is checked first, so a bad name yields kErrorInvalidName even when other fields are
  // also wrong.
  if (!valid_service_name(creation.name)) return kErrorInvalidName;
  const std::uint32_t type = creation.service_type;
  if ((type != kServiceWin32OwnProcess && type != kServiceWin32ShareProcess) ||
      !valid_service_start_type(creation.start_type) || creation.error_control > 3 ||
      creation.binary_path_name.empty() || creation.display_name.size() > 256)
    return kErrorInvalidParameter;
  return std::nullopt;
}

bool valid_http_access_type(std::uint32_t access_type) {
  return access_type == kWinHttpAccessTypeAutomaticProxy || access_type == 0 || access_type == 1;
}

bool valid_http_timeouts(int resolve_ms, int connect_ms, int send_ms, int receive_ms) {
  // Each timeout is checked only against -1 from below, so -2 is refused and there is no upper
  // bound.
  return resolve_ms >= -1 && connect_ms >= -1 && send_ms >= -1 && receive_ms >= -1;
}

bool http_session_option_supported(std::uint32_t option) {
  return option == kWinHttpOptionSecureProtocols;
}

bool valid_http_request(std::string_view method, std::string_view path, std::uint32_t flags) {
  // The secure bit is required, and any other flag bits pass unchecked.
  return (flags & kWinHttpFlagSecure) != 0 && !method.empty() && !path.empty();
}

bool valid_websocket_option(std::uint32_t option, std::uint32_t value) {
  // The value is capped at 2147483647 so that it can later be held in an int.
  return option == kWinHttpOptionReceiveTimeout &&
         value <= static_cast<std::uint32_t>(std::numeric_limits<int>::max());
}

// Trace for "A: b:c\r\n": the CR LF is found at 6, the line is "A: b:c", the colon is at 1, and
// the value " b:c" loses its leading space to give {"A", "b:c"}. An empty block gives an empty
// list.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_header_block(
    std::u16string_view block) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!block.empty()) {
    const auto end = block.find(u"\r\n");
    // A last line without CR LF, or a lone CR or LF with no CR LF after it, makes the whole block
    // malformed.
    if (end == std::u16string_view::npos) return std::nullopt;
    std::string line;
    // Each accepted UTF-16 unit becomes exactly one byte, so `end` bytes are enough.
    line.reserve(end);
    // Printable ASCII only: no CR or LF inside a line, nor any other control character.
    for (const char16_t c : block.substr(0, end)) {
      if (c < 0x20 || c > 0x7e) return std::nullopt;
      line.push_back(static_cast<char>(c));
    }
    // Skips the CR LF itself, so the next loop starts at the following line.
    block.remove_prefix(end + 2);
    const auto colon = line.find(':');
    // The name must be non-empty, while an empty value is allowed.
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(line.substr(0, colon), std::string(value));
  }
  return headers;
}

bool valid_key_name(std::string_view name) {
  // Unlike service names, a leading dot is allowed here, with only "." and ".." refused.
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         !has_any_of(name, std::string_view("/\\\0", 3));
}

std::optional<KeyStatus> key_open_refusal(std::string_view key_name, std::uint32_t legacy_key_spec,
                                          std::uint32_t flags) {
  // Unknown flag bits are tested before the machine bit, so a call with a stray bit and no machine
  // flag gets kNteInvalidParameter, not kNteBadKeyset.
  if (legacy_key_spec != 0 || (flags & ~(kNcryptMachineKeyFlag | kNcryptSilentFlag)) != 0 ||
      !valid_key_name(key_name))
    return kNteInvalidParameter;
  // Machine keys only: a user key of the same name is never the machine's.
  if ((flags & kNcryptMachineKeyFlag) == 0) return kNteBadKeyset;
  return std::nullopt;
}

std::optional<KeyStatus> key_creation_refusal(std::string_view algorithm, std::string_view key_name,
                                              std::uint32_t legacy_key_spec, std::uint32_t flags) {
  // The algorithm is checked first, so an unsupported algorithm wins over a bad name or bad flags.
  if (algorithm != kEcdsaP256Algorithm) return kNteNotSupported;
  if (legacy_key_spec != 0 || (flags & ~(kNcryptMachineKeyFlag | kNcryptSilentFlag)) != 0 ||
      !valid_key_name(key_name))
    return kNteInvalidParameter;
  // A missing machine flag is kNteNotSupported here, while opening answers kNteBadKeyset for the
  // same flags.
  if ((flags & kNcryptMachineKeyFlag) == 0) return kNteNotSupported;
  return std::nullopt;
}

namespace {

constexpr std::uint32_t kSecurityParts =
    kOwnerSecurityInformation | kGroupSecurityInformation | kDaclSecurityInformation;

bool known_property(std::string_view property) {
  return property == kExportPolicyProperty || property == kKeyUsageProperty ||
         property == kSecurityDescrProperty;
}

}  // namespace

std::optional<KeyStatus> set_property_refusal(std::string_view property, ByteView value,
                                              std::uint32_t flags) {
  // An unknown property is refused before its flags or value are looked at.
  if (!known_property(property)) return kNteNotSupported;
  if (property == kSecurityDescrProperty) {
    // For example, the DACL bit plus the persist flag passes, since parts is then the DACL bit and
    // nothing else is left over. The silent flag alone has no part and is refused.
    const std::uint32_t parts = flags & kSecurityParts;
    if (parts == 0 || (flags & ~(parts | kNcryptPersistFlag | kNcryptSilentFlag)) != 0)
      return kNteInvalidParameter;
    // The descriptor is parsed only after the flags pass, so bad flags never report kNteBadData.
    if (!descriptor_from_property(value)) return kNteBadData;
    return std::nullopt;
  }
  // The other two properties take exactly 4 bytes, and a descriptor's parts bits are not accepted
  // for them.
  if (value.size() != 4 || (flags & ~(kNcryptPersistFlag | kNcryptSilentFlag)) != 0)
    return kNteInvalidParameter;
  return std::nullopt;
}

std::optional<KeyStatus> get_property_refusal(std::string_view property, std::uint32_t flags) {
  if (!known_property(property)) return kNteNotSupported;
  if (property == kSecurityDescrProperty) {
    const std::uint32_t parts = flags & kSecurityParts;
    // Unlike setting, reading a descriptor does not accept the persist flag.
    if (parts == 0 || (flags & ~(parts | kNcryptSilentFlag)) != 0) return kNteInvalidParameter;
    return std::nullopt;
  }
  // Properties other than the descriptor accept only the silent flag when read.
  if ((flags & ~kNcryptSilentFlag) != 0) return kNteInvalidParameter;
  return std::nullopt;
}

}  // namespace zelvo::platform
