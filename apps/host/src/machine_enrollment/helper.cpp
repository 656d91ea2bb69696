#include "machine_enrollment/helper.hpp"

#include "platform/named_pipe.hpp"
#include "platform/paths.hpp"
#include "platform/process_query.hpp"

namespace zelvo::machine_enrollment {

namespace {

constexpr std::string_view kInvalid = code::machine_enrollment_protocol_invalid;
// Room for the largest request and reply, so that a larger request still arrives whole and is
// refused by its size.
constexpr std::size_t kPipeMessageRoom = 2 * kMaxRequestBytes;

// The caller's image, canonical, must be the installed desktop application.
bool caller_is_desktop_application(std::uint32_t pid, const std::filesystem::path& desktop) {
  const auto process = platform::open_process(pid, platform::kProcessQueryLimitedInformation);
  if (!process) return false;
  const auto image = platform::query_full_process_image_name(*process);
  if (!image) return false;
  const auto canonical = platform::canonicalize(*image);
  return canonical && platform::same_path(*canonical, desktop);
}

}  // namespace

Status serve_enrollment_request(std::string_view pipe_name, std::uint32_t caller_pid,
                                const service::InstalledApplication& installed,
                                const EnrollmentDependencies& deps) {
  if (!caller_is_desktop_application(caller_pid, installed.desktop_application))
    return fail(kInvalid);

  auto pipe = platform::open_named_pipe(pipe_name, kPipeMessageRoom);
  if (!pipe) return fail(kInvalid);
  const auto server = platform::named_pipe_server_process_id(*pipe);
  if (!server || *server != caller_pid) return fail(kInvalid);

  // One request, polled for until 10 seconds after the pipe was set up.
  const Instant deadline = deps.clock.now() + kRequestDeadline;
  std::optional<Request> request;
  while (true) {
    auto read = read_enrollment_request(*pipe);
    if (!read) return fail(read.error());
    if (*read) {
      request = std::move(**read);
      break;
    }
    if (deps.clock.now() >= deadline) return fail(kInvalid);
    deps.clock.sleep_for(kRequestPoll);
  }

  const EnrollmentContext context{caller_pid, installed};
  auto reply = handle_enrollment_request(*request, context, deps);
  if (!reply) {
    (void)write_enrollment_reply(*pipe, failure_reply(reply.error()));
    return fail(reply.error());
  }
  return write_enrollment_reply(*pipe, *reply);
}

}  // namespace zelvo::machine_enrollment
