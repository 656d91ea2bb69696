// The service installation behind the enrollment, end to end: the installed reference desktop
// application asks the installed ZelvoServis.exe over the enrollment pipe, the real service
// control manager of a fresh simulated machine runs the services, and the development server
// sees the machine come online.
#include <gtest/gtest.h>
#include <unistd.h>

#include "lab.hpp"
#include "machine_identity/machine_identity.hpp"
#include "platform/test_service_manager.hpp"
#include "service/installation.hpp"

namespace zelvo::service {
namespace {

namespace fs = std::filesystem;
namespace p = platform;
using namespace std::chrono_literals;
using lab::ChildProcess;
using lab::eventually;

// Each test process gets its own root in the temporary directory, named by its pid. Anything left
// there by an earlier run with the same pid is removed first, so the lab always installs into an
// empty tree.
fs::path fresh_root() {
  const fs::path root = fs::temp_directory_path() / ("zelvo-install-" + std::to_string(::getpid()));
  fs::remove_all(root);
  return root;
}

// Fixture that installs the lab into that root, sets the console session and starts the
// development server and the simulated service manager before each test. Its helpers run the
// installed programs and read service state through the same service-manager calls the product
// uses.
class EnrollmentServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs as LocalSystem";
    // The four steps are chained with &&, so the first failure skips the rest and lab_.error()
    // says which one failed. The console user's SID set here is the SID the desktop-host binary
    // path is later expected to carry.
    ASSERT_TRUE(lab_.install() && lab_.set_console(1, "S-1-5-18", false) && lab_.start_server() &&
                lab_.start_manager())
        << lab_.error();
  }
  void TearDown() override {
    std::error_code ec;
    // After a failure the root is kept so child output and service files can be inspected; the
    // error_code overload keeps the removal from throwing during teardown.
    if (!HasFailure()) fs::remove_all(lab_.root(), ec);
  }

  struct Outcome {
    int status = -1;
    std::string output;
  };
  // Runs a program to completion with its output captured in child.out under the root. A child
  // that has not exited within 90 s gives status -1, which every caller's status check treats as a
  // failure.
  Outcome run(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child(all, lab_.root() / "child.out");
    const auto status = child.wait(90s);
    return {status.value_or(-1), child.output()};
  }
  Outcome desktop(const std::vector<std::string>& args) {
    // The desktop application is always given --enroll first, then the action and its options.
    std::vector<std::string> all = {"--enroll"};
    all.insert(all.end(), args.begin(), args.end());
    return run(lab_.installed_desktop(), all);
  }
  // Any failure to connect, open or query gives nullopt, so a service that no longer exists reads
  // as an empty optional; the final removal checks rely on this.
  std::optional<p::ServiceStatus> service_status(std::string_view name) {
    auto manager = p::open_sc_manager(p::kScManagerConnect);
    if (!manager) return std::nullopt;
    auto service = p::open_service(*manager, name, p::kServiceQueryStatus | p::kServiceQueryConfig);
    if (!service) return std::nullopt;
    auto status = p::query_service_status(*service);
    return status ? std::optional(*status) : std::nullopt;
  }
  std::optional<p::ServiceConfig> service_config(std::string_view name) {
    auto manager = p::open_sc_manager(p::kScManagerConnect);
    if (!manager) return std::nullopt;
    auto service = p::open_service(*manager, name, p::kServiceQueryConfig);
    if (!service) return std::nullopt;
    // The query fills `needed` with the size it reports, and kMaxServiceConfigBytes caps the
    // buffer it may use.
    std::uint32_t needed = 0;
    auto config = p::query_service_config(*service, kMaxServiceConfigBytes, needed);
    return config ? std::optional(*config) : std::nullopt;
  }
  // Whether the development server lists this machine online (within `limit`).
  bool online(std::chrono::milliseconds limit) {
    // open_only reads the machine key without creating one, so before enrollment this returns
    // false rather than making a new identity. The device identifier derived from the public key
    // info is then matched against each listed host's deviceId.
    auto identity =
        machine_identity::open_machine_identity(machine_identity::KeyCreation::open_only);
    if (!identity) return false;
    auto spki = machine_identity::public_key_info(identity->key);
    if (!spki) return false;
    const std::string device = machine_identity::device_identifier(*spki);
    // The server is polled until a host with this device identifier reports online, or until
    // `limit` runs out. A failed request or a reply that is not an object counts as not yet
    // online.
    return eventually(
        [&] {
          auto hosts = lab_.call("GET", "/v2/controller/hosts");
          if (!hosts || !hosts->is_object()) return false;
          for (const auto& h : hosts->at("hosts").as_array())
            if (h.at("deviceId").as_string() == device && h.at("online").as_bool()) return true;
          return false;
        },
        limit);
  }

