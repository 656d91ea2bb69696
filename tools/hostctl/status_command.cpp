/*
 * Builds hostctl's `status` as one JSON object by calling a fixed series of section writers on a
 * shared json::Writer. Each writer reads one record or service and turns its failure into null or
 * an error string, so no single part fails the command. status_table parses that JSON again and
 * prints labelled rows, reading every member through member() and text_of(), so a missing or
 * mistyped member shows as "-" rather than failing. status() picks the JSON or the table from its
 * arguments.
 */
#include "status_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "machine_identity/machine_identity.hpp"
#include "machine_store/journal.hpp"
#include "machine_store/peer_trust.hpp"
#include "machine_store/protected_file.hpp"
#include "machine_store/registration.hpp"
#include "platform/known_folders.hpp"
#include "platform/service_manager.hpp"
#include "sas_commands.hpp"
#include "service/installation.hpp"
#include "service_commands.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::hostctl {

namespace {

namespace platform = zelvo::platform;
namespace fs = std::filesystem;

void registration(json::Writer& w) {
  const auto record = machine_store::load_registration();
  // A missing record means not enrolled; one that is there and does not load is an error.
  const bool missing = !record && machine_store::protected_file_exists(
                                      machine_store::kRegistrationFile) == Result<bool>(false);
  // The key is written before the value, because which value follows depends on the branches
  // below.
  w.key("enrolled").boolean(record.has_value()).key("registrationError");
  if (record || missing)
    w.null();
  else
    w.string(record.error().code());
  const auto text = [&](std::string_view key, const std::string* value) {
    w.key(key);
    if (value)
      w.string(*value);
    else
      w.null();
  };
  text("identityName", record ? &record->identity_name : nullptr);
  text("ownerName", record ? &record->owner_name : nullptr);
  text("deviceName", record ? &record->device_name : nullptr);
}

void device_id(json::Writer& w) {
  using machine_identity::KeyCreation;
  w.key("deviceId");
  // open_only keeps `status` from creating a machine key; a missing key, or one whose public key
  // cannot be read, gives null.
  const auto identity = machine_identity::open_machine_identity(KeyCreation::open_only);
  // The open error is carried into the same Result, so one check covers both steps.
  const auto spki =
      identity ? machine_identity::public_key_info(identity->key)
               : Result<machine_identity::SubjectPublicKeyInfo>(std::unexpected(identity.error()));
  if (spki)
    w.string(machine_identity::device_identifier(*spki));
  else
    w.null();
}

void one_service(json::Writer& w, const platform::ServiceManagerHandle& scm,
                 std::string_view name) {
  w.begin_object().key("name").string(name);
  const auto service = platform::open_service(
      scm, name, platform::kServiceQueryConfig | platform::kServiceQueryStatus);
  // An unregistered service gets an object with only "name" and "state", which the table uses to
  // show it without details.
  if (!service && service.error() == platform::kErrorServiceDoesNotExist) {
    w.key("state").string("NOT_INSTALLED").end_object();
    return;
  }
  std::uint32_t needed = 0;
  // Each later query runs only if the one before it succeeded; otherwise the earlier error is
  // carried forward, so the single check below reports whichever step failed first.
  auto config =
      service ? platform::query_service_config(*service, 0, needed)
              : platform::ServiceResult<platform::ServiceConfig>(std::unexpected(service.error()));
  if (!config && config.error() == platform::kErrorInsufficientBuffer)
    config = platform::query_service_config(*service, needed, needed);
  const auto status =
      config ? platform::query_service_status(*service)
             : platform::ServiceResult<platform::ServiceStatus>(std::unexpected(config.error()));
  if (!status) {
    w.key("state").string("win32_error_" + std::to_string(status.error())).end_object();
    return;
  }
  // config is known to hold a value here, because status only succeeds when config did.
  w.key("state")
      .string(state_name(status->current_state))
      .key("startType")
      .string(start_type_name(config->start_type))
      .key("processId")
      .uint64(status->process_id)
      .key("win32ExitCode")
      .uint64(status->win32_exit_code)
      .key("serviceExitCode")
      .uint64(status->service_specific_exit_code)
      .end_object();
}

void services(json::Writer& w) {
  const auto scm = platform::open_sc_manager(platform::kScManagerConnect);
  w.key("serviceManager");
  if (!scm) {
    // RPC server unavailable is reported as "not_running"; any other error as "win32_error_N", and
    // "services" is then null.
    w.string(scm.error() == platform::kRpcServerUnavailable
                 ? std::string("not_running")
                 : "win32_error_" + std::to_string(scm.error()));
    w.key("services").null();
    return;
  }
  w.string("running").key("services").begin_array();
  // These two services are always listed, in this order, whether installed or not.
  for (const std::string_view name :
       {service::kMachineHostServiceName, service::kDesktopHostServiceName})
    one_service(w, *scm, name);
  w.end_array();
}

void trusted_controllers(json::Writer& w) {
  w.key("trustedControllers");
  if (const auto peers = machine_store::load_peer_trust())
    w.uint64(peers->controllers.size());
  else
    w.null();
}

void secure_attention(json::Writer& w) {
  w.key("secureAttentionPolicy");
  // sas_policy's JSON is inserted as it stands; its failure becomes {"error": code}, which the
  // table checks first.
  if (const auto policy = sas_policy({}))
    w.raw(*policy);
  else
    w.begin_object().key("error").string(policy.error().code()).end_object();
}

// The last `count` whole lines of the file, read from its end so that a long journal costs no more
// than a short one.
std::vector<std::string> last_lines(const fs::path& path, std::size_t count) {
  // Opening at the end lets tellg give the file size without reading it.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string tail;
  // The window doubles from 4096 bytes until it reaches the file start or holds more than `count`
  // newlines. With count 10 and lines of about 1000 bytes, a 4096-byte window holds four newlines,
  // 8192 holds eight, and 16384 holds enough.
  for (std::streamoff window = 4096;; window *= 2) {
    const std::streamoff start = window >= size ? 0 : size - window;
    tail.assign(static_cast<std::size_t>(size - start), '\0');
    in.seekg(start);
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return {};
    // One line more than asked for: the first one in the window may be cut.
    if (start == 0 || std::count(tail.begin(), tail.end(), '\n') > static_cast<long>(count)) {
      // Drops everything through the first newline, which is the possibly cut first line.
      if (start != 0) tail.erase(0, tail.find('\n') + 1);
      break;
    }
  }
  // A last line without its end is still being written: it is not shown.
  tail.erase(tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < tail.size()) {
    const std::size_t end = tail.find('\n', at);
    lines.push_back(tail.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // The window can hold more than `count` lines; only the newest `count` are kept.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

void events(json::Writer& w) {
  w.key("events").begin_array();
  if (const auto program_data = platform::known_folder_path(platform::KnownFolder::program_data))
    for (const auto& line : last_lines(
             *program_data / "Zelvo" / "MachineHost" / machine_store::kJournalFile, kStatusEvents))
      if (json::parse_strict(line)) w.raw(line);
  w.end_array();
}

// The call order fixes the member order that the header documents.
std::string status_json() {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  registration(w);
  device_id(w);
  services(w);
  trusted_controllers(w);
  secure_attention(w);
  events(w);
  w.end_object();
  return out;
}

// ---------------------------------------------------------------------------------------------
// The table.

std::string printable(std::string_view text) {
  // Bytes below 0x20 and DEL become '?', while bytes from 0x80 up are kept so UTF-8 text survives;
  // "a\x1b[2J" prints as "a?[2J".
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.get_object().if_contains(key) : nullptr;
}

// The order of checks matters: null or missing gives "-", then string, then bool as yes/no, then
// unsigned integers, and anything else, such as an object, prints as compact JSON.
std::string text_of(const json::Value* value) {
  if (value == nullptr || value->is_null()) return "-";
  if (value->is_string()) return printable(value->get_string());
  if (value->is_bool()) return value->get_bool() ? "yes" : "no";
  if (const auto n = json::to_uint64(*value)) return std::to_string(*n);
  std::string compact;
  json::Writer(compact).value(*value, json::KeyOrder::as_stored);
  return printable(compact);
}

// Milliseconds since 1970 as "YYYY-MM-DD hh:mm:ss UTC".
std::string utc_time(std::uint64_t ms) {
  using namespace std::chrono;
  // 86400000 ms gives the day 1970-01-02 and a time of 00:00:00; milliseconds are dropped by the
  // floor to seconds.
  const sys_time<milliseconds> t{milliseconds(ms)};
  const auto day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss time(floor<seconds>(t - day));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

void row(std::string& out, std::string_view label, const std::string& value) {
  out += "  ";
  out += label;
  // Labels are padded to 24 columns, and a longer label gets one space: "Device identifier" (17
  // characters) is followed by 7 spaces.
  out.append(label.size() < 24 ? 24 - label.size() : 1, ' ');
  out += value;
  out += '\n';
}

}  // namespace

std::string status_table(const std::string& status) {
  const auto parsed = json::parse_strict(status);
  // Text that is not strict JSON yields an empty table.
  if (!parsed) return {};
  const json::Value& s = *parsed;
  std::string out = "Machine\n";
  const bool enrolled = text_of(member(s, "enrolled")) == "yes";
  const std::string error = text_of(member(s, "registrationError"));
  // A null or missing registrationError prints as "-", so "no" alone means not enrolled, and
  // anything else names the load error.
  row(out, "Enrolled",
      enrolled       ? "yes"
      : error == "-" ? "no"
                     : "no (the record does not load: " + error + ")");
  row(out, "Identity", text_of(member(s, "identityName")));
  row(out, "Owner", text_of(member(s, "ownerName")));
  row(out, "Device name", text_of(member(s, "deviceName")));
  row(out, "Device identifier", text_of(member(s, "deviceId")));
  row(out, "Trusted controllers", text_of(member(s, "trustedControllers")));

  static const json::Value kNone;
  const json::Value* policy = member(s, "secureAttentionPolicy");
  // Lookups on kNone give null pointers, so a missing policy falls through to "not set".
  if (policy == nullptr) policy = &kNone;
  std::string sas;
  // Order of precedence: an error, then absence, then a DWORD "value", and otherwise the raw type
  // and hexadecimal data.
  if (member(*policy, "error"))
    sas = "unreadable (" + text_of(member(*policy, "error")) + ")";
  else if (text_of(member(*policy, "present")) != "yes")
    sas = "not set";
  else if (member(*policy, "value"))
    sas = text_of(member(*policy, "value"));
  else
    sas = "type " + text_of(member(*policy, "type")) + ", data " + text_of(member(*policy, "data"));
  // A missing or false allowsServices reads as "may not".
  sas += text_of(member(*policy, "allowsServices")) == "yes" ? " (services may send Ctrl+Alt+Del)"
                                                             : " (services may not send it)";
  row(out, "Secure attention", sas);

  std::string manager = text_of(member(s, "serviceManager"));
  if (manager == "not_running") manager = "not running";
  out += "Services (service manager " + manager + ")\n";
  if (const json::Value* list = member(s, "services"); list && list->is_array()) {
    for (const auto& service : list->get_array()) {
      std::string line = text_of(member(service, "state"));
      // Only services whose queries succeeded carry startType; NOT_INSTALLED or win32_error lines
      // show the state alone.
      if (member(service, "startType"))
        line += ", " + text_of(member(service, "startType")) + ", process " +
                text_of(member(service, "processId")) + ", exit " +
                text_of(member(service, "win32ExitCode")) + "/" +
                text_of(member(service, "serviceExitCode"));
      row(out, text_of(member(service, "name")), line);
    }
  }

  out += "Last events\n";
  const json::Value* list = member(s, "events");
  // "(none)" covers a missing, non-array or empty events member.
  if (!list || !list->is_array() || list->get_array().empty()) out += "  (none)\n";
  if (list && list->is_array())
    for (const auto& event : list->get_array()) {
      const json::Value* time = member(event, "timeMs");
      const auto ms = time ? json::to_uint64(*time) : std::nullopt;
      // An event without an unsigned timeMs is labelled "-".
      row(out, ms ? utc_time(*ms) : std::string("-"),
          text_of(member(event, "event")) + " " + text_of(member(event, "sessionId")));
    }
  // The last row's newline is dropped, so the caller decides how the output ends.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::string> status(std::span<const std::string> args) {
  if (args.empty()) return status_json();
  // Any other argument list, including "--table" with more arguments, is a usage error.
  if (args.size() == 1 && args[0] == "--table") return status_table(status_json());
  return fail("usage");
}

}  // namespace zelvo::hostctl
