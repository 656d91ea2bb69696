/*
 * Checks a print queue request, runs the fixed PowerShell script that creates the queue, and reads
 * the script's output. install_print_queue checks the owner SID, the name and the endpoint first.
 * It passes the three values to the script only as environment variables, and runs powershell.exe
 * from the system directory under time and output limits. An exit code of 0 sends the output to
 * parse_script_success, which must find the requested name and the IPP class driver. Any other
 * exit sends it to parse_script_failure, which builds a code from the script's error and native
 * lines.
 */
#include "print_queue/print_queue.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_runner.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::print_queue {

namespace {

constexpr std::string_view kNamePrefix = "Zelvo-";
// Only the length of the prefix. name_uuids needs far more to accept a name, since every shape
// contains two 36-character UUIDs.
constexpr std::size_t kMinName = 6;
constexpr std::size_t kMaxName = 120;
// 32 hex digits plus 4 hyphens.
constexpr std::size_t kUuidText = 36;
constexpr std::size_t kMaxLabel = 24;
constexpr std::size_t kMaxSuffix = 24;
constexpr std::size_t kMinSid = 4;
constexpr std::size_t kMaxSid = 160;
constexpr std::size_t kMaxNative = 80;
constexpr std::string_view kIppScheme = "ipp://";
constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kLoopback = "127.0.0.1:";
// Passed to run_captured in its limits. install_print_queue checks timed_out and output_exceeded
// before the exit code, so an ended run is never read as a success.
constexpr std::uint32_t kTerminatedExitCode = 1;

// The fixed script. It reads its inputs only from ZELVO_PRINT_NAME, ZELVO_PRINT_URI and
// ZELVO_PRINT_OWNER_SID, and uses no double quotes so that its command-line quoting is plain.
constexpr std::string_view kScript =
    "$ErrorActionPreference='Stop'\n"
    "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding($false)\n"
    "$created=$false\n"
    "$phase='lookup'\n"
    "try {\n"
    "  if (Get-Printer -Name $env:ZELVO_PRINT_NAME -ErrorAction SilentlyContinue) { throw 'exists' "
    "}\n"
    "  $phase='install'\n"
    "  Add-Printer -Name $env:ZELVO_PRINT_NAME -IppURL $env:ZELVO_PRINT_URI\n"
    "  $created=$true\n"
    "  $phase='acl'\n"
    "  $owner=$env:ZELVO_PRINT_OWNER_SID\n"
    "  if ([string]::IsNullOrEmpty($owner)) {\n"
    "    $owner=[System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value\n"
    "  }\n"
    "  $sddl='D:(A;;0x00020008;;;LS)(A;OIIO;0x00020020;;;LS)(A;;0x000F004C;;;SY)"
    "(A;OIIO;0x000F0030;;;SY)(A;;0x000F004C;;;BA)(A;OIIO;0x000F0030;;;BA)(A;;0x000F004C;;;'+"
    "$owner+')(A;OIIO;0x000F0030;;;'+$owner+')'\n"
    "  Set-Printer -Name $env:ZELVO_PRINT_NAME -PermissionSDDL $sddl\n"
    "  $phase='describe'\n"
    "  $queue=Get-Printer -Name $env:ZELVO_PRINT_NAME\n"
    "  if ($queue.DriverName -ne 'Microsoft IPP Class Driver') { throw 'driver' }\n"
    "  [ordered]@{name=$queue.Name;port=$queue.PortName;driver=$queue.DriverName} |"
    " ConvertTo-Json -Compress\n"
    "  exit 0\n"
    "} catch {\n"
    "  $failure=$_\n"
    "  Write-Output ('ZELVO_PRINT_ERROR:'+$phase+':'+$failure.Exception.HResult)\n"
    "  $codes=[regex]::Matches($failure.FullyQualifiedErrorId+' '+$failure.Exception.Message,"
    "'0x[0-9A-Fa-f]{8}(?![0-9A-Fa-f])') | ForEach-Object { $_.Value }\n"
    "  Write-Output ('ZELVO_PRINT_NATIVE:'+($codes -join ','))\n"
    "  if ($created) { Remove-Printer -Name $env:ZELVO_PRINT_NAME -ErrorAction SilentlyContinue }\n"
    "  throw\n"
    "}\n";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Only ASCII letters, digits and '-'. Spaces, underscores, dots and quotes all fail the name
// check.
bool is_name_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// 36 characters: hex digits in the 8-4-4-4-12 layout with hyphens, either case.
bool is_uuid_text(std::string_view text) {
  if (text.size() != kUuidText) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens sit at offsets 8, 13, 18 and 23, as in xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// "UUID-UUID" at the start of `text`: the two UUIDs, and what follows them.
bool take_uuid_pair(std::string_view text, std::string_view& first, std::string_view& second,
                    std::string_view& rest) {
  // At least 73 characters: two UUIDs and the hyphen between them.
  if (text.size() < 2 * kUuidText + 1) return false;
  if (!is_uuid_text(text.substr(0, kUuidText)) || text[kUuidText] != '-' ||
      !is_uuid_text(text.substr(kUuidText + 1, kUuidText)))
    return false;
  first = text.substr(0, kUuidText);
  second = text.substr(kUuidText + 1, kUuidText);
  rest = text.substr(2 * kUuidText + 1);
  return true;
}

// The two UUIDs of a valid queue name.
bool name_uuids(std::string_view name, std::string_view& first, std::string_view& second) {
  if (name.size() < kMinName || name.size() > kMaxName) return false;
  if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;
  if (!name.starts_with(kNamePrefix)) return false;
  const std::string_view body = name.substr(kNamePrefix.size());
  std::string_view rest;
  // A body that opens with a UUID and a hyphen is taken as shape 1 or 2, and anything else as
  // shape 3. A label in shape 3 is at most 24 characters, so it can never be mistaken for a UUID.
  if (body.size() > kUuidText && is_uuid_text(body.substr(0, kUuidText)) &&
      body[kUuidText] == '-') {
    // Shapes 1 and 2: the pair, then nothing, or "-" and up to 24 more characters.
    if (!take_uuid_pair(body, first, second, rest)) return false;
    // Example: with a body of "U1-U2-home", rest is "-home", and 5 - 1 = 4 ≤ 24, so the name is
    // accepted.
    return rest.empty() || (rest[0] == '-' && rest.size() - 1 <= kMaxSuffix);
  }
  // Shape 3: a label without "-", then "-", then the pair and nothing after it.
  const std::size_t hyphen = body.find('-');
  // The label is everything before the first hyphen, which keeps it free of hyphens. Example: in
  // "Office-U1-U2" the hyphen is at 6, and the pair must start right after it.
  if (hyphen == std::string_view::npos || hyphen == 0 || hyphen > kMaxLabel) return false;
  if (!take_uuid_pair(body.substr(hyphen + 1), first, second, rest)) return false;
  return rest.empty();
}

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    // A length of zero from utf8_sequence_length counts as invalid. Only that one byte is replaced
    // and skipped, so the valid text after it survives.
    if (n == 0) {
      // The UTF-8 encoding of U+FFFD.
      text.append("\xEF\xBF\xBD");
      ++i;
    } else {
      text.append(bytes.substr(i, n));
      i += n;
    }
  }
  return text;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::unexpected<Error> unavailable() {
  return fail(code::print_queue_unavailable);
}

// The first line of `lines` that begins with `prefix`, without the prefix.
std::optional<std::string_view> line_after(const std::vector<std::string_view>& lines,
                                           std::string_view prefix) {
  // The first match wins, so any later line with the same prefix is ignored.
  for (const auto line : lines)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return std::nullopt;
}

}  // namespace

