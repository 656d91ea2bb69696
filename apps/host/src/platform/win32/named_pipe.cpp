#include "platform/named_pipe.hpp"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/impersonation.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/wide.hpp"

namespace zelvo::platform {

// The pipe handle is opened for overlapped I/O: a wait for a client is an overlapped connect with
// a bounded wait on its event. The OVERLAPPED lives here, on the heap, so that moving the
// PipeHandle never moves it under a call in flight.
namespace win32 {
struct PipeState {
  win32::UniqueFile pipe;
  win32::UniqueHandle event;  // manual reset, the event of every overlapped call on the pipe
  OVERLAPPED overlapped{};
  bool server = false;
  // An overlapped call that could not be cancelled in time: the system may still write to
  // `overlapped`, so the handle is unusable and this memory is never released.
  bool in_flight = false;
};

void PipeStateDelete::operator()(PipeState* state) const noexcept {
  delete state;
}
}  // namespace win32

namespace {

// How long a call on a pipe that went pending is waited for. In non-blocking mode reads, writes
// and peeks complete at once; the bound is for the rare one that does not.
constexpr DWORD kIoBoundMs = 2000;
// How long a cancelled call is given to finish.
constexpr DWORD kCancelBoundMs = 2000;
// The longest wait for a client in one call, as the stand-in bounds it.
constexpr std::chrono::milliseconds kLongestClientWait{60'000};

// `\\.\pipe\NAME` with the prefix in any case and a NAME the pipes namespace takes: not empty, at
// most 256 characters in all, no backslash; and, as the stand-in refuses them, no leading dot
// and no slash.
bool valid_pipe_name(std::string_view name) {
  if (name.size() <= kPipePrefix.size() || name.size() > 256) return false;
  for (std::size_t i = 0; i < kPipePrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(kPipePrefix[i])))
      return false;
  const std::string_view file = name.substr(kPipePrefix.size());
  return file.front() != '.' &&
         file.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A pipe end with its event.
std::unique_ptr<win32::PipeState, win32::PipeStateDelete> wrap(HANDLE pipe, bool server) {
  win32::UniqueFile owned(pipe);
  win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!owned || !event) return nullptr;
  std::unique_ptr<win32::PipeState, win32::PipeStateDelete> state(new win32::PipeState);
  state->pipe = std::move(owned);
  state->event = std::move(event);
  state->server = server;
  return state;
}

// Prepares the handle's OVERLAPPED for a new call.
OVERLAPPED* fresh_overlapped(win32::PipeState& state) {
  state.overlapped = OVERLAPPED{};
  state.overlapped.hEvent = state.event.get();
  ::ResetEvent(state.event.get());
  return &state.overlapped;
}

// The outcome of one overlapped call.
struct Io {
  bool ok = false;
  DWORD bytes = 0;
  DWORD error = ERROR_SUCCESS;
};

// Waits at most `bound` for a call that went pending, then cancels it.
Io complete_pending(win32::PipeState& state, DWORD bound) {
  state.in_flight = true;
  if (::WaitForSingleObject(state.event.get(), bound) != WAIT_OBJECT_0) {
    ::CancelIoEx(state.pipe.get(), &state.overlapped);
    if (::WaitForSingleObject(state.event.get(), kCancelBoundMs) != WAIT_OBJECT_0)
      return Io{false, 0, ERROR_OPERATION_ABORTED};  // still in flight
  }
  state.in_flight = false;
  Io io;
  io.ok = ::GetOverlappedResult(state.pipe.get(), &state.overlapped, &io.bytes, FALSE) != FALSE;
  io.error = io.ok ? ERROR_SUCCESS : ::GetLastError();
  return io;
}

// Collects the outcome of a call that was just started (`started` is its return value, `bytes`
// what it reported at once).
Io finish(win32::PipeState& state, BOOL started, DWORD bytes, DWORD bound) {
  if (started) {
    // On an overlapped handle the count comes from the OVERLAPPED, also when the call completed
    // at once.
    Io io{true, bytes, ERROR_SUCCESS};
    if (!::GetOverlappedResult(state.pipe.get(), &state.overlapped, &io.bytes, FALSE))
      return Io{false, 0, ::GetLastError()};
    return io;
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_IO_PENDING) return Io{false, bytes, error};
  return complete_pending(state, bound);
}

// The state, unless a call on it is still in flight.
win32::PipeState* usable(win32::PipeState* state) {
  return state != nullptr && !state->in_flight ? state : nullptr;
}

bool set_wait_mode(HANDLE pipe, bool wait) {
  DWORD mode = PIPE_READMODE_MESSAGE | (wait ? PIPE_WAIT : PIPE_NOWAIT);
  return ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) != FALSE;
}

// Reads and drops the rest of a message that did not fit.
bool discard_rest_of_message(win32::PipeState& state) {
  char scratch[16384];
  for (int i = 0; i < 4096; ++i) {
    DWORD got = 0;
    const Io io = finish(
        state, ::ReadFile(state.pipe.get(), scratch, sizeof scratch, &got, fresh_overlapped(state)),
        got, kIoBoundMs);
    if (io.ok) return true;
    if (io.error != ERROR_MORE_DATA) return false;
  }
  return false;
}

}  // namespace

