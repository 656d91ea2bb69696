/*
 * Runs the requesting side of machine enrollment: it reads the command-line options, builds one
 * JSON request (first fetching a one-time ticket from the server when a user is named and no
 * ticket is given), creates a named message pipe under a fresh UUID, and spawns the service
 * executable with that pipe name and this process id. It then waits for the child to connect,
 * writes the request, and waits for a single reply. Helper owns the child and is where its exit
 * status is collected; after spawning, every return path waits a bounded time and kills the child
 * if it overruns. The reply is printed as received and its "error" field decides the exit status.
 */
#include "enroll/enroll_requester.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "machine_http/server_client.hpp"
#include "platform/named_pipe.hpp"
#include "platform/process.hpp"
#include "platform/security.hpp"
#include "zelvo/common/json.hpp"
#include "zelvo/common/uuid.hpp"

extern char** environ;

namespace zelvo::desktop {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPipePrefix = R"(\\.\pipe\zelvo-machine-enroll-)";
// The pipe admits LocalSystem and the Administrators (the elevated helper).
constexpr std::string_view kPipeSddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)";
// Used for both pipe directions and as the size of the reply buffer.
constexpr std::size_t kMessageRoom = 16384;
// Poll interval shared by the connect, reply and exit waits.
constexpr auto kPoll = std::chrono::milliseconds(10);
// The helper connects within its own checks; a print queue may take up to 45 s to install.
constexpr auto kConnectDeadline = std::chrono::seconds(10);
constexpr auto kReplyDeadline = std::chrono::seconds(60);
// Used by Helper::wait on every path after spawning, including the destructor.
constexpr auto kExitDeadline = std::chrono::seconds(10);
// The single code reported for every failure after the request is built.
constexpr std::string_view kNoReply = "machine_enrollment_no_reply";

struct Options {
  std::string action;
  std::string device_name;
  std::optional<std::pair<std::string, std::string>> user;
  std::string ticket;
  std::optional<std::vector<std::string>> peer_keys;
  std::optional<std::pair<std::string, std::string>> printer;
  bool allow_secure_attention = false;
  std::optional<std::string> legal_acceptance;
  std::optional<std::string> request;
  int delay_ms = 0;
  std::optional<std::string> servis;
};

