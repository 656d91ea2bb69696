// Named pipes in message mode: one server instance created with a security descriptor, a
// non-blocking connect, a look at the size of the next message, one message per read and write,
// and the process id of the client.
//
// Linux stand-in: the pipe `\\.\pipe\NAME` is a Unix SOCK_SEQPACKET socket at
// `system/pipes/NAME` under the machine root (a fixed point that tools and tests rely on). The
// socket keeps message boundaries. The pipe's descriptor becomes the socket file's owner and mode
// (`posix/pipe_file_mode.hpp`); creation fails while the name is owned by a live listener, and a
// stale socket file left by an ended process is replaced. Every call is non-blocking. Socket
// buffers are sized so that one message of the largest size fits; a client that writes large
// messages must size its send buffer the same way (`open_named_pipe` does).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/security.hpp"

namespace zelvo::platform {

#ifdef _WIN32
namespace win32 {
struct PipeState;  // the pipe handle and its overlapped calls (win32/named_pipe.cpp)
struct PipeStateDelete {
  void operator()(PipeState* state) const noexcept;
};
}  // namespace win32
#endif

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

enum class PipeConnect {
  connected,  // a client is connected (ConnectNamedPipe succeeded or ERROR_PIPE_CONNECTED)
  listening,  // no client yet (ERROR_PIPE_LISTENING)
  closing,    // a client connected and has closed its end (ERROR_NO_DATA): disconnect first
  failed,     // any other error
};

enum class PipeWait {
  client,     // a client is waiting or connected
  timed_out,  // none came in time
  failed,     // the handle is no listening server instance, or the wait failed
};

// One end of a pipe (the server's instance or a client's connection); closed when destroyed.
class PipeHandle {
 public:
  PipeHandle() = default;
  ~PipeHandle();
  PipeHandle(PipeHandle&& other) noexcept;
  PipeHandle& operator=(PipeHandle&& other) noexcept;
  PipeHandle(const PipeHandle&) = delete;
  PipeHandle& operator=(const PipeHandle&) = delete;

#ifdef _WIN32
  bool valid() const noexcept {
    return state_ != nullptr;
  }
#else
  bool valid() const noexcept {
    return listen_fd_ >= 0 || fd_ >= 0;
  }
#endif

 private:
  friend std::optional<PipeHandle> create_named_pipe(std::string_view, const SecurityDescriptor&,
                                                     std::uint32_t, std::uint32_t);
  friend std::optional<PipeHandle> open_named_pipe(std::string_view, std::size_t);
  friend PipeConnect connect_named_pipe(PipeHandle&);
  friend bool disconnect_named_pipe(PipeHandle&);
  friend PipeWait wait_for_named_pipe_client(PipeHandle&, std::chrono::milliseconds);
  friend std::optional<std::uint32_t> named_pipe_client_process_id(const PipeHandle&);
  friend std::optional<std::uint32_t> named_pipe_server_process_id(const PipeHandle&);
  friend std::optional<std::size_t> peek_named_pipe(PipeHandle&);
  friend std::optional<std::size_t> write_pipe_message(PipeHandle&, std::string_view);
  friend std::optional<std::size_t> read_pipe_message(PipeHandle&, std::span<char>);
  friend bool impersonate_named_pipe_client(const PipeHandle&);
  void close() noexcept;

#ifdef _WIN32
  std::unique_ptr<win32::PipeState, win32::PipeStateDelete> state_;
#else
  void refuse_waiting_clients() noexcept;

  int listen_fd_ = -1;  // server: the listening socket, kept while the instance owns the name
  int fd_ = -1;         // the connected socket
  int dir_fd_ = -1;     // server: the pipes directory, to remove the socket file on close
  int owner_fd_ = -1;   // server: the locked owner file that holds the name
  std::string file_name_;
#endif
};

// `CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE |
// FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT |
// PIPE_REJECT_REMOTE_CLIENTS, 1, out_buffer, in_buffer, 0, descriptor)`, handle not inheritable
// (overlapped only so that a wait for a client can be bounded). nullopt on failure, including a
// name that is taken.
std::optional<PipeHandle> create_named_pipe(std::string_view name,
                                            const SecurityDescriptor& descriptor,
                                            std::uint32_t out_buffer, std::uint32_t in_buffer);

// `ConnectNamedPipe` on a non-blocking instance.
PipeConnect connect_named_pipe(PipeHandle& pipe);

// Waits at most `timeout` for a client to come to a listening server instance, so a server that
// polls for clients sleeps in this one call instead of a sleep and a connect attempt each time (on
// Windows: an overlapped `ConnectNamedPipe` and `WaitForSingleObject` on its event). A waiting
// client is then taken by `connect_named_pipe`.
PipeWait wait_for_named_pipe_client(PipeHandle& pipe, std::chrono::milliseconds timeout);

// `DisconnectNamedPipe`: drops the client's connection (whatever it has not read is lost); the
// instance listens for the next client. False when the handle is not a server instance.
bool disconnect_named_pipe(PipeHandle& pipe);

// `GetNamedPipeClientProcessId`.
std::optional<std::uint32_t> named_pipe_client_process_id(const PipeHandle& pipe);

// `GetNamedPipeServerProcessId`: on a client's end, the process that created the pipe instance
// it is connected to; on a server instance, the calling process. Stand-in: the peer credentials
// of the client's socket (taken when the server listened), and the own process id on a server.
std::optional<std::uint32_t> named_pipe_server_process_id(const PipeHandle& pipe);

// `PeekNamedPipe`: the size of the next message, 0 when none is waiting; nullopt when the pipe is
// broken (the other end has closed) or not connected.
std::optional<std::size_t> peek_named_pipe(PipeHandle& pipe);

// `WriteFile` of one message: the bytes written (all of them, or nothing when the message does
// not fit the pipe's buffer now); nullopt on failure.
std::optional<std::size_t> write_pipe_message(PipeHandle& pipe, std::string_view message);

// `ReadFile` of one message into `buffer`: its size; nullopt on failure, when no message is
// waiting, or when the message does not fit (the message is then consumed).
std::optional<std::size_t> read_pipe_message(PipeHandle& pipe, std::span<char> buffer);

// `CreateFileW(name, GENERIC_READ | GENERIC_WRITE)` on a pipe, then
// `SetNamedPipeHandleState(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)`: the client's end, with buffers
// for messages up to `max_message` bytes. nullopt when the pipe does not exist, is busy or
// refuses the caller.
std::optional<PipeHandle> open_named_pipe(std::string_view name, std::size_t max_message);

}  // namespace zelvo::platform