PipeHandle::~PipeHandle() {
  close();
}

PipeHandle::PipeHandle(PipeHandle&& other) noexcept : state_(std::move(other.state_)) {}

PipeHandle& PipeHandle::operator=(PipeHandle&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PipeHandle::close() noexcept {
  if (!state_) return;
  if (state_->in_flight) {
    // Closing the handle cancels the call; its OVERLAPPED must outlive the completion.
    ::CancelIoEx(state_->pipe.get(), &state_->overlapped);
    if (::WaitForSingleObject(state_->event.get(), kCancelBoundMs) != WAIT_OBJECT_0) {
      state_->pipe.reset();
      [[maybe_unused]] auto* kept = state_.release();
      return;
    }
  }
  state_.reset();
}

std::optional<PipeHandle> create_named_pipe(std::string_view name,
                                            const SecurityDescriptor& descriptor,
                                            std::uint32_t out_buffer, std::uint32_t in_buffer) {
  if (!valid_pipe_name(name)) return std::nullopt;
  const auto wide = win32::to_wide(name);
  const auto native = win32::to_native(descriptor);
  if (!wide || !native) return std::nullopt;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), native->get(), FALSE};
  const HANDLE handle = ::CreateNamedPipeW(
      wide->c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      out_buffer, in_buffer, 0, &attributes);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  PipeHandle pipe;
  pipe.state_ = wrap(handle, true);
  if (!pipe.state_) return std::nullopt;
  return pipe;
}

PipeConnect connect_named_pipe(PipeHandle& pipe) {
  auto* state = usable(pipe.state_.get());
  if (state == nullptr || !state->server) return PipeConnect::failed;
  // Non-blocking: the call never waits. Success means the instance went back to listening after a
  // disconnect.
  if (::ConnectNamedPipe(state->pipe.get(), fresh_overlapped(*state)))
    return PipeConnect::listening;
  switch (::GetLastError()) {
    case ERROR_PIPE_CONNECTED:
      return PipeConnect::connected;
    case ERROR_PIPE_LISTENING:
      return PipeConnect::listening;
    case ERROR_NO_DATA:
      return PipeConnect::closing;
    case ERROR_IO_PENDING:
      // Not expected of a non-blocking instance; taken back so nothing stays in flight.
      return complete_pending(*state, 0).ok ? PipeConnect::connected : PipeConnect::listening;
    default:
      return PipeConnect::failed;
  }
}

PipeWait wait_for_named_pipe_client(PipeHandle& pipe, std::chrono::milliseconds timeout) {
  auto* state = usable(pipe.state_.get());
  if (state == nullptr || !state->server) return PipeWait::failed;
  const auto ms =
      std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, kLongestClientWait.count());
  // An overlapped connect pends only in wait mode: the instance is in it for this call alone.
  if (!set_wait_mode(state->pipe.get(), true)) return PipeWait::failed;
  const BOOL started = ::ConnectNamedPipe(state->pipe.get(), fresh_overlapped(*state));
  PipeWait result = PipeWait::failed;
  if (started) {
    result = PipeWait::client;
  } else {
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
      result = PipeWait::client;  // connected, or connected and already gone
    } else if (error == ERROR_IO_PENDING) {
      const Io io = complete_pending(*state, static_cast<DWORD>(ms));
      if (io.ok || io.error == ERROR_PIPE_CONNECTED || io.error == ERROR_NO_DATA)
        result = PipeWait::client;
      else if (io.error == ERROR_OPERATION_ABORTED && !state->in_flight)
        result = PipeWait::timed_out;
    }
  }
  if (!set_wait_mode(state->pipe.get(), false)) return PipeWait::failed;
  return result;
}

