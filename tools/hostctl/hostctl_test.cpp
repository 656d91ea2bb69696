// hostctl as a process, on a fresh simulated machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "machine_identity/machine_identity.hpp"
#include "machine_store/journal.hpp"
#include "machine_store/peer_trust.hpp"
#include "machine_store/registration.hpp"
#include "machine_store/test_machine.hpp"
#include "platform/posix/service_control_manager.hpp"
#include "platform/service_manager.hpp"
#include "zelvo/common/clock.hpp"
#include "zelvo/common/codec.hpp"
#include "zelvo/common/json.hpp"

namespace {

namespace fs = std::filesystem;
using zelvo::machine_store::testing::TestMachine;

// The result of one hostctl run: `status` stays -1 when the pipe cannot be made or the child did
// not exit normally, and `out` holds only standard output, since standard error is never
// redirected.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the built hostctl binary as a child process with `args` and collects everything it writes
// to standard output. The child inherits this process's environment, so variables set by the test,
// such as ProgramFiles, reach it. A failed execv exits with 98, which is distinct from the tool's
// own 0, 1 and 2.
Outcome hostctl(std::vector<std::string> args) {
  int fds[2];
  // Without a pipe there is nothing to read, so the default Outcome (status -1, empty output) is
  // returned.
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // argv[0] is the full path to the binary, built from the build-tree macro, so the test runs
    // the binary built alongside it.
    std::string exe = ZELVO_BINARY_DIR "/tools/hostctl/hostctl";
    std::vector<char*> argv{exe.data()};
    // `args` is taken by value, so its strings are non-const and `data()` gives the `char*` that
    // execv needs; they stay alive until execv replaces the process.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(98);
  }
  ::close(fds[1]);
  Outcome o;
  std::array<char, 4096> buf{};
  ssize_t n;
  // The parent reads until EOF before it waits. This works only because it closed its own write
  // end, so EOF arrives when the child exits. Reading first also keeps a child with large output
  // from blocking on a full pipe.
  while ((n = ::read(fds[0], buf.data(), buf.size())) > 0)
    o.out.append(buf.data(), static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal is reported as -1, so it can never match an expected status of 0, 1
  // or 2.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// Builds a fake install folder under the machine root and points ProgramFiles at its parent, so
// that the install checks see the two placeholder executables as installed under Program Files.
TEST(Hostctl, RunsEachSubcommandOnTheSimulatedMachine) {
  const TestMachine machine;
  const fs::path dir = machine.root() / "Program Files" / "Zelvo";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // Only the presence of these files is needed; each holds the single byte "x".
  for (const char* name : {"zelvo-desktop.exe", "ZelvoServis.exe"})
    zelvo::machine_store::testing::write_all(dir / name, "x");
  ::setenv("ProgramFiles", (machine.root() / "Program Files").c_str(), 1);
  // A fixed session identifier; the journal checks after the loop look for exactly this value.
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string exe = (dir / "ZelvoServis.exe").string();
  // Each case gives arguments, expected exit status and expected standard output. Usage mistakes
  // (status 2) expect empty output because the usage text goes to standard error. "--write" is not
  // "--write-check", a journal-append without a session identifier falls below the minimum
  // argument count, and an empty list leaves argv with only the program name.
  const Case cases[] = {
      {{"install-check", exe},
       0,
       R"({"desktopApplication":")" + (dir / "zelvo-desktop.exe").string() +
           R"(","serviceExecutable":")" + exe + "\"}\n"},
      {{"install-check", machine.root().string()},
       1,
       "{\"error\":\"machine_installed_application_required\"}\n"},
      {{"sas-install-check", exe}, 0, "{\"underProgramFiles\":true}\n"},
      {{"sas-install-check", "/"}, 0, "{\"underProgramFiles\":false}\n"},
      {{"journal-append", "connection_started", id}, 0, "{\"appended\":true}\n"},
      {{"journal-append", "connection_resumed", id},
       1,
       "{\"error\":\"machine_storage_protection_required\"}\n"},
      {{"verify-storage", machine.data_directory().string()}, 0, "{\"protected\":true}\n"},
      {{"verify-storage", dir.string()},
       1,
       "{\"error\":\"machine_storage_protection_required\"}\n"},
      {{"verify-storage", dir.string(), "--write-check"}, 0, "{\"protected\":true}\n"},
      {{"verify-storage", dir.string(), "--write"}, 2, ""},
      {{"journal-append", "connection_started"}, 2, ""},
      {{"no-such-command"}, 2, ""},
      {{}, 2, ""},
  };
  // All cases run in order against the same machine, so the journal-append cases share one events
  // file; the checks below depend on that.
  for (const auto& c : cases) {
    const Outcome o = hostctl(c.args);
    // An empty argument list has no subcommand name, so "(none)" labels its failures.
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
  }
  const std::string journal =
      zelvo::machine_store::testing::read_all(machine.data_directory() / "events.jsonl");
  // The only line in the journal starts at offset 0 with the started event and this session
  // identifier.
  EXPECT_EQ(journal.find("{\"event\":\"connection_started\",\"sessionId\":\"" + id), 0u);
  // Exactly one newline means the failing connection_resumed append left no line behind.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1);
  ::unsetenv("ProgramFiles");
}

// Shows that sign-challenge needs an existing key and never creates one, and that the registration
// output hides the refresh token.
TEST(Hostctl, SignsChallengesAndShowsTheRegistration) {
  const TestMachine machine;
  // The braced, upper-case identifier is echoed unchanged as challengeId in the expected prefix
  // below.
  const std::string id = "{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";
  // The quotes in the device name check that the output escapes them, as the expected prefix shows
  // with \"PC\".
  const std::vector<std::string> sign = {"sign-challenge",
                                         "--device-name",
                                         "Ofis \"PC\"",
                                         "--text",
                                         "zelvo:v2:device:abc123",
                                         "--id",
                                         id};
  const Outcome missing = hostctl(sign);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "{\"error\":\"machine_key_unavailable\"}\n");
  // The failed signing left no key file behind.
  EXPECT_FALSE(fs::exists(machine.root() / "system/keys/Zelvo.MachineIdentity.v2.key"));

