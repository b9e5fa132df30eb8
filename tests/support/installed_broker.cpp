/*
 * Installs the service into a system root, sends it requests as a client would, and takes it out
 * again when the owning object goes. Requests go out from this process or from a child under
 * another identity, and both ways end in the same blocking call. On top of that a complete key
 * session is built: an sshd, a fresh key, and a configure change that is staged by a desktop user,
 * then reviewed and approved by this process. Constructors do not throw for a failed step but
 * leave its text in error_. The rest are helpers for raw frames, sockets, process figures and
 * benchmarks.
 */
#include "support/installed_broker.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "protocol/envelope.h"
#include "support/ipc_fixtures.h"
#include "support/run_program.h"
#include "support/sshd.h"
#include "windows/pipe_client.h"

namespace test_support {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The production client waits a minute for an answer; a test knows sooner.
windows::PipeClientLimits client_limits() {
  windows::PipeClientLimits limits;
  limits.response_limit = kPeerLimit;
  return limits;
}

// Blocks until the exchange is over. run_awaitable gives each call an io_context of its own, so no
// state passes from one request to the next, and exceptions thrown by the client reach the caller.
common::Result<protocol::Response> request_at(const std::string &root, const protocol::Request &request) {
  return run_awaitable(windows::request_at(root, request, client_limits()));
}

}  // namespace

// With install_now false the root is prepared but error_ stays set until a later install()
// succeeds and clears it.
InstalledBroker::InstalledBroker(bool install_now) {
  if (!service_.ok()) {
    error_ = "the program could not be installed into a system root";
    return;
  }
  if (install_now) {
    install();
  } else {
    error_ = "not installed yet";
  }
}

bool InstalledBroker::install() {
  if (!service_.ok()) return false;
  auto install = service_.run_installed({"--install"});
  // The exit code alone decides; text on standard error is used only to explain a failure. The
  // destructor relies on this flag to know whether there is anything to uninstall.
  installed_ = install.exit_code == 0;
  error_ = installed_ ? "" : "--install: " + trimmed(install.standard_error);
  return installed_;
}

InstalledBroker::~InstalledBroker() {
  if (!installed_) return;
  auto removed = service_.run_installed({"--uninstall"});
  // A destructor has no result to return, so a failed removal is only printed.
  if (removed.exit_code != 0) std::fprintf(stderr, "--uninstall: %s\n", removed.standard_error.c_str());
}

common::Result<protocol::Response> InstalledBroker::ask(const protocol::Request &request) const {
  return request_at(root(), request);
}

common::Result<protocol::Response> InstalledBroker::ask_as(const ChildIdentity &identity,
                                                           const protocol::Request &request) const {
  // The child hands its answer back as a tagged text: "R" and the response
  // body, or "E" and the error.
  std::string reply = run_in_child(identity, [&]() -> std::string {
    auto response = request_at(root(), request);
    // "E" stands for a failed exchange or encoding. An error the service itself answers with is a
    // regular response and travels as "R".
    if (!response) return "E" + response.error();
    auto body = protocol::encode_response_body(*response);
    if (!body) return "E" + body.error();
    return "R" + std::string(body->begin(), body->end());
  });
  if (reply.starts_with("E")) return common::fail(reply.substr(1));
  // A reply with neither tag did not come from the lambda's own returns, so the whole text is
  // passed on as the error.
  if (!reply.starts_with("R")) return common::fail(reply);
  std::string_view body(reply);
  // Drops the tag, leaving the bytes that encode_response_body produced in the child.
  body.remove_prefix(1);
  return protocol::decode_response_body(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(body.data()), body.size()));
}

ChildIdentity desktop_identity(const TestUser &user) {
  return {user.uid(), user.uid(), user.gid(), user.groups()};
}

std::string varko_client_tool() { return reachable_tool("varko_client"); }

std::unique_ptr<InstalledBroker> install_for_benchmark() {
  if (std::getenv("VARKO_BUILD_DIR") == nullptr) {
    // A value already set wins. Otherwise the directory two levels above the executable is taken:
    // /b/tests/bench gives /b.
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv("VARKO_BUILD_DIR", self.parent_path().parent_path().c_str(), 1);
  }
  auto broker = std::make_unique<InstalledBroker>();
  if (broker->ok()) return broker;
  std::printf("service not available in this build: %s\n", broker->error().c_str());
  return nullptr;
}