bool disconnect_named_pipe(PipeHandle& pipe) {
  auto* state = usable(pipe.state_.get());
  if (state == nullptr || !state->server) return false;
  if (!::DisconnectNamedPipe(state->pipe.get())) {
    // A listening instance has no client to drop.
    if (::GetLastError() != ERROR_PIPE_LISTENING && ::GetLastError() != ERROR_PIPE_NOT_CONNECTED)
      return false;
  }
  // Listen for the next client at once, as a fresh instance does.
  if (!::ConnectNamedPipe(state->pipe.get(), fresh_overlapped(*state))) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_PIPE_LISTENING && error != ERROR_PIPE_CONNECTED) return false;
  }
  return true;
}

std::optional<std::uint32_t> named_pipe_client_process_id(const PipeHandle& pipe) {
  if (!pipe.valid() || !pipe.state_->server) return std::nullopt;
  const HANDLE handle = pipe.state_->pipe.get();
  // Only while a client is (or was, until the disconnect) connected: a listening instance may
  // still carry the id of an earlier client.
  DWORD available = 0;
  if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) &&
      ::GetLastError() != ERROR_BROKEN_PIPE)
    return std::nullopt;
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(handle, &pid) || pid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::uint32_t> named_pipe_server_process_id(const PipeHandle& pipe) {
  if (!pipe.valid()) return std::nullopt;
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe.state_->pipe.get(), &pid) || pid == 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::size_t> peek_named_pipe(PipeHandle& pipe) {
  auto* state = usable(pipe.state_.get());
  if (state == nullptr) return std::nullopt;
  DWORD available = 0;
  DWORD left_in_message = 0;
  if (!::PeekNamedPipe(state->pipe.get(), nullptr, 0, nullptr, &available, &left_in_message))
    return std::nullopt;  // broken, listening or not connected
  // Nothing has been read of the next message: what is left of it is all of it.
  return available == 0 ? 0 : static_cast<std::size_t>(left_in_message);
}

std::optional<std::size_t> write_pipe_message(PipeHandle& pipe, std::string_view message) {
  auto* state = usable(pipe.state_.get());
  if (state == nullptr || message.size() > MAXDWORD) return std::nullopt;
  DWORD written = 0;
  const Io io =
      finish(*state,
             ::WriteFile(state->pipe.get(), message.data(), static_cast<DWORD>(message.size()),
                         &written, fresh_overlapped(*state)),
             written, kIoBoundMs);
  if (!io.ok) return std::nullopt;
  return static_cast<std::size_t>(io.bytes);
}

std::optional<std::size_t> read_pipe_message(PipeHandle& pipe, std::span<char> buffer) {
  auto* state = usable(pipe.state_.get());
  if (state == nullptr) return std::nullopt;
  // A non-blocking read of an empty pipe fails at once; asking first keeps a call in wait mode
  // (there is none) from ever waiting for a message.
  DWORD available = 0;
  if (!::PeekNamedPipe(state->pipe.get(), nullptr, 0, nullptr, &available, nullptr) ||
      available == 0)
    return std::nullopt;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  DWORD got = 0;
  const Io io = finish(
      *state, ::ReadFile(state->pipe.get(), buffer.data(), size, &got, fresh_overlapped(*state)),
      got, kIoBoundMs);
  if (io.ok) return static_cast<std::size_t>(io.bytes);
  // A message longer than the buffer is consumed whole and refused.
  if (io.error == ERROR_MORE_DATA) discard_rest_of_message(*state);
  return std::nullopt;
}

// Declared in impersonation.hpp.
bool impersonate_named_pipe_client(const PipeHandle& pipe) {
  if (!pipe.valid() || !pipe.state_->server) return false;
  return ::ImpersonateNamedPipeClient(pipe.state_->pipe.get()) != FALSE;
}

std::optional<PipeHandle> open_named_pipe(std::string_view name, std::size_t /*max_message*/) {
  // The server's instance sets the buffer sizes; a client has none of its own.
  if (!valid_pipe_name(name)) return std::nullopt;
  const auto wide = win32::to_wide(name);
  if (!wide) return std::nullopt;
  // A synchronous handle: in non-blocking mode no call on it waits, and the calls above pass
  // their OVERLAPPED to it all the same (it then only receives the outcome).
  const HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  PipeHandle pipe;
  pipe.state_ = wrap(handle, false);
  if (!pipe.state_ || !set_wait_mode(pipe.state_->pipe.get(), false)) return std::nullopt;
  return pipe;
}

}  // namespace zelvo::platform
