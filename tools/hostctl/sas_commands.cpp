/*
 * Implements the three secure attention subcommands: reading the policy value, setting it, and
 * listing the recorded calls. Each function returns the JSON object for main to print, or an
 * error; the "usage" error makes main print the usage instead of an error object. The policy
 * functions only call the sas unit and encode values, while the journal listing reads a machine
 * file line by line.
 */
#include "sas_commands.hpp"

#include <charconv>
#include <fstream>

#include "platform/posix/machine.hpp"
#include "platform/secure_attention.hpp"
#include "sas/policy.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace zelvo::hostctl {

namespace {
// A subcommand whose arguments do not fit it (main prints the usage).
const Error kUsage("usage");
}  // namespace

// The read result has three cases: an error, no value (only "present":false), or a value that is
// shown in detail.
Result<std::string> sas_policy(std::span<const std::string>) {
  const auto value = sas::read_secure_attention_policy();
  if (!value) return fail(value.error());
  std::string out;
  json::Writer w(out);
  w.begin_object().key("present").boolean(value->has_value());
  if (*value) {
    const auto& v = **value;
    w.key("type").uint64(v.type);
    // A 4-byte DWORD is decoded little-endian, so bytes {2,0,0,0} give 2. Any other type or size
    // is shown as hex; for example, the string "1" gives "31000000".
    if (v.type == platform::kRegDword && v.data.size() == 4)
      w.key("value").uint64(static_cast<std::uint32_t>(v.data[0]) | v.data[1] << 8 |
                            v.data[2] << 16 | static_cast<std::uint32_t>(v.data[3]) << 24);
    else
      w.key("data").string(hex_encode(v.data));
  }
  // allowsServices is true only when the check returns no error.
  w.key("allowsServices").boolean(sas::check_secure_attention_policy().has_value()).end_object();
  return out;
}

Result<std::string> sas_policy_set(std::span<const std::string> args) {
  const std::string& what = args[0];
  Status done;
  std::string_view outcome = "written";
  if (what == "dword" && args.size() == 2) {
    std::uint32_t n = 0;
    const auto r = std::from_chars(args[1].data(), args[1].data() + args[1].size(), n);
    // Rejects empty text, a sign, trailing characters ("2x") and values above the uint32 range.
    if (r.ec != std::errc() || r.ptr != args[1].data() + args[1].size()) return fail(kUsage);
    // Stored little-endian: 258 becomes {2,1,0,0}.
    const std::uint8_t data[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 24)};
    done = sas::write_secure_attention_policy(platform::kRegDword, data);
  } else if (what == "string" && args.size() == 2) {
    // REG_SZ: UTF-16LE with its terminator (the text is taken as ASCII).
    std::vector<std::uint8_t> data;
    // Each character becomes two bytes: "1" gives 31 00, and the terminator adds 00 00.
    for (const char c : args[1]) data.insert(data.end(), {static_cast<std::uint8_t>(c), 0});
    data.insert(data.end(), {0, 0});
    done = sas::write_secure_attention_policy(platform::kRegSz, data);
  } else if (what == "delete" && args.size() == 1) {
    done = sas::delete_secure_attention_policy();
    outcome = "deleted";
  } else if (what == "ensure" && args.size() == 1) {
    // When the value present forbids services, this fails and the error code, such as
    // machine_secure_attention_policy_blocked, is printed.
    done = sas::ensure_secure_attention_policy(true);
    outcome = "ensured";
  } else {
    return fail(kUsage);
  }
  if (!done) return fail(done.error());
  std::string out;
  json::Writer(out).begin_object().key("policy").string(outcome).end_object();
  return out;
}

Result<std::string> sas_journal(std::span<const std::string>) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("calls").begin_array();
  // A missing path or a file that cannot be opened gives an empty calls array.
  if (const auto path = platform::posix::machine_path(platform::kSasJournal)) {
    std::ifstream in(*path);
    std::string line;
    // Torn or invalid lines are skipped, and valid lines are copied raw without being encoded
    // again.
    while (std::getline(in, line)) {
      // Only whole JSON lines are passed on.
      if (json::parse_strict(line)) w.raw(line);
    }
  }
  w.end_array().end_object();
  return out;
}

}  // namespace zelvo::hostctl