bool validate_printer_request(std::string_view name, std::string_view uri) {
  std::string_view first;
  std::string_view second;
  if (!name_uuids(name, first, second)) return false;

  std::string_view rest = uri;
  if (rest.starts_with(kIppScheme))
    rest.remove_prefix(kIppScheme.size());
  else if (rest.starts_with(kHttpScheme))
    rest.remove_prefix(kHttpScheme.size());
  else
    return false;
  if (!rest.starts_with(kLoopback)) return false;
  rest.remove_prefix(kLoopback.size());

  // Up to 5 digits, then a value from 1 to 65535. "0" and "70000" are refused, while "00080" is
  // accepted as port 80. Five digits always fit a uint32, so from_chars cannot overflow.
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  if (digits == 0 || digits > 5) return false;
  std::uint32_t port = 0;
  std::from_chars(rest.data(), rest.data() + digits, port);
  if (port < 1 || port > 65535) return false;
  rest.remove_prefix(digits);

  // "/zelvo/UUID1/UUID2/HEX32" and nothing after it.
  const std::string expected_head =
      "/zelvo/" + std::string(first) + "/" + std::string(second) + "/";
  if (!rest.starts_with(expected_head)) return false;
  rest.remove_prefix(expected_head.size());
  // Exactly 32 hex digits end the URI, with no trailing slash, query or fragment.
  return rest.size() == 32 && std::all_of(rest.begin(), rest.end(), is_hex);
}

bool valid_owner_sid(std::string_view sid) {
  // Empty is allowed, and the script then uses the user of the identity it runs under.
  if (sid.empty()) return true;
  if (sid.size() < kMinSid || sid.size() > kMaxSid || !sid.starts_with("S-1-")) return false;
  // The script splices this value into its SDDL string. Only 'S', '-' and digits are allowed, so
  // no ')' or ';' can appear in it.
  return std::all_of(sid.begin(), sid.end(),
                     [](char c) { return c == 'S' || c == '-' || is_digit(c); });
}

std::string_view script_text() {
  return kScript;
}