  using namespace zelvo::machine_identity;
  std::string public_key;
  {
    // The key is created in this process, on the same simulated machine the child uses. The
    // identity lives only inside this block; its public key is kept as Base64 for the expected
    // prefix.
    const auto identity = open_machine_identity(KeyCreation::create_if_missing);
    ASSERT_TRUE(identity);
    public_key = zelvo::base64_encode(*public_key_info(identity->key));
  }
  const Outcome signed_once = hostctl(sign);
  EXPECT_EQ(signed_once.status, 0);
  const std::string prefix = R"({"challengeId":")" + id + R"(","deviceName":"Ofis \"PC\"",)" +
                             R"("publicKey":")" + public_key + R"(","signature":")";
  EXPECT_EQ(signed_once.out.substr(0, prefix.size()), prefix);
  EXPECT_EQ(signed_once.out.size(),
            prefix.size() + 88 + 3);  // 64 bytes in Base64, a quote, a brace, a newline

  std::vector<std::string> short_text = sign;
  // Element 4 is the value of --text. With the key present, this shorter text still yields
  // machine_key_unavailable.
  short_text[4] = "zelvo:v2:device";
  EXPECT_EQ(hostctl(short_text).out, "{\"error\":\"machine_key_unavailable\"}\n");
  std::vector<std::string> twice = sign;
  // Replacing "--device-name" with "--id" gives --id twice and no device name; the second --id
  // finds its slot already filled, which is a usage mistake.
  twice[1] = "--id";
  EXPECT_EQ(hostctl(twice).status, 2);
  // Two arguments are below the minimum of six, so the usage check fails before any parsing.
  EXPECT_EQ(hostctl({"sign-challenge", "--id", id}).status, 2);

  // With no record stored yet, registration reports the storage protection error code.
  EXPECT_EQ(hostctl({"registration"}).out, "{\"error\":\"machine_storage_protection_required\"}\n");
  zelvo::machine_store::Registration r;
  // A 37-character token; the output shows only refreshTokenLength 37, never the token itself.
  r.refresh_token = zelvo::SecretString(std::string(37, 's'));
  r.device_name = "Ofis";
  r.identity_name = "ali@example.com";
  r.owner_name = "Ali";
  r.unattended = true;
  ASSERT_TRUE(zelvo::machine_store::store_registration(r));
  const Outcome shown = hostctl({"registration"});
  EXPECT_EQ(shown.status, 0);
  // `r` sets no legal acceptance, and the expected output has no legalAcceptance key.
  EXPECT_EQ(shown.out,
            R"({"refreshTokenLength":37,"deviceName":"Ofis","identityName":"ali@example.com",)"
            R"("ownerName":"Ali","unattended":true})"
            "\n");
  // Any argument exceeds registration's maximum of zero.
  EXPECT_EQ(hostctl({"registration", "extra"}).status, 2);
}

