/*
 * Builds a simulated machine under one root directory and runs the real programs against it. The
 * constructor creates the root, exports it as ZELVO_MACHINE_ROOT and lays out the system folders.
 * bring_up then chains install, console, server, enrollment, controller trust, secure attention,
 * the service manager and the machine-host service, and stops at the first step that fails; that
 * step leaves its reason in error_ through failed(). Steps fill state that later ones read:
 * start_server sets the ports, enrollment sets device_id_ and trust sets host_key_, and viewer_url
 * and controller_run build on them.
 */
#include "lab.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "machine_http/server_client.hpp"
#include "machine_identity/machine_identity.hpp"
#include "machine_store/peer_trust.hpp"
#include "machine_store/registration.hpp"
#include "platform/service_manager.hpp"
#include "scripted_server.hpp"

namespace zelvo::lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Service name used to create, query and stop the machine-host service; every service call in this
// file goes through it.
constexpr std::string_view kMachineHost = "ZelvoMachineHost";

// Wraps a path in double quotes so a path with spaces, such as one under "Program Files", stays
// one argument on the service command line.
std::string quoted(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

// Creates dir with its parents, then sets its mode (0755 unless given); false if either step
// reports an error. An existing directory is not an error for create_directories, so repeated
// calls succeed.
bool make_dir(const fs::path& dir, fs::perms mode = fs::perms(0755)) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  fs::permissions(dir, mode, ec);
  return !ec;
}

}  // namespace

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so callers
// cannot tell a missing file from an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts non-overlapping matches because the search resumes past each match: "aaaa" holds "aa"
// twice, not three times.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Parses each line on its own and keeps only JSON objects whose "event" is a string equal to
// event; plain text, non-objects and other events are skipped, so mixed output does no harm.
std::vector<json::Value> events(const std::string& output, std::string_view event) {
  std::vector<json::Value> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse_strict(line);
    if (!value || !value->is_object()) continue;
    const auto* e = value->get_object().if_contains("event");
    if (e != nullptr && e->is_string() && e->get_string() == event) out.push_back(*value);
  }
  return out;
}

// Paths are fixed relative to the build tree; nothing checks that they exist until a step runs or
// copies them.
Programs Programs::in(const fs::path& build_dir) {
  return Programs{
      build_dir / "apps/host/ZelvoServis.exe",   build_dir / "tools/desktop/zelvo-desktop.exe",
      build_dir / "tools/devserver/devserver",   build_dir / "tools/scm/zelvo-scm",
      build_dir / "tools/controller/controller", build_dir / "tools/hostctl/hostctl"};
}

// The root is made, then made canonical before it is exported, so child processes see an absolute
// path; canonical throws if the directory could not be made.
Lab::Lab(Programs programs, fs::path root)
    : programs_(std::move(programs)), root_(std::move(root)) {
  make_dir(root_);
  root_ = fs::canonical(root_);
  ::setenv("ZELVO_MACHINE_ROOT", root_.c_str(), 1);
  // The folder layout the installed programs expect under the machine root; each make_dir result
  // is ignored.
  for (const char* dir :
       {"ProgramData", "Program Files", "Program Files (x86)", "system", "Windows/System32"})
    make_dir(root_ / dir);
}

// The service is stopped only while a manager exists, since stop_machine_host goes through the
// manager; the manager ends before the server.
Lab::~Lab() {
  if (manager_) {
    (void)stop_machine_host();
    manager_.reset();
  }
  server_.reset();
}

// Records the reason and returns false, so a step can return failed(...) or put it after || as
// set_console does.
bool Lab::failed(std::string what) {
  error_ = std::move(what);
  return false;
}

std::string Lab::journal() const {
  return read_file(root_ / "ProgramData/Zelvo/MachineHost/events.jsonl");
}

