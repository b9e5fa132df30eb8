#pragma once
// Local named pipes. "\\.\pipe\<name>" is the Unix stream socket
// <root>/pipe/<name>: the directory belongs to root with mode 0755, the
// socket has mode 0666 so that every local user can connect, and only root
// and the accounts root granted it to (service accounts) can create it. Unix sockets never leave the machine,
// which is what the remote-client rejection of a Windows pipe asks for.
//
// A Windows pipe has one instance per client. Here one listening socket
// serves all instances of a name within the process that created it; a
// server instance is that socket waiting for its next client, and accepting
// gives the connected instance. Descriptors are handed out as they are so
// that an asynchronous run time can own them.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/win32_result.h"

namespace platform {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The socket path of a pipe name such as "\\.\pipe\VarkoBroker-v1". Names
// that are not local pipe names, that hold a separator, or whose path would
// not fit a socket address are refused with ERROR_INVALID_NAME.
Win32Result<std::filesystem::path> pipe_socket_path(const std::filesystem::path &root,
                                                    std::string_view pipe_name);

class PipeListener;

// A server instance of a pipe (CreateNamedPipe), not yet connected.
class PipeServerInstance {
 public:
  PipeServerInstance() = default;
  explicit PipeServerInstance(std::shared_ptr<PipeListener> listener) : listener_(std::move(listener)) {}

  // The listening socket, non-blocking. Borrowed: the instance keeps it.
  int native_listen_handle() const;
  // A duplicate of the listening socket for a run time to own.
  Win32Result<UniqueFd> duplicate_listen_handle() const;
  // Takes the next client without waiting (ConnectNamedPipe); no client
  // waiting is ERROR_PIPE_LISTENING (536). The connected socket is
  // non-blocking and close-on-exec.
  Win32Result<UniqueFd> accept_client() const;

 private:
  std::shared_ptr<PipeListener> listener_;
};

// CreateNamedPipe. With first_instance, the creation fails with
// ERROR_ACCESS_DENIED while any live server answers on the name, this
// process included; a socket file nobody listens on is a stale leftover and
// is replaced. Without it, the process's own listening socket for the name
// is shared, and created when the process has none yet. Root and the
// accounts granted pipe creation only.
Win32Result<PipeServerInstance> create_pipe_instance(const std::filesystem::path &root,
                                                     std::string_view pipe_name, bool first_instance);

// Lets an account create pipe instances beside root: the service manager
// grants it to a service's account, as the service owns its pipe on Windows.
// Ordinary users never get it, so they cannot serve a pipe of this system.
Win32Result<void> grant_pipe_creation(const std::filesystem::path &root, uid_t account);

// CreateFile on a pipe: a connected, non-blocking, close-on-exec socket.
// No server: ERROR_FILE_NOT_FOUND; every instance busy (a full backlog):
// ERROR_PIPE_BUSY; no right to connect: ERROR_ACCESS_DENIED.
Win32Result<UniqueFd> open_pipe_client(const std::filesystem::path &root, std::string_view pipe_name);

// Whether a client waits on a listening socket to be taken, looked at
// without waiting.
bool pipe_client_waiting(int listen_socket);

// Reads what has already arrived on a connected pipe, whatever the
// descriptor's blocking mode: the byte count, 0 once the peer has closed,
// ERROR_IO_PENDING while nothing has arrived (a read would wait).
Win32Result<std::size_t> read_pipe_now(int socket, std::span<std::byte> into);

// Writes what the pipe takes now of the pieces, in order, as one write,
// whatever the descriptor's blocking mode: the byte count taken,
// ERROR_IO_PENDING when the pipe takes nothing now (a write would wait). A
// closed peer is ERROR_NO_DATA and raises no signal. At most
// kMostWritePieces pieces (ERROR_INVALID_PARAMETER beyond).
inline constexpr std::size_t kMostWritePieces = 64;
Win32Result<std::size_t> write_pipe_now(int socket, std::span<const std::span<const std::byte>> pieces);

// GetNamedPipeServerProcessId on a client: the process that listens on the
// socket. 0 when it cannot be read.
pid_t pipe_server_process_id(int client_socket);

// GetNamedPipeClientProcessId on a connected server instance. 0 when it
// cannot be read.
pid_t pipe_client_process_id(int server_socket);

}  // namespace platform