TEST(Hostctl, ReadsAndSetsTheSecureAttentionPolicyAndShowsTheJournal) {
  const TestMachine machine;
  // On a fresh machine no value is present and services are not allowed.
  EXPECT_EQ(hostctl({"sas-policy"}).out, "{\"present\":false,\"allowsServices\":false}\n");
  EXPECT_EQ(hostctl({"sas-policy-set", "dword", "2"}).out, "{\"policy\":\"written\"}\n");
  // The enrollment's writer leaves a forbidding value alone.
  const Outcome refused = hostctl({"sas-policy-set", "ensure"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "{\"error\":\"machine_secure_attention_policy_blocked\"}\n");
  // The DWORD written above shows as type 4 with its decoded value 2, and it still does not allow
  // services.
  EXPECT_EQ(hostctl({"sas-policy"}).out,
            "{\"present\":true,\"type\":4,\"value\":2,\"allowsServices\":false}\n");
  EXPECT_EQ(hostctl({"sas-policy-set", "string", "1"}).status, 0);
  EXPECT_EQ(hostctl({"sas-policy"}).out,
            "{\"present\":true,\"type\":1,\"data\":\"31000000\",\"allowsServices\":false}\n");
  EXPECT_EQ(hostctl({"sas-policy-set", "delete"}).out, "{\"policy\":\"deleted\"}\n");
  // Once the value is deleted, ensure succeeds and writes a DWORD 1, which then allows services.
  EXPECT_EQ(hostctl({"sas-policy-set", "ensure"}).out, "{\"policy\":\"ensured\"}\n");
  EXPECT_EQ(hostctl({"sas-policy"}).out,
            "{\"present\":true,\"type\":4,\"value\":1,\"allowsServices\":true}\n");
  // "x" is not a number, so from_chars fails and the command is a usage mistake.
  EXPECT_EQ(hostctl({"sas-policy-set", "dword", "x"}).status, 2);
  EXPECT_EQ(hostctl({"sas-policy-set", "never"}).status, 2);

  // With no journal file yet, the calls array is empty.
  EXPECT_EQ(hostctl({"sas-journal"}).out, "{\"calls\":[]}\n");
  fs::create_directories(machine.root() / "system");
  // One whole line is written where the journal is read; it comes back verbatim inside "calls".
  std::ofstream(machine.root() / "system" / "sas-journal.jsonl")
      << R"({"asUser":false,"identity":"S-1-5-18","session":1,"timeMs":5})"
      << "\n";
  EXPECT_EQ(hostctl({"sas-journal"}).out,
            R"({"calls":[{"asUser":false,"identity":"S-1-5-18","session":1,"timeMs":5}]})"
            "\n");
}

TEST(Hostctl, ListsStartsAndStopsServicesAndTheServiceManager) {
  // Needs root because the service manager runs as LocalSystem; other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as LocalSystem";
  namespace platform = zelvo::platform;
  const TestMachine machine;
  // Whatever happens below, the detached manager does not outlive the test.
  struct EndManager {
    // The destructor runs even when an ASSERT ends the test early.
    ~EndManager() { platform::posix::shutdown_service_manager(); }
  } end_manager;
  // Before the manager is started, listing services returns this error code instead of a list.
  EXPECT_EQ(hostctl({"services"}).out, "{\"error\":\"win32_error_1722\"}\n");
  EXPECT_EQ(hostctl({"service-manager", "start"}).out, "{\"serviceManager\":\"running\"}\n");
  // Starting a manager that is already running is not an error; it reports running again.
  EXPECT_EQ(hostctl({"service-manager", "start"}).out, "{\"serviceManager\":\"running\"}\n");
  EXPECT_EQ(hostctl({"services"}).out, "{\"services\":[]}\n");

  // The test service binary with its "run" argument and a record file under the machine root; the
  // same string must come back as binaryPath.
  const std::string binary = std::string(ZELVO_BINARY_DIR "/apps/host/zelvo_test_service run ") +
                             (machine.root() / "record.txt").string();
  auto scm = platform::open_sc_manager(platform::kScManagerAllAccess);
  ASSERT_TRUE(scm);
  platform::ServiceCreation creation;
  creation.name = "ZelvoTestRun";
  creation.display_name = "Test";
  creation.binary_path_name = binary;
  auto service = platform::create_service(*scm, creation, platform::kServiceAllAccess);
  ASSERT_TRUE(service);
  // Resets after 86400 seconds with a restart after 5000 ms, followed by an empty action, which
  // the listing shows as NONE with delay 0.
  ASSERT_TRUE(platform::set_service_failure_actions(
      *service, {86400, {{platform::kScActionRestart, 5000}, {}}}));
  // `creation` sets no start type, so the listing shows DEMAND_START.
  const std::string listed_tail = R"(,"startType":"DEMAND_START","binaryPath":")" + binary +
                                  R"(","account":"LocalSystem","processId":)";
  const std::string actions =
      R"("failureActions":{"resetPeriod":86400,"actions":[{"type":"RESTART","delay":5000},)"
      R"({"type":"NONE","delay":0}]}})";
  // A service that has never started is listed with processId 0.
  EXPECT_EQ(hostctl({"services"}).out,
            R"({"services":[{"name":"ZelvoTestRun","displayName":"Test","state":"STOPPED")" +
                listed_tail + R"(0,"win32ExitCode":1077,"serviceExitCode":0,)" + actions + "]}\n");

  // A lower-case name still finds the service, and the output carries its stored name
  // "ZelvoTestRun".
  const Outcome started = hostctl({"service-start", "zelvotestrun"});
  EXPECT_EQ(started.status, 0);
  EXPECT_NE(started.out.find(R"("name":"ZelvoTestRun")"), std::string::npos) << started.out;
  EXPECT_EQ(hostctl({"service-start", "ZelvoTestRun"}).out, "{\"error\":\"win32_error_1056\"}\n");
  // service-stop prints the single service object, not a list, and its win32ExitCode is now 0.
  const Outcome stopped = hostctl({"service-stop", "ZelvoTestRun"});
  EXPECT_EQ(stopped.out, R"({"name":"ZelvoTestRun","displayName":"Test","state":"STOPPED")" +
                             listed_tail + R"(0,"win32ExitCode":0,"serviceExitCode":0,)" + actions +
                             "\n");
  EXPECT_EQ(hostctl({"service-stop", "ZelvoTestRun"}).out, "{\"error\":\"win32_error_1062\"}\n");
  EXPECT_EQ(hostctl({"service-start", "Nothing"}).out, "{\"error\":\"win32_error_1060\"}\n");

  // Stopping the manager brings back the same error for "services" as before it was started.
  EXPECT_EQ(hostctl({"service-manager", "stop"}).out, "{\"serviceManager\":\"stopped\"}\n");
  EXPECT_EQ(hostctl({"services"}).out, "{\"error\":\"win32_error_1722\"}\n");
  // "restart" fits the argument count, but service_manager does not accept it, so it is a usage
  // mistake.
  EXPECT_EQ(hostctl({"service-manager", "restart"}).status, 2);
}