// Copies the two built executables into the root's Program Files folder and points ProgramFiles
// and ProgramFiles(x86) at the root, so later steps run the installed copies.
bool Lab::install() {
  const fs::path dir = root_ / "Program Files/Zelvo";
  if (!make_dir(dir)) return failed("cannot make " + dir.string());
  servis_ = dir / "ZelvoServis.exe";
  desktop_ = dir / "zelvo-desktop.exe";
  std::error_code ec;
  for (const auto& [from, to] :
       {std::pair{programs_.servis, servis_}, std::pair{programs_.desktop, desktop_}}) {
    // Overwriting lets install run again over an earlier installation; a copy error ends the step.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return failed("cannot install " + from.string() + ": " + ec.message());
    fs::permissions(to, fs::perms(0755), ec);
  }
  ::setenv("ProgramFiles", (root_ / "Program Files").c_str(), 1);
  ::setenv("ProgramFiles(x86)", (root_ / "Program Files (x86)").c_str(), 1);
  return true;
}

// Overwrites the console file with one JSON object: session 1, user X, unlocked gives
// {"session":1,"user":"X","locked":false}.
bool Lab::set_console(std::uint32_t session, const std::string& user_sid, bool locked) {
  std::ofstream out(root_ / "system/console", std::ios::trunc);
  out << R"({"session":)" << session << R"(,"user":")" << user_sid << R"(","locked":)"
      << (locked ? "true" : "false") << "}";
  // good() is checked after the writes, so a file that could not be opened also fails here.
  return out.good() || failed("cannot write the console file");
}

// Asks for port 0 on both listeners and then reads the actual ports from the server's first output
// line.
bool Lab::start_server() {
  const fs::path ca = root_ / "devserver-ca.pem";
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{programs_.devserver.string(), "--port", "0", "--ca-out", ca.string(),
                               "--viewer-port", "0"},
      root_ / "devserver.out");
  // Waits up to 30 seconds for a complete first line; only that line is parsed.
  if (!eventually([&] { return server_->output().find('\n') != std::string::npos; }, 30s))
    return failed("the development server did not start: " + server_->output());
  auto first = json::parse_strict(server_->output().substr(0, server_->output().find('\n')));
  const auto* port =
      first && first->is_object() ? first->get_object().if_contains("port") : nullptr;
  const auto* viewer =
      first && first->is_object() ? first->get_object().if_contains("viewerPort") : nullptr;
  // Both members must be present and convertible to unsigned integers; the casts below narrow them
  // to 16 bits.
  if (port == nullptr || !json::to_uint64(*port) || viewer == nullptr || !json::to_uint64(*viewer))
    return failed("no ports from the server: " + server_->output());
  port_ = static_cast<std::uint16_t>(*json::to_uint64(*port));
  viewer_port_ = static_cast<std::uint16_t>(*json::to_uint64(*viewer));
  // Records the server host, port and the CA text the server wrote in the machine root.
  devserver::write_network_file(root_, machine_http::kServerHost, port_, read_file(ca));
  return true;
}

// Opens a fresh server session for each call; GET sends no body, and any other method sends body,
// which defaults to an empty object.
Result<json::Value> Lab::call(std::string_view method, std::string_view path,
                              const json::Value& body) {
  auto session = machine_http::open_server_session();
  if (!session) return fail(session.error());
  return machine_http::send_json_request(*session->connection, method, path, std::nullopt,
                                         method == "GET" ? nullptr : &body);
}

