#pragma once
// The SSH session over the desktop's pipe once the target is connected.
//
// Threading model. libssh sessions are not thread-safe, and one thread that
// decrypted and re-encrypted both halves would cap the relay well below a
// direct connection. So each pipe connection runs two threads:
//   - the desktop thread owns the libssh server session on the pipe (key
//     exchange, login, channel opens, the desktop's channel requests);
//   - the target thread owns the authenticated TargetSession (upstream
//     channel opens and requests, and the final disconnect).
// Each sleeps in ssh_event_dopoll on its own socket plus an eventfd. They
// meet only in:
//   - one bounded queue per relayed channel pair and direction (RelayLink);
//     a producer that finds it full stops reading that channel, so its SSH
//     window closes and only that channel waits;
//   - PipeShared: the one outstanding upstream open (the desktop thread asks,
//     the target thread answers within the open limit), and the stop flag.
// No libssh object is ever touched by two threads. A stop (session end,
// revision change, cancellation) wakes both loops through their eventfds; a
// desktop still in its key exchange is woken by shutting the pipe down.

#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "platform/paths.h"
#include "proxy/desktop_server.h"
#include "proxy/pipe_shared.h"
#include "proxy/target_session.h"

struct ssh_key_struct;
struct ssh_bind_struct;

namespace proxy {

inline constexpr char kPipeInitFailed[] = "SSH 管道初始化失败";

class PipeSession {
 public:
  // Sets the server session up on the pipe with a copy of the host key (the
  // caller keeps its key) and starts both threads. On success the target has
  // been moved in; on failure ("SSH 管道初始化失败") it is left untouched.
  static common::Result<std::unique_ptr<PipeSession>> start(platform::FileHandle pipe,
                                                            ssh_key_struct *host_key, TargetSession &target,
                                                            PipeSessionLimits limits = {});
  ~PipeSession();
  PipeSession(const PipeSession &) = delete;
  PipeSession &operator=(const PipeSession &) = delete;

  // Readable once the desktop thread has ended.
  int desktop_done_fd() const { return desktop_done_.fd(); }
  // Readable once both threads have ended (the target is disconnected then).
  int all_done_fd() const { return all_done_.fd(); }

  // Asks both threads to end; a non-empty reason is the description of the
  // disconnect sent to the desktop.
  void stop(std::string desktop_reason);
  // Waits for the desktop thread, stops the target thread, waits for it, and
  // tells how the desktop's session ended.
  DesktopEnd join();

 private:
  explicit PipeSession(PipeSessionLimits limits) : shared_(limits) {}

  PipeShared shared_;
  platform::FileHandle pipe_;
  ssh_bind_struct *bind_ = nullptr;
  ssh_session_struct *session_ = nullptr;
  TargetSession target_;
  std::atomic<bool> key_exchanged_{false};
  DesktopEnd end_ = DesktopEnd::Error;
  Wakeup desktop_done_;
  Wakeup all_done_;
  std::atomic<int> running_{2};
  std::thread desktop_;
  std::thread upstream_;
};

}  // namespace proxy
