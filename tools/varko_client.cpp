// A desktop-side client of the service pipe, for tests and demonstrations:
// sends one request given on the command line and prints the answer as
// compact JSON. For `connect` it then becomes a bridge between its standard
// streams and the pipe, so that OpenSSH can act as the desktop:
//
//   ssh -o ProxyCommand='varko_client --root R connect <id>' user@session
//
// With --fdpass it hands the connected pipe itself to OpenSSH instead
// (ssh -o ProxyUseFdpass=yes), which then speaks SSH on it directly, as the
// desktop application does, without a copy in between.
//
// Secrets never come from the command line: a file, or "-" for standard
// input.
//
//   varko_client [--root R | --socket PATH] <command> ...
//     status | list
//     stage-configure <id> <host> <port> <user> [--key] [--replace-secret] [--proxy URL]
//     stage-delete <id> | stage-trust <id> [--proxy URL]
//     stage-import <id> <host> <port> <user> [--key] [--proxy URL] --password-file F [--key-file F]
//     batch <ticket>... | review <ticket> | cancel <ticket>
//     approve <ticket> [--password-file F] [--key-file F]
//     cleanup <id> <revision>
//     connect <id> [--proxy URL] [--fdpass]
//     update <package> <signature-file> [--hold]
// `update` stages an update package: the signature file is a minisign
// signature file, sent as its Base64 text; with --hold the client stays
// (as the desktop that staged it) until its standard input ends.
// Without --socket the pipe client opens the service pipe of the system root
// (--root, else the layer's own) and checks that its server is the running
// service; --socket opens a local socket directly (a handler under test that
// runs without the service manager).

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd_pass.h"
#include "protocol/frame_io.h"
#include "windows/pipe_client.h"

namespace {

namespace asio = boost::asio;
using protocol::Request;
using protocol::Response;
using Socket = asio::local::stream_protocol::socket;

struct Options {
  std::string root;
  std::string socket;
  std::vector<std::string> words;  // the command and its positional arguments
  std::string proxy;
  std::string password_file;
  std::string key_file;
  bool key = false;
  bool replace_secret = false;
  bool hold = false;
  bool fdpass = false;
};

common::Result<Options> parse_options(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool has_value = i + 1 < argc;
    if (word == "--key") {
      options.key = true;
    } else if (word == "--hold") {
      options.hold = true;
    } else if (word == "--replace-secret") {
      options.replace_secret = true;
    } else if (word == "--fdpass") {
      options.fdpass = true;
    } else if (word == "--root" || word == "--socket" || word == "--proxy" || word == "--password-file" ||
               word == "--key-file") {
      if (!has_value) return common::fail(word + " needs a value");
      std::string &slot = word == "--root"            ? options.root
                          : word == "--socket"        ? options.socket
                          : word == "--proxy"         ? options.proxy
                          : word == "--password-file" ? options.password_file
                                                      : options.key_file;
      slot = argv[++i];
    } else {
      options.words.push_back(word);
    }
  }
  if (options.words.empty()) return common::fail("no command given");
  return options;
}

// A secret from a file or standard input, with one final line break cut.
common::Result<common::SecretString> read_secret(const std::string &source) {
  common::SecretBuffer bytes;
  std::istreambuf_iterator<char> end;
  std::ifstream file;
  if (source != "-") {
    file.open(source, std::ios::binary);
    if (!file) return common::fail("cannot read " + source);
  }
  std::istream &in = source == "-" ? std::cin : file;
  for (std::istreambuf_iterator<char> it(in); it != end; ++it)
    bytes.push_back(static_cast<std::uint8_t>(*it));
  std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return common::SecretString(text);
}

common::Result<std::optional<protocol::Secrets>> secrets_of(const Options &options) {
  if (options.password_file.empty() && options.key_file.empty()) return std::optional<protocol::Secrets>();
  protocol::Secrets secrets;
  if (!options.password_file.empty()) {
    auto password = read_secret(options.password_file);
    if (!password) return std::move(password).take_error();
    secrets.password = std::move(*password);
  }
  if (!options.key_file.empty()) {
    auto key = read_secret(options.key_file);
    if (!key) return std::move(key).take_error();
    secrets.privateKey = std::move(*key);
  }
  return std::optional<protocol::Secrets>(std::move(secrets));
}