Result<QueueIdentity> parse_script_success(std::string_view output, std::string_view requested) {
  // Invalid bytes become U+FFFD before parsing, so the result depends only on the JSON that can be
  // read.
  const std::string decoded = utf8_lossy(output);
  std::string_view text = decoded;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  text = trim(text);
  const auto value = json::parse_strict(text);
  if (!value) return unavailable();

  QueueIdentity queue;
  if (value->is_object()) {
    const json::Fields fields(value->get_object(), code::print_queue_unavailable);
    // A key other than the three named ones makes the answer unusable.
    if (!fields.only({"name", "port", "driver"})) return unavailable();
    auto name = fields.string("name");
    auto port = fields.string("port");
    auto driver = fields.string("driver");
    if (!name || !port || !driver) return unavailable();
    queue = {std::string(*name), std::string(*port), std::string(*driver)};
  } else if (value->is_array()) {
    const auto& items = value->get_array();
    if (items.size() != 3) return unavailable();
    std::array<std::string, 3> parts;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!items[i].is_string()) return unavailable();
      parts[i] = std::string(items[i].get_string());
    }
    queue = {std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
  } else {
    return unavailable();
  }
  // The reported name must equal `requested` exactly, the port must be non-empty, and the driver
  // must be the IPP class driver the script also checks.
  if (queue.name != requested || queue.port.empty() || queue.driver != kRequiredDriver)
    return unavailable();
  return queue;
}

Error parse_script_failure(std::string_view output) {
  const std::string decoded = utf8_lossy(output);
  std::vector<std::string_view> lines;
  std::string_view rest = decoded;
  // Splits on '\n' and drops one '\r' before each newline. A last line with no newline keeps its
  // '\r', which trim removes from the error line.
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  const auto error_line = line_after(lines, kErrorPrefix);
  // Output with no error line at all, for example from a failure before the catch block ran, gives
  // the generic unavailable code.
  if (!error_line) return Error(code::print_queue_unavailable);
  const std::string_view error_text = trim(*error_line);
  // Example: "acl:-12" gives phase "acl" and hresult -12. "acl:abc" gives hresult 0. Text with no
  // colon is all phase, with hresult 0. Text after a second colon is cut off at 681.
  const std::size_t colon = error_text.find(':');
  const std::string_view phase = error_text.substr(0, colon);
  std::int32_t hresult = 0;
  if (colon != std::string_view::npos) {
    std::string_view number = error_text.substr(colon + 1);
    number = number.substr(0, number.find(':'));
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), hresult);
    if (ec != std::errc() || end != number.data() + number.size()) hresult = 0;
  }

  std::string native;
  if (const auto native_line = line_after(lines, kNativePrefix)) {
    // Keeps only hex digits, 'x' and ',', up to 80 characters. Example: "0x0000ABCD, 0x0000ABCE"
    // loses its space.
    for (const char c : *native_line) {
      if (native.size() == kMaxNative) break;
      if (is_hex(c) || c == 'x' || c == ',') native += c;
    }
  }
  return print_queue_code(phase, hresult, native);
}

Result<QueueIdentity> install_print_queue(std::string_view name, std::string_view uri,
                                          std::string_view owner_sid, Clock& clock) {
  // Both checks run before anything is started, so an invalid request never reaches PowerShell.
  if (!valid_owner_sid(owner_sid) || !validate_printer_request(name, uri))
    return fail(code::print_queue_invalid);

  // The spooler reaches the desktop application's endpoint over plain HTTP.
  std::string endpoint(uri);
  if (const std::size_t at = endpoint.find(kIppScheme); at != std::string::npos)
    endpoint.replace(at, kIppScheme.size(), kHttpScheme);

  const auto system = platform::system_directory();
  if (!system) return unavailable();
  const auto powershell = *system / kPowerShellRelative;
  // The script is the -Command text, and request values travel only through `variables`.
  const std::array<std::string, 4> arguments = {"-NoProfile", "-NonInteractive", "-Command",
                                                std::string(kScript)};
  const std::array<std::pair<std::string, std::string>, 3> variables = {{
      {std::string(kNameVariable), std::string(name)},
      {std::string(kUriVariable), endpoint},
      {std::string(kOwnerVariable), std::string(owner_sid)},
  }};
  const platform::CapturedRunLimits limits{kScriptTimeLimit, kScriptPoll, kMaxScriptOutput,
                                           kTerminatedExitCode};
  const auto run = platform::run_captured(powershell, arguments, variables, limits, clock);
  // The run's flags are checked in this order: no run, then timeout, then output over the limit,
  // and only then the exit code.
  if (!run) return unavailable();
  if (run->timed_out) return fail(code::print_queue_timeout);
  if (run->output_exceeded) return unavailable();
  if (run->exit_code == 0) return parse_script_success(run->output, name);
  return fail(parse_script_failure(run->output));
}

}  // namespace zelvo::print_queue