std::optional<BenchmarkSession> approved_session_for_benchmark() {
  BenchmarkSession made;
  made.broker = install_for_benchmark();
  if (!made.broker) return std::nullopt;
  made.session = std::make_unique<ApprovedKeySession>(*made.broker);
  if (!made.session->ok()) {
    std::printf("%s\n", made.session->error().c_str());
    return std::nullopt;
  }
  return made;
}

// atoi gives 0 for text that is not a number, so a missing, zero, negative or unreadable argument
// all end in the fallback.
int count_argument(int argc, char **argv, int index, int fallback) {
  const int count = argc > index ? std::atoi(argv[index]) : fallback;
  return count > 0 ? count : fallback;
}

namespace {

// The header carries the body's length in bytes, so it is built from the finished body. The body
// must have been encoded successfully.
std::string framed(const common::Result<common::SecretBuffer> &body) {
  auto header = protocol::frame_header(static_cast<std::uint32_t>(body->size()));
  std::string bytes(header.begin(), header.end());
  bytes.append(reinterpret_cast<const char *>(body->data()), body->size());
  return bytes;
}

}  // namespace

std::string request_frame(const protocol::Request &request) {
  return framed(protocol::encode_request_body(request));
}

std::string response_frame(const protocol::Response &response) {
  return framed(protocol::encode_response_body(response));
}

// The caller owns the returned descriptor and closes it; on -1 there is nothing left to close.
int connect_to_socket(const std::string &path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; as the address was zeroed, the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The key must include the colon. For "VmRSS:" the rest of the line is blanks, a number and " kB";
// stol skips the blanks and stops after the number. Gives -1 when the process is gone or has no
// such line.
long proc_status_kb(pid_t pid, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

ApprovedKeySession::ApprovedKeySession(const InstalledBroker &broker, SshdOptions options)
    : server_(std::in_place, std::move(options)) {
  using protocol::Request;
  using protocol::Response;
  ::chmod(dir_.path().c_str(), 0755);
  key_ = dir_.file("key");
  if (shell_command("ssh-keygen -q -t ed25519 -N '' -C '' -f " + key_).status != 0) {
    error_ = "ssh-keygen failed";
    return;
  }
  server_->authorize(read_text_file(key_ + ".pub"));
  desktop_ = desktop_identity(desktop_user_);

  // The kernel returns a new random UUID at each read, so every session object gets an id of its
  // own.
  std::ifstream("/proc/sys/kernel/random/uuid") >> id_;
  protocol::Target target{id_, "127.0.0.1", server_->port(), account_.name(), true};
  auto staged = broker.ask_as(desktop_, Request{Request::Stage{protocol::ConfigureChange{target, true}, ""}});
  // The pointer refers into staged, which therefore has to live until the approval below has used
  // the ticket.
  const auto *ticket = staged ? std::get_if<Response::Staged>(&staged->value) : nullptr;
  if (ticket == nullptr || !broker.ask(Request{Request::Review{ticket->ticket}})) {
    error_ = std::string("staging or review failed: ") + (staged ? "review" : staged.error());
    return;
  }
  protocol::Secrets secrets(common::SecretString(""), common::SecretString(read_text_file(key_)));
  auto approved = broker.ask(Request{Request::Approve{ticket->ticket, std::move(secrets)}});
  // Three ways to fail are told apart: no answer, a refusal by the service, and an answer of
  // another kind. Only Complete leaves error_ empty.
  if (!approved) {
    error_ = "approval failed: " + approved.error();
  } else if (const auto *refused = std::get_if<Response::Error>(&approved->value)) {
    error_ = "approval failed: " + refused->message;
  } else if (!std::holds_alternative<Response::Complete>(approved->value)) {
    error_ = "approval failed: not completed";
  }
}

std::string ApprovedKeySession::direct_ssh(const std::string &options) const {
  // IdentitiesOnly keeps ssh from offering other keys of an agent. The caller's options come
  // first, and ssh uses the first value it gets for an option, so they take precedence.
  return "ssh " + options + " -o IdentitiesOnly=yes -i " + key_ + " -p " + std::to_string(port()) + " " +
         account_.name() + "@127.0.0.1";
}

void ApprovedKeySession::stop_server() {
  // Destroys the server before the wait for its account begins; server_ stays empty from here on.
  server_.reset();
  wait_until_unused(account_.name(), kPeerLimit);
}

}  // namespace test_support