// Checks status on an empty machine in JSON and table form, and a registration file that exists
// but does not load.
TEST(HostctlStatus, AFreshMachineIsNotEnrolledAndAnUnreadableRecordSaysWhy) {
  const TestMachine machine;
  const Outcome fresh = hostctl({"status"});
  EXPECT_EQ(fresh.status, 0);
  // Every field that comes from a missing record, key or manager is null rather than absent;
  // events is an empty array.
  EXPECT_EQ(fresh.out,
            R"({"enrolled":false,"registrationError":null,"identityName":null,"ownerName":null,)"
            R"("deviceName":null,"deviceId":null,"serviceManager":"not_running","services":null,)"
            R"("trustedControllers":null,"secureAttentionPolicy":{"present":false,)"
            R"("allowsServices":false},"events":[]})"
            "\n");
  const Outcome table = hostctl({"status", "--table"});
  EXPECT_EQ(table.status, 0);
  // The table pads labels to a fixed column, and these lines must match that padding exactly.
  for (const char* line : {"  Enrolled                no\n", "  Device identifier       -\n",
                           "Services (service manager not running)\n", "Last events\n  (none)\n"})
    EXPECT_NE(table.out.find(line), std::string::npos) << line << table.out;

  // A record that is there but does not unseal is not "not enrolled": it is shown with its code.
  zelvo::machine_store::testing::write_all(machine.data_directory() / "registration.dpapi",
                                           "not sealed");
  const Outcome broken = hostctl({"status"});
  // A record that does not load leaves enrolled false, but registrationError carries the error
  // code instead of null.
  EXPECT_NE(broken.out.find(R"("enrolled":false,"registrationError":")"
                            R"(machine_storage_protection_required")"),
            std::string::npos)
      << broken.out;
  EXPECT_NE(hostctl({"status", "--table"})
                .out.find("no (the record does not load: machine_storage_protection_required)"),
            std::string::npos);
  // "--json" fits the argument count but is not accepted by status.
  EXPECT_EQ(hostctl({"status", "--json"}).status, 2);
  // Two arguments exceed status's maximum of one.
  EXPECT_EQ(hostctl({"status", "--table", "x"}).status, 2);
}

