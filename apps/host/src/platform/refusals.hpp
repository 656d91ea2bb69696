// The argument rules the platform calls apply before anything reaches the system (or, on the
// simulated machine, the stand-in's own state). Both implementations call these, so the Windows
// layer and the stand-in refuse exactly the same arguments. Each returns true (or nullopt) for
// arguments that may go on, else the answer the call gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/key_storage.hpp"
#include "platform/service_manager.hpp"
#include "zelvo/common/bytes.hpp"

namespace zelvo::platform {

// `load_system_library`: a bare file name, so that the system directory is the one searched.
bool valid_system_library_name(std::string_view name);

// `protect_data`: machine scope only (a blob sealed for one user would not open in the service),
// a description that fits its 16-bit length and a plaintext below 2 GiB.
bool valid_protect_arguments(ByteView plaintext, std::string_view description, std::uint32_t flags);
// `unprotect_data`: a blob that is not empty and below 2 GiB.
bool valid_unprotect_arguments(ByteView blob);

// Service names: 1 to 256 bytes, no leading dot, and no slash, backslash or NUL.
bool valid_service_name(std::string_view name);
// Start types a service may have: boot and system start are for drivers.
bool valid_service_start_type(std::uint32_t start_type);
// `create_service`: ERROR_INVALID_NAME for the name, ERROR_INVALID_PARAMETER for the type, start
// type, error control, an empty binary path or a display name over 256 bytes.
std::optional<std::uint32_t> service_creation_refusal(const ServiceCreation& creation);

// `http_open`: the automatic proxy, no proxy, or the default proxy.
bool valid_http_access_type(std::uint32_t access_type);
// `http_set_timeouts`: each -1 (no limit) or more.
bool valid_http_timeouts(int resolve_ms, int connect_ms, int send_ms, int receive_ms);
// `http_set_session_option`: only the secure protocols.
bool http_session_option_supported(std::uint32_t option);
// `http_open_request`: HTTPS only, with a method and a path.
bool valid_http_request(std::string_view method, std::string_view path, std::uint32_t flags);
// `websocket_set_option`: only the receive time-out, in the range of an int.
bool valid_websocket_option(std::uint32_t option, std::uint32_t value);
// `http_send_request`'s header block: "Name: value" lines of printable ASCII, each ending in
// CR LF; a CR or LF anywhere else is refused, so a value can never start a header of its own.
// The pairs with the spaces after the colon dropped; nullopt for a malformed block.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_header_block(
    std::u16string_view block);

// Key names: 1 to 200 bytes, not "." or "..", no slash, backslash or NUL.
bool valid_key_name(std::string_view name);
// `open_key`: no legacy key spec, only the machine and silent flags, a valid name; a key that is
// not a machine key does not exist (NTE_BAD_KEYSET).
std::optional<KeyStatus> key_open_refusal(std::string_view key_name, std::uint32_t legacy_key_spec,
                                          std::uint32_t flags);
// `create_persisted_key`: ECDSA P-256 machine keys only, with the rules of `open_key`.
std::optional<KeyStatus> key_creation_refusal(std::string_view algorithm, std::string_view key_name,
                                              std::uint32_t legacy_key_spec, std::uint32_t flags);
// `set_property`: a known property; a descriptor with at least one of its parts named in the
// flags that `descriptor_from_property` reads; a 4-byte value for the others.
std::optional<KeyStatus> set_property_refusal(std::string_view property, ByteView value,
                                              std::uint32_t flags);
// `get_property`: a known property; for a descriptor, at least one of its parts named.
std::optional<KeyStatus> get_property_refusal(std::string_view property, std::uint32_t flags);

}  // namespace zelvo::platform