bool Lab::enroll(const std::string& device_name) {
  // What the enrollment does, by hand: the machine key, a ticket from the server's controller
  // side, a signed challenge, and the registration record.
  auto identity =
      machine_identity::open_machine_identity(machine_identity::KeyCreation::create_if_missing);
  if (!identity) return failed("machine key: " + identity.error().code());
  auto spki = machine_identity::public_key_info(identity->key);
  if (!spki) return failed("machine key: " + spki.error().code());
  // device_id_ is set from the machine key before the server is asked anything, so it stays set
  // even if a later request fails.
  device_id_ = machine_identity::device_identifier(*spki);
  auto ticket = call("POST", "/v2/controller/enrollment-tickets",
                     json::Object{{"identityName", "ayse"}, {"ownerName", "Ayşe Yılmaz"}});
  if (!ticket) return failed("enrollment ticket: " + ticket.error().code());
  auto challenge = call("POST", "/v2/devices/challenge");
  if (!challenge) return failed("challenge: " + challenge.error().code());
  // Assumes the challenge reply has string members id and text, and signs them together with
  // device_name using the machine key.
  auto proof =
      machine_identity::sign_device_challenge(identity->key, challenge->at("id").get_string(),
                                              challenge->at("text").get_string(), device_name);
  if (!proof) return failed("proof: " + proof.error().code());
  auto enrolled =
      call("POST", "/v2/hosts/enroll",
           json::Object{{"proof", *json::parse_strict(machine_identity::device_proof_json(*proof))},
                        {"ticket", ticket->at("ticket")}});
  if (!enrolled) return failed("enroll: " + enrolled.error().code());
  // The refresh token and names come from the enroll reply, not from the ticket request, and the
  // machine is marked unattended.
  machine_store::Registration r;
  r.refresh_token = SecretString(std::string(enrolled->at("refreshToken").get_string()));
  r.device_name = device_name;
  r.identity_name = std::string(enrolled->at("identityName").get_string());
  r.owner_name = std::string(enrolled->at("ownerName").get_string());
  r.unattended = true;
  if (auto stored = machine_store::store_registration(r); !stored)
    return failed("registration: " + stored.error().code());
  return true;
}

// Runs the controller's key command on key_file and returns the publicKey string from its JSON
// output. A nonzero exit or output without that string sets error() and gives nullopt.
std::optional<std::string> Lab::controller_public_key(const fs::path& key_file) {
  ChildProcess key({programs_.controller.string(), "key", "--key", key_file.string()},
                   root_ / "controller-key.out");
  if (key.wait(30s) != 0) {
    failed("controller key: " + key.output());
    return std::nullopt;
  }
  auto printed = json::parse_strict(key.output());
  const auto* public_key =
      printed && printed->is_object() ? printed->get_object().if_contains("publicKey") : nullptr;
  if (public_key == nullptr || !public_key->is_string()) {
    failed("controller key: " + key.output());
    return std::nullopt;
  }
  return std::string(public_key->get_string());
}

bool Lab::trust_controller(const fs::path& key_file) {
  return trust_controllers({key_file}, false);
}

// Every key is resolved before anything is trusted, so one bad key file leaves the trust record
// untouched.
bool Lab::trust_controllers(const std::vector<fs::path>& key_files, bool through_pipe) {
  std::vector<std::string> keys;
  for (const auto& file : key_files) {
    auto key = controller_public_key(file);
    if (!key) return false;
    keys.push_back(std::move(*key));
  }
  // Through the pipe the keys go as one comma-separated list (keys A and B give "A,B"); the host
  // key is then read back from the stored peer trust, not from the reply.
  if (through_pipe) {
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ",") + k;
    if (!request("peer_trust", {"--peer-keys", list})) return false;
    auto peers = machine_store::load_peer_trust();
    if (!peers) return failed("peer trust after the request: " + peers.error().code());
    auto summary = peer::summarize(*peers);
    if (!summary) return failed("peer trust: " + summary.error().code());
    host_key_ = summary->public_key;
    return true;
  }
  // Without the pipe the record is replaced directly, and the summary it returns carries the host
  // key.
  auto summary = machine_store::replace_trusted_controllers(keys);
  if (!summary) return failed("peer trust: " + summary.error().code());
  host_key_ = summary->public_key;
  return true;
}

// Trailing newlines and carriage returns are stripped so the fragment holds only the key text.
std::string Lab::viewer_url(const fs::path& key_file) const {
  std::string key = read_file(key_file);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  // The host's key goes in too, so the page holds the host to the key the machine reported
  // rather than trusting whichever key answers first.
  std::string query = "?host=" + device_id_ + "&input=1";
  if (!host_key_.empty()) query += "&hostKey=" + host_key_;
  return "http://127.0.0.1:" + std::to_string(viewer_port_) + "/viewer/" + query + "#key=" + key;
}

