// hostctl: a diagnostic tool that runs one operation of the service's units on the machine named
// by ZELVO_MACHINE_ROOT. Each subcommand prints one JSON object on standard output and exits with
// 0, or prints {"error":"<code>"} and exits with 1. Wrong usage prints the usage on standard
// error and exits with 2. The tool adds no logic of its own: every answer comes from a unit.
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine_identity/machine_identity.hpp"
#include "machine_store/journal.hpp"
#include "machine_store/protected_file.hpp"
#include "machine_store/registration.hpp"
#include "sas_commands.hpp"
#include "service/install_checks.hpp"
#include "service_commands.hpp"
#include "status_command.hpp"
#include "zelvo/common/error.hpp"
#include "zelvo/common/json.hpp"

namespace {

using zelvo::Result;
using Args = std::span<const std::string>;

// Returned by a subcommand whose arguments do not fit it: a usage mistake, not an error code.
constexpr std::string_view kUsage = "usage";

// A subcommand: its name, its arguments as shown in the usage, how many it takes, and what it
// runs; `run` returns the JSON object to print or the error.
struct Command {
  std::string_view name;
  std::string_view usage;
  std::size_t min_args;
  std::size_t max_args;
  Result<std::string> (*run)(Args args);
};

Result<std::string> install_check(Args args) {
  const auto installed = zelvo::service::check_installed_application(args[0]);
  if (!installed) return std::unexpected(installed.error());
  std::string out;
  zelvo::json::Writer(out)
      .begin_object()
      .key("desktopApplication")
      .string(installed->desktop_application.string())
      .key("serviceExecutable")
      .string(installed->service_executable.string())
      .end_object();
  return out;
}

Result<std::string> sas_install_check(Args args) {
  std::string out;
  zelvo::json::Writer(out)
      .begin_object()
      .key("underProgramFiles")
      .boolean(zelvo::service::sas_install_check(args[0]))
      .end_object();
  return out;
}

Result<std::string> verify_storage(Args args) {
  using zelvo::machine_store::ProtectionCheck;
  ProtectionCheck mode = ProtectionCheck::full;
  if (args.size() == 2) {
    if (args[1] != "--write-check") return std::unexpected(zelvo::Error(kUsage));
    mode = ProtectionCheck::write;
  }
  if (auto ok = zelvo::machine_store::verify_storage_protection(args[0], mode); !ok)
    return std::unexpected(ok.error());
  return std::string(R"({"protected":true})");
}

Result<std::string> journal_append(Args args) {
  if (auto ok = zelvo::machine_store::append_event(args[0], args[1]); !ok)
    return std::unexpected(ok.error());
  return std::string(R"({"appended":true})");
}

// Opens the existing identity key (never creates it) and prints the device proof for the challenge.
Result<std::string> sign_challenge(Args args) {
  const std::string* id = nullptr;
  const std::string* text = nullptr;
  const std::string* name = nullptr;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string** slot = args[i] == "--id"            ? &id
                               : args[i] == "--text"        ? &text
                               : args[i] == "--device-name" ? &name
                                                            : nullptr;
    if (slot == nullptr || *slot != nullptr) return std::unexpected(zelvo::Error(kUsage));
    *slot = &args[i + 1];
  }
  if (!id || !text || !name) return std::unexpected(zelvo::Error(kUsage));
  using zelvo::machine_identity::KeyCreation;
  const auto identity = zelvo::machine_identity::open_machine_identity(KeyCreation::open_only);
  if (!identity) return std::unexpected(identity.error());
  const auto proof =
      zelvo::machine_identity::sign_device_challenge(identity->key, *id, *text, *name);
  if (!proof) return std::unexpected(proof.error());
  return zelvo::machine_identity::device_proof_json(*proof);
}

// Prints the registration record with the refresh token replaced by its length.
Result<std::string> registration(Args) {
  const auto record = zelvo::machine_store::load_registration();
  if (!record) return std::unexpected(record.error());
  std::string out;
  zelvo::json::Writer w(out);
  w.begin_object()
      .key("refreshTokenLength")
      .uint64(record->refresh_token.size())
      .key("deviceName")
      .string(record->device_name)
      .key("identityName")
      .string(record->identity_name)
      .key("ownerName")
      .string(record->owner_name)
      .key("unattended")
      .boolean(record->unattended);
  if (record->legal_acceptance) {
    w.key("legalAcceptance");
    zelvo::legal::write_acceptance(w, *record->legal_acceptance);
  }
  w.end_object();
  return out;
}

constexpr Command kCommands[] = {
    {"install-check", "PATH", 1, 1, install_check},
    {"sas-install-check", "PATH", 1, 1, sas_install_check},
    {"verify-storage", "PATH [--write-check]", 1, 2, verify_storage},
    {"journal-append", "EVENT SESSION_ID", 2, 2, journal_append},
    {"sign-challenge", "--id ID --text TEXT --device-name NAME", 6, 6, sign_challenge},
    {"registration", "", 0, 0, registration},
    {"sas-policy", "", 0, 0, zelvo::hostctl::sas_policy},
    {"sas-policy-set", "dword N | string TEXT | delete | ensure", 1, 2,
     zelvo::hostctl::sas_policy_set},
    {"sas-journal", "", 0, 0, zelvo::hostctl::sas_journal},
    {"services", "", 0, 0, zelvo::hostctl::services},
    {"service-start", "NAME", 1, 1, zelvo::hostctl::service_start},
    {"service-stop", "NAME", 1, 1, zelvo::hostctl::service_stop},
    {"service-manager", "start | stop", 1, 1, zelvo::hostctl::service_manager},
    {"status", "[--table]", 0, 1, zelvo::hostctl::status},
};

int usage() {
  std::cerr << "usage: hostctl COMMAND ARGS...  (on the machine named by ZELVO_MACHINE_ROOT)\n";
  for (const Command& command : kCommands)
    std::cerr << "  hostctl " << command.name << " " << command.usage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv, argv + argc);
  if (all.size() < 2) return usage();
  const Args args = Args(all).subspan(2);
  for (const Command& command : kCommands) {
    if (all[1] != command.name) continue;
    if (args.size() < command.min_args || args.size() > command.max_args) return usage();
    const auto result = command.run(args);
    if (!result && result.error() == kUsage) return usage();
    if (!result) {
      std::string out;
      zelvo::json::Writer(out)
          .begin_object()
          .key("error")
          .string(result.error().code())
          .end_object();
      std::cout << out << "\n";
      return 1;
    }
    std::cout << *result << "\n";
    return 0;
  }
  return usage();
}