  // Built before SetUp runs, from the build's program directory and a fresh root.
  lab::Lab lab_{lab::Programs::in(ZELVO_BINARY_DIR), fresh_root()};
};

// One test walks the whole lifecycle in order: enroll, restart, desktop host on and off, disable,
// then removal. Each step depends on the state the previous one left.
TEST_F(EnrollmentServices, EnrollRestartDesktopHostDisableAndRemove) {
  const auto enrolled =
      desktop({"enroll", "--device-name", "Muhasebe-PC", "--user", "ayse", "Ayşe Yılmaz"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.output;
  EXPECT_NE(enrolled.output.find(R"("enrolled":true,"serviceName":"ZelvoMachineHost")"),
            std::string::npos)
      << enrolled.output;
  const auto config = service_config(kMachineHostServiceName);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->start_type, p::kServiceAutoStart);
  // The binary path quotes both installed paths, so it stays a single argument per path even if
  // the root contains spaces.
  EXPECT_EQ(config->binary_path_name, "\"" + lab_.installed_servis().string() +
                                          "\" --machine-host \"" +
                                          lab_.installed_desktop().string() + "\"");
  const auto up = p::testing::wait_for_service(
      kMachineHostServiceName,
      [](const p::ServiceStatus& s) { return s.current_state == p::kServiceRunning; });
  ASSERT_TRUE(up && up->current_state == p::kServiceRunning) << lab_.service_state();
  ASSERT_TRUE(online(30s)) << lab_.service_state();

  // The restart action stops the running service and starts it again.
  const auto restarted = desktop({"machine_restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.output;
  const auto again = service_status(kMachineHostServiceName);
  ASSERT_TRUE(again);
  // A different process id shows that the restart stopped the service and started it again, rather
  // than leaving the old process running.
  EXPECT_NE(again->process_id, up->process_id);
  EXPECT_TRUE(online(30s)) << lab_.service_state();

  // The desktop-host service for the requester's user, beside it, and switched off again.
  const auto desktop_on = desktop({"desktop_enable", "--allow-secure-attention"});
  ASSERT_EQ(desktop_on.status, 0) << desktop_on.output;
  EXPECT_NE(desktop_on.output.find(R"("enrolled":true,"serviceName":"ZelvoDesktopHost")"),
            std::string::npos)
      << desktop_on.output;
  const auto desktop_up = p::testing::wait_for_service(
      kDesktopHostServiceName,
      [](const p::ServiceStatus& s) { return s.current_state == p::kServiceRunning; });
  EXPECT_TRUE(desktop_up && desktop_up->current_state == p::kServiceRunning);
  EXPECT_EQ(service_config(kDesktopHostServiceName)->binary_path_name,
            "\"" + lab_.installed_servis().string() + "\" --desktop-host \"" +
                lab_.installed_desktop().string() + "\" \"S-1-5-18\"");
  const auto desktop_off = desktop({"desktop_disable"});
  ASSERT_EQ(desktop_off.status, 0) << desktop_off.output;
  EXPECT_EQ(service_status(kDesktopHostServiceName)->current_state, p::kServiceStopped);
  EXPECT_EQ(service_config(kDesktopHostServiceName)->start_type, p::kServiceDisabled);
  // Switching the desktop host off stops and disables only that service; the machine host keeps
  // running.
  EXPECT_EQ(service_status(kMachineHostServiceName)->current_state, p::kServiceRunning);

  // Disabling stops it for good and forgets the registration.
  const auto disabled = desktop({"disable"});
  ASSERT_EQ(disabled.status, 0) << disabled.output;
  EXPECT_EQ(service_status(kMachineHostServiceName)->current_state, p::kServiceStopped);
  EXPECT_EQ(service_config(kMachineHostServiceName)->start_type, p::kServiceDisabled);
  EXPECT_FALSE(fs::exists(lab_.root() / "ProgramData/Zelvo/MachineHost/registration.dpapi"));

  // The installer's removal takes both services away.
  const auto removed = run(lab_.installed_servis(), {"--remove-services"});
  // --remove-services runs on the installed service executable itself, and afterwards neither
  // service can be opened.
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(service_status(kMachineHostServiceName));
  EXPECT_FALSE(service_status(kDesktopHostServiceName));
}

}  // namespace
}  // namespace zelvo::service