common::Result<std::uint64_t> number_of(const std::string &text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return common::fail("not a number: " + text);
  return value;
}

common::Result<std::string> read_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return common::fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string base64_of(const std::string &bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

common::Result<protocol::Target> target_of(const Options &options) {
  const auto &w = options.words;
  if (w.size() != 5) return common::fail(w[0] + " needs <id> <host> <port> <user>");
  auto port = number_of(w[3]);
  if (!port || *port > 0xFFFF) return common::fail("port must be 0 to 65535");
  return protocol::Target{w[1], w[2], static_cast<std::uint16_t>(*port), w[4], options.key};
}

common::Result<Request> request_of(const Options &options) {
  const auto &w = options.words;
  const std::string &command = w[0];
  const auto needs = [&](std::size_t count) -> common::Status {
    if (w.size() != count + 1)
      return common::fail(command + " takes " + std::to_string(count) + " argument(s)");
    return common::ok();
  };
  if (command == "status" || command == "list") {
    VARKO_TRY(needs(0));
    return command == "status" ? Request{Request::Status{}} : Request{Request::List{}};
  }
  if (command == "stage-configure") {
    auto target = target_of(options);
    if (!target) return std::move(target).take_error();
    return Request{
        Request::Stage{protocol::ConfigureChange{std::move(*target), options.replace_secret}, options.proxy}};
  }
  if (command == "stage-delete" || command == "stage-trust") {
    VARKO_TRY(needs(1));
    protocol::Change change = command == "stage-delete" ? protocol::Change{protocol::DeleteChange{w[1]}}
                                                        : protocol::Change{protocol::TrustChange{w[1]}};
    return Request{Request::Stage{std::move(change), options.proxy}};
  }
  if (command == "stage-import") {
    auto target = target_of(options);
    if (!target) return std::move(target).take_error();
    auto secrets = secrets_of(options);
    if (!secrets) return std::move(secrets).take_error();
    if (!*secrets) return common::fail("stage-import needs --password-file or --key-file");
    return Request{Request::StageImport{std::move(*target), std::move(**secrets), options.proxy}};
  }
  if (command == "batch") return Request{Request::Batch{{w.begin() + 1, w.end()}}};
  if (command == "review" || command == "cancel") {
    VARKO_TRY(needs(1));
    return command == "review" ? Request{Request::Review{w[1]}} : Request{Request::Cancel{w[1]}};
  }
  if (command == "approve") {
    VARKO_TRY(needs(1));
    auto secrets = secrets_of(options);
    if (!secrets) return std::move(secrets).take_error();
    return Request{Request::Approve{w[1], std::move(*secrets)}};
  }
  if (command == "cleanup") {
    VARKO_TRY(needs(2));
    auto revision = number_of(w[2]);
    if (!revision) return std::move(revision).take_error();
    return Request{Request::CleanupComplete{w[1], *revision}};
  }
  if (command == "connect") {
    VARKO_TRY(needs(1));
    return Request{Request::Connect{w[1], options.proxy}};
  }
  if (command == "update") {
    VARKO_TRY(needs(2));
    auto package = read_file(w[1]);
    auto signature = read_file(w[2]);
    if (!package || !signature) return common::fail("cannot read the package or its signature");
    return Request{Request::BeginUpdate{package->size(), base64_of(*signature)}};
  }
  return common::fail("unknown command: " + command);
}

asio::awaitable<common::Result<Socket>> open_pipe(const Options &options) {
  auto executor = co_await asio::this_coro::executor;
  if (options.socket.empty() && options.root.empty()) co_return co_await windows::connect_service_pipe();
  if (options.socket.empty()) co_return co_await windows::connect_service_pipe_at(options.root);
  Socket socket(executor);
  boost::system::error_code error;
  socket.connect(asio::local::stream_protocol::endpoint(options.socket), error);
  if (error) co_return common::fail("cannot connect to " + options.socket + ": " + error.message());
  co_return std::move(socket);
}

// One request and its answer; the pipe stays open for a bridge.
asio::awaitable<common::Result<Response>> exchange(Socket &pipe, const Request &request) {
  auto sent = co_await protocol::write_request(pipe, request);
  if (!sent) co_return std::move(sent).take_error();
  co_return co_await protocol::read_response(pipe);
}

// The package after the service asked for it, then the service's verdict.
asio::awaitable<common::Result<Response>> send_package(Socket &pipe, const std::string &path) {
  auto package = read_file(path);
  if (!package) co_return std::move(package).take_error();
  auto [error, written] = co_await asio::async_write(pipe, asio::buffer(package->data(), package->size()),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error) co_return common::fail("package not sent: " + error.message());
  co_return co_await protocol::read_response(pipe);
}

void hold_until_input_ends() {
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

std::string json_of(const Response &response) {
  common::SecretBuffer out;
  common::json::Writer writer(out);
  response.serialize(writer);
  return std::string(out.begin(), out.end());
}

// Writes all of `size` bytes with blocking writes; false when the other end
// is gone.
bool write_all(int fd, const char *data, std::size_t size, bool socket) {
  for (std::size_t done = 0; done < size;) {
    ssize_t w =
        socket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Copies standard input to the pipe and the pipe to standard output until
// the pipe ends; the end of standard input half-closes the pipe. Each
// direction has a thread of its own: SSH streams both ways at once, and a
// write that waits for its reader (ssh, or the service) must not keep the
// other direction from being read, or each side ends up waiting on the
// other with both pipes full.
int bridge(int pipe) {
  std::atomic<bool> upload_failed{false};
  std::thread upload([pipe, &upload_failed] {
    char buffer[32768];
    for (;;) {
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::shutdown(pipe, SHUT_WR);
        return;
      }
      if (!write_all(pipe, buffer, static_cast<std::size_t>(n), true)) {
        // The service is gone: the download below ends too.
        upload_failed.store(true);
        ::shutdown(pipe, SHUT_RDWR);
        return;
      }
    }
  });
  // Not joined: once the pipe has ended, a read of standard input still
  // waiting is of no use, and the process ends with it.
  upload.detach();
  char buffer[32768];
  for (;;) {
    ssize_t n = ::read(pipe, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return upload_failed.load() ? 1 : 0;
    if (!write_all(1, buffer, static_cast<std::size_t>(n), false)) return 1;
  }
}

// Hands the pipe to the process reading standard output (a Unix socket
// there, as ssh -o ProxyUseFdpass=yes sets up).
int pass_descriptor(int pipe) { return tools::send_descriptor(STDOUT_FILENO, pipe) ? 0 : 1; }

asio::awaitable<int> run(Options options) {
  auto request = request_of(options);
  if (!request) {
    std::cerr << request.error() << "\n";
    co_return 2;
  }
  auto pipe = co_await open_pipe(options);
  if (!pipe) {
    std::cerr << pipe.error() << "\n";
    co_return 1;
  }
  auto response = co_await exchange(*pipe, *request);
  if (response && std::holds_alternative<Request::BeginUpdate>(request->value) &&
      std::holds_alternative<Response::Ready>(response->value)) {
    response = co_await send_package(*pipe, options.words[1]);
  }
  if (!response) {
    std::cerr << response.error() << "\n";
    co_return 1;
  }
  const bool connected = std::holds_alternative<Response::Connected>(response->value);
  if (const auto *error = std::get_if<Response::Error>(&response->value)) {
    std::cerr << error->message << "\n";
    co_return 1;
  }
  if (!connected) {
    std::cout << json_of(*response) << std::endl;
    if (options.hold) hold_until_input_ends();
    co_return 0;
  }
  // OpenSSH reads standard output as the SSH stream: say nothing there.
  pipe->native_non_blocking(false);
  if (options.fdpass) co_return pass_descriptor(pipe->native_handle());
  co_return bridge(pipe->native_handle());
}

}  // namespace

int main(int argc, char **argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  asio::io_context context;
  int code = 1;
  asio::co_spawn(context, run(std::move(*options)),
                 [&](std::exception_ptr error, int result) { code = error ? 1 : result; });
  context.run();
  return code;
}