// Fills every part that status reports, then checks both the JSON and the table output.
TEST(HostctlStatus, AnEnrolledMachineWithItsServiceRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as LocalSystem";
  namespace platform = zelvo::platform;
  namespace store = zelvo::machine_store;
  const TestMachine machine;
  struct EndManager {
    ~EndManager() { platform::posix::shutdown_service_manager(); }
  } end_manager;

  store::Registration r;
  r.refresh_token = zelvo::SecretString(std::string(40, 't'));
  r.device_name = "Ofis";
  r.identity_name = "ali@example.com";
  r.owner_name = "Ali \x1b[31mred";  // as the server gave it: the table must not pass the escape
  r.unattended = true;
  ASSERT_TRUE(store::store_registration(r));
  std::string device_id;
  {
    using namespace zelvo::machine_identity;
    const auto identity = open_machine_identity(KeyCreation::create_if_missing);
    ASSERT_TRUE(identity);
    device_id = device_identifier(*public_key_info(identity->key));
  }
  // Status reports only how many controllers are trusted (2), not the controllers themselves.
  const std::vector<std::string> controllers = {std::string(64, 'a'), std::string(64, 'b')};
  ASSERT_TRUE(store::replace_trusted_controllers(controllers));
  // Writes the DWORD 1 that status reports as value 1 and in the table as allowing Ctrl+Alt+Del.
  EXPECT_EQ(hostctl({"sas-policy-set", "ensure"}).status, 0);
  // Sixty events a minute apart (more than the first read from the end takes) and a torn line:
  // the last ten whole ones are shown.
  zelvo::TestClock clock;
  // Identifiers end in 10 to 69, so each stays two digits long. Even i writes started and odd i
  // writes ended, so the last event (i = 59, "...69") is connection_ended.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2" + std::to_string(10 + i);
    ASSERT_TRUE(store::append_event(i % 2 ? store::kConnectionEnded : store::kConnectionStarted, id,
                                    clock));
    clock.advance(zelvo::seconds(60));
  }
  // A line with no newline and invalid JSON is added last; status must skip it and still show ten
  // whole events.
  std::ofstream(machine.data_directory() / "events.jsonl", std::ios::app) << R"({"event":"conn)";

  EXPECT_EQ(hostctl({"service-manager", "start"}).status, 0);
  auto scm = platform::open_sc_manager(platform::kScManagerAllAccess);
  ASSERT_TRUE(scm);
  platform::ServiceCreation creation;
  creation.name = "ZelvoMachineHost";
  creation.display_name = "Zelvo machine Host";
  creation.binary_path_name = std::string(ZELVO_BINARY_DIR "/apps/host/zelvo_test_service run ") +
                              (machine.root() / "record.txt").string();
  // Auto start is set here, so the listing reports AUTO_START instead of the default DEMAND_START.
  creation.start_type = platform::kServiceAutoStart;
  ASSERT_TRUE(platform::create_service(*scm, creation, platform::kServiceAllAccess));
  ASSERT_EQ(hostctl({"service-start", "ZelvoMachineHost"}).status, 0);

  const Outcome shown = hostctl({"status"});
  ASSERT_EQ(shown.status, 0);
  // parse_strict makes the whole output fail if anything other than one valid JSON value was
  // printed.
  const auto parsed = zelvo::json::parse_strict(shown.out);
  ASSERT_TRUE(parsed && parsed->is_object()) << shown.out;
  const auto& s = parsed->get_object();
  EXPECT_EQ(s.at("enrolled"), true);
  EXPECT_TRUE(s.at("registrationError").is_null());
  EXPECT_EQ(s.at("identityName"), "ali@example.com");
  EXPECT_EQ(s.at("ownerName"), "Ali \x1b[31mred");
  EXPECT_EQ(s.at("deviceName"), "Ofis");
  EXPECT_EQ(s.at("deviceId"), device_id.c_str());
  EXPECT_EQ(s.at("serviceManager"), "running");
  const auto& services = s.at("services").as_array();
  // Status also lists ZelvoDesktopHost, which this test never created, and reports it as
  // NOT_INSTALLED.
  ASSERT_EQ(services.size(), 2u) << shown.out;
  const auto& host = services[0].as_object();
  EXPECT_EQ(host.at("name"), "ZelvoMachineHost");
  EXPECT_EQ(host.at("state"), "RUNNING");
  EXPECT_EQ(host.at("startType"), "AUTO_START");
  EXPECT_NE(host.at("processId"), 0);
  EXPECT_EQ(services[1].as_object(),
            (boost::json::object{{"name", "ZelvoDesktopHost"}, {"state", "NOT_INSTALLED"}}));
  EXPECT_EQ(s.at("trustedControllers"), 2);
  EXPECT_EQ(s.at("secureAttentionPolicy").as_object().at("value"), 1);
  const auto& events = s.at("events").as_array();
  ASSERT_EQ(events.size(), 10u) << shown.out;
  // The ten events are the last ten, oldest first: i = 50 gives "...60" and i = 59 gives "...69".
  EXPECT_EQ(events.front().as_object().at("sessionId"), "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c260");
  EXPECT_EQ(events.back().as_object().at("sessionId"), "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c269");

  const Outcome table = hostctl({"status", "--table"});
  EXPECT_EQ(table.status, 0);
  for (const std::string& line : std::vector<std::string>{
           "  Enrolled                yes\n", "  Owner                   Ali ?[31mred\n",
           "  Device identifier       " + device_id + "\n", "  Trusted controllers     2\n",
           "  Secure attention        1 (services may send Ctrl+Alt+Del)\n",
           "  ZelvoDesktopHost        NOT_INSTALLED\n",
           // TestClock starts at 1 700 000 000 000 ms; the last event came 59 minutes later.
           "  2023-11-14 23:12:20 UTC connection_ended 0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c269"})
    EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
  EXPECT_NE(table.out.find("  ZelvoMachineHost        RUNNING, AUTO_START, process "),
            std::string::npos)
      << table.out;
  // No escape byte reaches the table at all, not only in the owner line.
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
  // The service is stopped while the manager still runs; end_manager then shuts the manager down.
  EXPECT_EQ(hostctl({"service-stop", "ZelvoMachineHost"}).status, 0);
}

}  // namespace
