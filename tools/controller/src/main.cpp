// controller key --key FILE
// controller run --server 127.0.0.1:PORT --ca CA.pem --key FILE --host-device DEVICE_ID
//                --host-key HOSTPUBHEX [options]
//
// A remote controller for tests and the demo; see README.md. Prints JSON lines to standard
// output; exits 0, 1 on a failure (with `Error: "code"` on standard error), 2 on wrong usage.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "controller/key_file.hpp"
#include "controller/session.hpp"
#include "machine_http/server_client.hpp"
#include "zelvo/common/codec.hpp"

namespace {

using namespace zelvo;
using namespace zelvo::controller;

// The flag that run_session polls through options.stop; the signal handler writes it, so it has to
// be a lock-free atomic, and the static_assert makes the build fail if it is not.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Installed below for SIGINT and SIGTERM; it only stores to the lock-free flag, and the session
// loop notices it after its current wait, which the session code keeps at most 10 ms.
extern "C" void on_signal(int) {
  g_stop.store(true);
}

// Every malformed command line ends here: the synopsis goes to standard error and the process
// exits with 2, the wrong-usage status.
int usage() {
  std::cerr << "usage: controller key --key FILE\n"
               "       controller run --server 127.0.0.1:PORT --ca CA.pem --key FILE\n"
               "                      --host-device DEVICE_ID --host-key HOSTPUBHEX\n"
               "                      [--controller-device UUID] [--input] [--seconds N]\n"
               "                      [--out DIR] [--actions LIST] [--profile NAME]\n"
               "                      [--ping-every MS] [--handshake-seconds N]\n"
               "                      [--server-name NAME]\n";
  return 2;
}

// Run failures, as opposed to usage errors, give status 1 with the described error on standard
// error.
int failure(const Error& error) {
  std::cerr << "Error: " << describe(error) << "\n";
  return 1;
}

// Flushed after every line so a process reading the pipe sees each event as it happens rather than
// when the buffer fills.
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Accepts only a whole decimal text within [min, max]: "30" with 1..600 gives 30, while "", "30s",
// "-1", "0" with min 1, and a value too large for uint64 (from_chars reports an error) all give
// nullopt.
std::optional<std::uint64_t> number(const std::string& text, std::uint64_t min, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
      value > max)
    return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  // Options with a value, and the one flag.
  std::map<std::string, std::string> values;
  bool input = false;
  // After the command, each argument is either the flag --input or a "--name value" pair; a bare
  // word, a missing value or a repeated name such as "--seconds 5 --seconds 6" is wrong usage.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--input") {
      input = true;
      continue;
    }
    if (!arg.starts_with("--") || i + 1 >= argc || values.contains(arg)) return usage();
    values[arg] = argv[++i];
  }
  // Each option is removed as it is read, so whatever is still in values at the end was never
  // asked for and is rejected as unknown.
  const auto take = [&](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    std::string value = std::move(it->second);
    values.erase(it);
    return value;
  };

  // Both commands require --key.
  const auto key_path = take("--key");
  if (!key_path) return usage();

  if (command == "key") {
    if (!values.empty() || input) return usage();
    auto key = load_or_create_key(*key_path);
    if (!key) return failure(key.error());
    print_line(public_key_json(key->public_key()));
    return 0;
  }
  if (command != "run") return usage();

  RunOptions options;
  const auto server = take("--server");
  const auto ca = take("--ca");
  const auto host_device = take("--host-device");
  const auto host_key = take("--host-key");
  if (!server || !ca || !host_device || !host_key) return usage();
  const auto address = parse_address_port(*server);
  const auto host_key_bytes = hex_decode(*host_key);
  // The host key must be valid hex of exactly the size of noise::PublicKey; anything else is a
  // usage error, not a run failure.
  if (!address || !host_key_bytes || host_key_bytes->size() != options.host_key.size())
    return usage();
  options.server = {address->first, address->second,
                    take("--server-name").value_or(std::string(machine_http::kServerHost)), *ca};
  options.host_device = *host_device;
  std::copy(host_key_bytes->begin(), host_key_bytes->end(), options.host_key.begin());
  // Left empty, run_session derives the controller device from the key.
  options.controller_device = take("--controller-device").value_or("");
  options.input_allowed = input;
  // 1 to 86,400 seconds; without --seconds run_for stays zero and the session runs until stopped
  // or until the server ends it.
  if (const auto seconds_text = take("--seconds")) {
    const auto n = number(*seconds_text, 1, 86'400);
    if (!n) return usage();
    options.run_for = seconds(*n);
  }
  if (const auto n_text = take("--handshake-seconds")) {
    const auto n = number(*n_text, 1, 600);
    if (!n) return usage();
    options.handshake_timeout = seconds(*n);
  }
  // Milliseconds, from 1 up to one hour.
  if (const auto ms_text = take("--ping-every")) {
    const auto n = number(*ms_text, 1, 3'600'000);
    if (!n) return usage();
    options.ping_every = milliseconds(*n);
  }
  if (const auto out = take("--out")) options.out_dir = *out;
  if (const auto list = take("--actions")) {
    auto actions = parse_actions(*list);
    if (!actions) return usage();
    options.actions = std::move(*actions);
  }
  if (const auto profile = take("--profile")) {
    if (!is_profile_name(*profile)) return usage();
    options.profile = *profile;
  }
  if (!values.empty()) return usage();

  // Loaded only after every option has been checked, so a usage error never creates a key file.
  auto key = load_or_create_key(*key_path);
  if (!key) return failure(key.error());
  options.key = std::move(*key);

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  options.stop = &g_stop;

  // The exit status follows the summary: 1 when it carries an error, otherwise 0.
  const Summary summary = run_session(options, print_line);
  if (summary.error) return failure(*summary.error);
  return 0;
}