// Runs the installed desktop program, so it must follow install(). Each action writes its own
// output file under the root, and last_reply_ keeps the output even on success.
bool Lab::request(const std::string& action, const std::vector<std::string>& options) {
  std::vector<std::string> args = {desktop_.string(), "--enroll", action};
  args.insert(args.end(), options.begin(), options.end());
  ChildProcess requester(args, root_ / ("request-" + action + ".out"));
  const auto status = requester.wait(60s);
  last_reply_ = requester.output();
  if (status != 0) return failed(action + " through the enrollment pipe: " + last_reply_);
  return true;
}

bool Lab::enroll_through_pipe(const std::string& device_name, const fs::path& key_file) {
  ChildProcess key({programs_.controller.string(), "key", "--key", key_file.string()},
                   root_ / "controller-key.out");
  if (key.wait(30s) != 0) return failed("controller key: " + key.output());
  auto printed = json::parse_strict(key.output());
  if (!printed || !printed->is_object() || !printed->get_object().contains("publicKey"))
    return failed("controller key: " + key.output());
  std::ofstream(root_ / "Windows/System32/sas.dll") << "";
  // peer_trust runs only if enroll succeeds; the device id and host key are then read from the
  // stored machine key and peer trust, not from the requester's output.
  if (!request("enroll", {"--device-name", device_name, "--user", "ayse", "Ayşe Yılmaz",
                          "--allow-secure-attention"}) ||
      !request("peer_trust", {"--peer-keys", std::string(printed->at("publicKey").get_string())}))
    return false;
  // open_only: the key must already exist after the enrollment through the pipe.
  auto identity = machine_identity::open_machine_identity(machine_identity::KeyCreation::open_only);
  if (!identity) return failed("machine key after enrollment: " + identity.error().code());
  auto spki = machine_identity::public_key_info(identity->key);
  if (!spki) return failed("machine key: " + spki.error().code());
  device_id_ = machine_identity::device_identifier(*spki);
  auto peers = machine_store::load_peer_trust();
  if (!peers) return failed("peer trust after enrollment: " + peers.error().code());
  auto summary = peer::summarize(*peers);
  if (!summary) return failed("peer trust: " + summary.error().code());
  host_key_ = summary->public_key;
  return true;
}

bool Lab::allow_secure_attention() {
  std::ofstream(root_ / "Windows/System32/sas.dll") << "";
  // The step passes only if hostctl exits with 0 within 30 seconds.
  ChildProcess policy({programs_.hostctl.string(), "sas-policy-set", "dword", "1"},
                      root_ / "hostctl.out");
  return policy.wait(30s) == 0 || failed("secure attention policy: " + policy.output());
}

// Starts the manager attached to this process and waits up to 30 seconds for "ready"; the service
// calls below need it running.
bool Lab::start_manager() {
  manager_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{programs_.scm.string(), "--attached"}, root_ / "scm.out");
  return eventually([&] { return manager_->output().find("ready") != std::string::npos; }, 30s) ||
         failed("the service manager did not start: " + manager_->output());
}

bool Lab::start_machine_host(const std::optional<fs::path>& helper) {
  auto scm = platform::open_sc_manager(platform::kScManagerAllAccess);
  if (!scm) return failed("open manager: error " + std::to_string(scm.error()));
  platform::ServiceCreation creation;
  creation.name = std::string(kMachineHost);
  creation.display_name = "Zelvo Machine Host";
  creation.start_type = platform::kServiceAutoStart;
  // With no helper, the command is the quoted installed servis path, then --machine-host, then the
  // quoted installed desktop path.
  creation.binary_path_name =
      quoted(servis_) + " --machine-host " + quoted(helper.value_or(desktop_));
  auto service = platform::create_service(*scm, creation, platform::kServiceAllAccess);
  if (!service) return failed("create service: error " + std::to_string(service.error()));
  if (auto started = platform::start_service(*service); !started)
    return failed("start service: error " + std::to_string(started.error()));
  return true;
}

