/*
 * Table tests of the run-mode rules: selection from the first argument, the process-id parser, the
 * enrollment pipe-name rule and the order of the enrollment checks. Each failing expectation
 * prints its input, so the failing row can be found.
 */
#include "entry/run_mode.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelvo::entry {
namespace {

// Prepends an executable name, because select_run_mode reads the option from args[1] and ignores
// args[0].
Selection select(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "ZelvoServis.exe");
  return select_run_mode(rest);
}

TEST(RunMode, TableInOrder) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
    std::string_view service;
  };
  // Only the exact, case-sensitive option strings select a helper mode. A trailing "=value", a
  // changed case, one dash too many or too few, a bare "--" or an empty string all fall through to
  // the launcher service. Arguments after the option never affect selection.
  const Case cases[] = {
      {{}, RunMode::service_dispatch, kLauncherService},
      {{"--restart-enabled"}, RunMode::restart_services, {}},
      {{"--remove-services"}, RunMode::remove_services, {}},
      {{"--remove-services", "extra"}, RunMode::remove_services, {}},
      {{"--restart-enabled=1"}, RunMode::service_dispatch, kLauncherService},
      {{"--Restart-Enabled"}, RunMode::service_dispatch, kLauncherService},
      {{"---remove-services"}, RunMode::service_dispatch, kLauncherService},
      {{"-remove-services"}, RunMode::service_dispatch, kLauncherService},
      {{"--enroll-machine"}, RunMode::enroll_machine, {}},
      {{"--enroll-machine=x"}, RunMode::service_dispatch, kLauncherService},
      {{"--desktop-host", "app", "S-1-5-21"}, RunMode::service_dispatch, kDesktopHostService},
      {{"--machine-host", "app"}, RunMode::service_dispatch, kMachineHostService},
      {{"--Machine-Host"}, RunMode::service_dispatch, kLauncherService},
      {{"C:\\Program Files\\Zelvo\\zelvo-desktop.exe", "S-1-5-21"},
       RunMode::service_dispatch,
       kLauncherService},
      {{"--"}, RunMode::service_dispatch, kLauncherService},
      {{""}, RunMode::service_dispatch, kLauncherService},
  };
  for (const auto& c : cases) {
    const Selection s = select(c.args);
    EXPECT_EQ(s.mode, c.mode) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(s.service_name, c.service) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(RunMode, ProcessIdRule) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint32_t pid;
  };
  // Only decimal digits with at most one leading '+' are accepted, and leading zeros are allowed,
  // so "00042" gives 42. "0" also gives 0, the same value a rejected input gives. The 23-digit
  // input is rejected at the digit where the running value first passes UINT32_MAX.
  const Case cases[] = {
      {"1234", 1234},
      {"+1234", 1234},
      {"0", 0},
      {"-1", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"", 0},
      {"+", 0},
      {" 1", 0},
      {"1 ", 0},
      {"++1", 0},
      {"12a", 0},
      {"0x10", 0},
      {std::nullopt, 0},
      {"00042", 42},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_process_id(c.text), c.pid) << (c.text ? *c.text : "(absent)");
}

TEST(RunMode, EnrollmentPipeNameRule) {
  const std::string prefix(kEnrollPipePrefix);
  // The 30-byte length floor in is_enrollment_pipe_name equals the prefix length, and this
  // assertion keeps the table's bare-prefix row on that boundary.
  ASSERT_EQ(prefix.size(), 30u);
  struct Case {
    std::string name;
    bool ok;
  };
  // Several UUID spellings are accepted after the prefix, but the prefix is compared byte for
  // byte, so a capital in "Zelvo" or "PIPE" fails.
  const Case cases[] = {
      {prefix + "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", true},
      {prefix + "0A1B2C3D4E5F4A6B8C7D8E9FA0B1C2D3", true},
      {prefix + "{0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3}", true},
      {prefix + "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", true},
      {prefix, false},  // exactly 30 bytes: nothing to parse as a UUID
      {prefix + "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3x", false},
      {R"(\\.\pipe\Zelvo-machine-enroll-0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3)", false},
      {R"(\\.\PIPE\zelvo-machine-enroll-0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_enrollment_pipe_name(c.name), c.ok) << c.name;
}

TEST(RunMode, EnrollmentChecksElevationFirst) {
  const std::string pipe = std::string(kEnrollPipePrefix) + "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  const std::vector<std::string> good = {"x", "--enroll-machine", pipe, "+1234"};
  const auto parsed = read_enrollment_arguments(good);
  EXPECT_EQ(parsed.pipe_name, pipe);
  EXPECT_EQ(parsed.caller_process_id, 1234u);
  EXPECT_TRUE(check_enrollment_arguments(parsed, true));
  EXPECT_EQ(check_enrollment_arguments(parsed, false).error(), code::machine_admin_required);

  // A zero process id fails the protocol check only when the caller is elevated. Unelevated, the
  // admin error is reported instead, because elevation is checked first.
  const std::vector<std::string> zero = {"x", "--enroll-machine", pipe, "0"};
  EXPECT_EQ(check_enrollment_arguments(read_enrollment_arguments(zero), true).error(),
            code::machine_enrollment_protocol_invalid);
  EXPECT_EQ(check_enrollment_arguments(read_enrollment_arguments(zero), false).error(),
            code::machine_admin_required);
  // With neither argument present, the pipe name stays empty and the id stays 0, and the protocol
  // check rejects both.
  const std::vector<std::string> missing = {"x", "--enroll-machine"};
  const auto empty = read_enrollment_arguments(missing);
  EXPECT_EQ(empty.pipe_name, "");
  EXPECT_EQ(empty.caller_process_id, 0u);
  EXPECT_EQ(check_enrollment_arguments(empty, true).error(),
            code::machine_enrollment_protocol_invalid);
}

}  // namespace
}  // namespace zelvo::entry