// args[0] is the action; an unknown option or a missing value gives nullopt, which the caller
// turns into usage status 2. A repeated option keeps its last value.
std::optional<Options> read_options(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  Options o;
  o.action = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--device-name") {
      auto v = next();
      if (!v) return std::nullopt;
      o.device_name = *v;
    } else if (a == "--user") {
      auto identity = next();
      if (!identity) return std::nullopt;
      std::string owner = *identity;
      // "--user ID" uses the identity as the owner too; the following argument is taken as the
      // owner only when it does not start with "--", so "--user alice --ticket T" gives {alice,
      // alice}.
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) owner = args[++i];
      o.user = {*identity, owner};
    } else if (a == "--ticket") {
      auto v = next();
      if (!v) return std::nullopt;
      o.ticket = *v;
    } else if (a == "--peer-keys") {
      auto v = next();
      if (!v) return std::nullopt;
      std::vector<std::string> keys;
      // Splits on commas and keeps empty items: "a,b" gives {a, b} and "a," gives {a, ""}. An
      // empty text never enters the loop and gives an empty list, which is still sent.
      for (std::size_t at = 0; !v->empty() && at <= v->size();) {
        const std::size_t comma = std::min(v->find(',', at), v->size());
        keys.push_back(v->substr(at, comma - at));
        at = comma + 1;
      }
      o.peer_keys = std::move(keys);
    } else if (a == "--printer") {
      auto name = next();
      auto uri = next();
      if (!name || !uri) return std::nullopt;
      o.printer = {*name, *uri};
    } else if (a == "--allow-secure-attention") {
      o.allow_secure_attention = true;
    } else if (a == "--legal-acceptance") {
      o.legal_acceptance = next();
      if (!o.legal_acceptance) return std::nullopt;
    } else if (a == "--request") {
      o.request = next();
      if (!o.request) return std::nullopt;
    } else if (a == "--delay-ms") {
      auto v = next();
      if (!v) return std::nullopt;
      o.delay_ms = std::stoi(*v);
    } else if (a == "--servis") {
      o.servis = next();
      if (!o.servis) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// A one-time enrollment ticket for the user from the server's controller API.
Result<std::string> obtain_ticket(const std::string& identity, const std::string& owner) {
  // The reply has to be an object whose "ticket" is a string; any other shape fails with
  // machine_enrollment_protocol_invalid.
  auto session = machine_http::open_server_session();
  if (!session) return fail(session.error());
  const json::Value body = json::Object{{"identityName", identity}, {"ownerName", owner}};
  auto answer = machine_http::send_json_request(
      *session->connection, "POST", "/v2/controller/enrollment-tickets", std::nullopt, &body);
  if (!answer) return fail(answer.error());
  if (!answer->is_object() || !answer->get_object().contains("ticket") ||
      !answer->at("ticket").is_string())
    return fail(code::machine_enrollment_protocol_invalid);
  return std::string(answer->at("ticket").get_string());
}

Result<std::string> build_request(const Options& o) {
  // A --request text is sent exactly as given, and the ticket fetch and every other option are
  // skipped.
  if (o.request) return *o.request;
  std::string ticket = o.ticket;
  // A ticket is fetched only when --user is given and --ticket is empty, so an explicit ticket
  // takes precedence.
  if (o.user && ticket.empty()) {
    auto obtained = obtain_ticket(o.user->first, o.user->second);
    if (!obtained) return fail(obtained.error());
    ticket = std::move(*obtained);
  }
  json::Object request;
  request["action"] = o.action;
  request["deviceName"] = o.device_name;
  request["unattended"] = o.action == "enroll";
  request["ticket"] = ticket;
  if (o.legal_acceptance) {
    // The acceptance must parse as strict JSON and is inserted as a JSON value, not as a string.
    auto acceptance = json::parse_strict(*o.legal_acceptance);
    if (!acceptance) return fail(code::machine_enrollment_protocol_invalid);
    request["legalAcceptance"] = std::move(*acceptance);
  }
  if (o.peer_keys) {
    json::Array keys;
    for (const auto& k : *o.peer_keys) keys.emplace_back(k);
    request["peerKeys"] = std::move(keys);
  }
  if (o.printer)
    request["printer"] = json::Object{{"name", o.printer->first}, {"uri", o.printer->second}};
  request["allowSecureAttention"] = o.allow_secure_attention;
  // Ascending key order makes the same options always produce the same bytes.
  return json::write(request, json::KeyOrder::ascending);
}

// The helper process, started like the elevated ShellExecute would: same user, own streams.
class Helper {
 public:
  // argv points into the strings of args, which stay alive through the posix_spawn call; the child
  // gets this process's environment.
  bool start(const std::string& servis, const std::string& pipe) {
    const std::string pid = std::to_string(::getpid());
    std::vector<std::string> args = {servis, "--enroll-machine", pipe, pid};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ::posix_spawn(&pid_, servis.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  }
  // True once the helper has ended (its status collected).
  bool ended() {
    if (ended_) return true;
    int status = 0;
    // A non-blocking poll; a child ended by a signal is recorded as 128 plus the signal number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return ended_;
  }
  // Polls every 10 ms until the limit; a child still running then is killed and reaped with a
  // blocking waitpid, so no zombie is left.
  void wait(std::chrono::steady_clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    if (!ended()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ended_ = true;
      exit_code_ = 128 + SIGKILL;
    }
  }
  // Waits only when pid_ is positive; after an earlier wait, ended() returns at once.
  ~Helper() {
    if (pid_ > 0) wait(kExitDeadline);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_code_ = -1;
};

int refuse(std::ostream& err, std::string_view code) {
  err << "Error: \"" << code << "\"\n";
  return 1;
}

}  // namespace

int run_enroll_requester(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto options = read_options(args);
  if (!options) {
    err << "Usage: zelvo-desktop.exe --enroll ACTION [options]\n";
    return 2;
  }
  auto request = build_request(*options);
  // Request-building failures keep their own error code, unlike the pipe and helper failures
  // below, which all report kNoReply.
  if (!request) return refuse(err, request.error().code());

  std::string servis;
  if (options->servis) {
    servis = *options->servis;
  } else {
    const auto self = platform::running_executable_path();
    if (!self) return refuse(err, kNoReply);
    // By default the service executable is taken from the directory of this executable.
    servis = (self->parent_path() / "ZelvoServis.exe").string();
  }

  // A new UUID for each run keeps concurrent requesters from sharing a pipe.
  const std::string pipe_name = std::string(kPipePrefix) + Uuid::generate_v4().to_string();
  const auto descriptor = platform::parse_sddl(kPipeSddl);
  if (!descriptor) return refuse(err, kNoReply);
  auto pipe = platform::create_named_pipe(pipe_name, *descriptor, kMessageRoom, kMessageRoom);
  if (!pipe) return refuse(err, kNoReply);

  Helper helper;
  if (!helper.start(servis, pipe_name)) return refuse(err, kNoReply);

  // The helper connects once it has checked its installation and this process.
  const auto connect_deadline = Clock::now() + kConnectDeadline;
  // Keeps trying until the child connects; if the child exits first or 10 s pass, it is collected
  // and the run is refused.
  while (platform::connect_named_pipe(*pipe) != platform::PipeConnect::connected) {
    if (helper.ended() || Clock::now() >= connect_deadline) {
      helper.wait(kExitDeadline);
      return refuse(err, kNoReply);
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (options->delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options->delay_ms));
  const auto written = platform::write_pipe_message(*pipe, *request);
  // A short write is treated as a failure.
  if (!written || *written != request->size()) {
    helper.wait(kExitDeadline);
    return refuse(err, kNoReply);
  }

  // One reply, or the helper's end without one.
  std::string reply;
  const auto reply_deadline = Clock::now() + kReplyDeadline;
  std::vector<char> buffer(kMessageRoom);
  while (true) {
    // The child's state is sampled before the peek, so a reply written just before the child exits
    // is still seen on this pass rather than lost to the ended check.
    const bool ended = helper.ended();
    const auto size = platform::peek_named_pipe(*pipe);
    if (size && *size > 0) {
      // A pending message ends the loop even if reading it fails; reply then stays empty and the
      // run is refused.
      const auto got = platform::read_pipe_message(*pipe, buffer);
      if (got) reply.assign(buffer.data(), *got);
      break;
    }
    // A failed peek, an ended child or the 60 s deadline ends the wait without a reply.
    if (!size || ended || Clock::now() >= reply_deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  helper.wait(kExitDeadline);
  if (reply.empty()) return refuse(err, kNoReply);

  // Printed before it is judged, so a failing reply is still shown.
  out << reply << "\n";
  const auto parsed = json::parse_strict(reply);
  // Success needs a strictly parsed object whose "error" key exists and is null; a missing key or
  // non-JSON text gives status 1.
  const bool succeeded = parsed && parsed->is_object() && parsed->get_object().contains("error") &&
                         parsed->at("error").is_null();
  return succeeded ? 0 : 1;
}

}  // namespace zelvo::desktop