// Polls the host list until this device appears online or the limit passes. A failed request or a
// non-object reply counts as not yet, and the failure message carries the service state.
bool Lab::wait_online(std::chrono::milliseconds limit) {
  const bool online = eventually(
      [&] {
        auto hosts = call("GET", "/v2/controller/hosts");
        if (!hosts || !hosts->is_object()) return false;
        for (const auto& h : hosts->at("hosts").as_array())
          if (h.at("deviceId").as_string() == device_id_ && h.at("online").as_bool()) return true;
        return false;
      },
      limit);
  return online || failed("the host did not come online: " + service_state());
}

// Any step that returns false ends the chain, with error() set by that step.
bool Lab::bring_up(const fs::path& controller_key) {
  return install() && set_console(1, "S-1-5-18", false) && start_server() &&
         enroll("Muhasebe-PC") && trust_controller(controller_key) && allow_secure_attention() &&
         start_manager() && start_machine_host() && wait_online(30s);
}

std::string Lab::service_state() {
  auto scm = platform::open_sc_manager(platform::kScManagerConnect);
  if (!scm) return "no manager";
  auto service = platform::open_service(*scm, kMachineHost, platform::kServiceAllAccess);
  if (!service) return "no service";
  auto status = platform::query_service_status(*service);
  if (!status) return "no status";
  return "state " + std::to_string(status->current_state) + ", exit " +
         std::to_string(status->win32_exit_code) + "/" +
         std::to_string(status->service_specific_exit_code);
}

// Polls within limit for the stopped state and returns its win32 exit code; nullopt if the manager
// or service cannot be opened or the service never stops in time.
std::optional<std::uint32_t> Lab::stopped_exit_code(std::chrono::milliseconds limit) {
  auto scm = platform::open_sc_manager(platform::kScManagerConnect);
  if (!scm) return std::nullopt;
  auto service = platform::open_service(*scm, kMachineHost, platform::kServiceQueryStatus);
  if (!service) return std::nullopt;
  std::optional<std::uint32_t> code;
  eventually(
      [&] {
        auto status = platform::query_service_status(*service);
        if (status && status->current_state == platform::kServiceStopped)
          code = status->win32_exit_code;
        return code.has_value();
      },
      limit);
  return code;
}

// 0 is also the answer when there is no manager, no service or no status.
std::uint32_t Lab::service_process_id() {
  auto scm = platform::open_sc_manager(platform::kScManagerConnect);
  if (!scm) return 0;
  auto service = platform::open_service(*scm, kMachineHost, platform::kServiceQueryStatus);
  if (!service) return 0;
  auto status = platform::query_service_status(*service);
  return status ? status->process_id : 0;
}

// Sends stop, then waits with eventually's default limit for the stopped state. The control call's
// result is ignored, so a service that is already stopped still reports its exit code.
std::optional<std::uint32_t> Lab::stop_machine_host() {
  if (!manager_) return std::nullopt;
  auto scm = platform::open_sc_manager(platform::kScManagerConnect);
  if (!scm) return std::nullopt;
  auto service = platform::open_service(*scm, kMachineHost, platform::kServiceAllAccess);
  if (!service) return std::nullopt;
  (void)platform::control_service(*service, platform::kServiceControlStop);
  std::optional<platform::ServiceStatus> stopped;
  eventually([&] {
    auto status = platform::query_service_status(*service);
    if (status && status->current_state == platform::kServiceStopped) stopped = *status;
    return stopped.has_value();
  });
  if (!stopped) return std::nullopt;
  return stopped->win32_exit_code;
}

// Built from port_, device_id_ and host_key_, so call it after start_server, enrollment and trust;
// the CA path is the file start_server asked the server to write.
std::vector<std::string> Lab::controller_run(const fs::path& key_file) const {
  return {programs_.controller.string(),
          "run",
          "--server",
          "127.0.0.1:" + std::to_string(port_),
          "--ca",
          (root_ / "devserver-ca.pem").string(),
          "--key",
          key_file.string(),
          "--host-device",
          device_id_,
          "--host-key",
          host_key_};
}

}  // namespace zelvo::lab
