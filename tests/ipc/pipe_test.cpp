/*
 * Exercises named pipes that are built on Unix sockets below a root directory, each test with its
 * own IpcTestRoot. A pipe name maps to a socket file in the root's "pipe" directory; a server
 * instance listens there, a client connects, and accepting gives the server its own descriptor for
 * that client. Results carry Win32 error codes, so refusals are checked by exact code. The access
 * tests change to other user ids and expect root to own the directory, so the tests have to run as
 * root.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "support/ipc_fixtures.h"

namespace {

using test_support::IpcTestRoot;

constexpr std::string_view kName = "\\\\.\\pipe\\VarkoBroker-v1";

TEST(PipeNames, MapToSocketsUnderTheRoot) {
  // Only the local prefix with one plain component after it is valid, and the prefix matches in
  // either case. The last row gives its length, 12, because a view made from the bare literal
  // would end at the NUL and leave the valid name "a".
  struct Case {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"\\\\.\\pipe\\VarkoBroker-v1", true},
      {"\\\\.\\PIPE\\VarkoBroker-v1", true},
      {"\\\\.\\pipe\\", false},
      {"\\\\server\\pipe\\VarkoBroker-v1", false},
      {"\\\\.\\pipe\\a\\b", false},
      {"\\\\.\\pipe\\..", false},
      {"\\\\.\\pipe\\a/b", false},
      {"VarkoBroker-v1", false},
      {std::string_view("\\\\.\\pipe\\a\0b", 12), false},
  };
  for (const auto &c : cases) {
    auto path = platform::pipe_socket_path("/run/x", c.name);
    EXPECT_EQ(path.has_value(), c.valid) << c.name;
  }
  // The dereference relies on the first row above, which is the same name. The overlong case below
  // comes to 125 bytes: 105 for the root, 6 for "/pipe/" and 14 for the name.
  EXPECT_EQ(*platform::pipe_socket_path("/run/x", kName), "/run/x/pipe/VarkoBroker-v1");
  // A socket address holds at most 107 bytes of path.
  EXPECT_FALSE(platform::pipe_socket_path("/run/" + std::string(100, 'r'), kName));
}

// The last argument of create_pipe_instance asks to be the first instance. With true the name must
// be free; with false the call joins the existing listener, so both instances report the same
// listening descriptor.
TEST(PipeServer, FirstInstanceOwnsTheNameAndLaterInstancesShareIt) {
  IpcTestRoot root;
  auto first = platform::create_pipe_instance(root.path(), kName, true);
  ASSERT_TRUE(first) << first.error();
  auto socket_path = root.path() / "pipe" / "VarkoBroker-v1";
  struct stat info {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Connecting to a Unix socket takes write permission on its file, hence 0666. The directory is
  // 0755 and root's, so others can reach the socket but not put one of their own there.
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  ASSERT_EQ(::lstat(socket_path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  auto again = platform::create_pipe_instance(root.path(), kName, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), platform::ERROR_ACCESS_DENIED);
  auto later = platform::create_pipe_instance(root.path(), kName, false);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->native_listen_handle(), first->native_listen_handle());

  // With no client queued, accepting returns an error at once instead of waiting.
  EXPECT_EQ(later->accept_client().error(), platform::ERROR_PIPE_LISTENING);
  EXPECT_FALSE(platform::pipe_client_waiting(later->native_listen_handle()));
  auto client = platform::open_pipe_client(root.path(), kName);
  ASSERT_TRUE(client) << client.error();
  // The client's open has already succeeded although nobody accepted it: the connection sits in
  // the listener's queue. The queue belongs to the shared listener, so it shows through the first
  // instance and the later one can take it.
  EXPECT_TRUE(platform::pipe_client_waiting(first->native_listen_handle()));
  auto served = later->accept_client();
  ASSERT_TRUE(served);
  EXPECT_FALSE(platform::pipe_client_waiting(later->native_listen_handle()));
  // Both ends live in this test process, so each sees the same pid as its peer.
  EXPECT_EQ(platform::pipe_server_process_id(client->get()), ::getpid());
  EXPECT_EQ(platform::pipe_client_process_id(served->get()), ::getpid());

  // The name goes with its last instance.
  *first = platform::PipeServerInstance();
  *later = platform::PipeServerInstance();
  EXPECT_FALSE(std::filesystem::exists(socket_path));
  EXPECT_EQ(platform::open_pipe_client(root.path(), kName).error(), platform::ERROR_FILE_NOT_FOUND);
}

// The span points into the text and copies nothing, so the text must outlive it.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// The immediate reads and writes never wait, even on a descriptor in
// blocking mode: what would wait is ERROR_IO_PENDING.
TEST(PipeTransfer, TakesAndGivesOnlyWhatThePipeHoldsNow) {
  IpcTestRoot root;
  auto server = platform::create_pipe_instance(root.path(), kName, true);
  ASSERT_TRUE(server) << server.error();
  auto client = platform::open_pipe_client(root.path(), kName);
  ASSERT_TRUE(client) << client.error();
  auto served = server->accept_client();
  ASSERT_TRUE(served);
  for (int fd : {client->get(), served->get()}) ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);  // blocking

  std::array<std::byte, 16> into{};
  // An empty pipe with a live peer is an error, not a count of 0, because 0 is how a read reports
  // the end of the stream.
  auto nothing = platform::read_pipe_now(served->get(), into);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), platform::ERROR_IO_PENDING);

  // Pieces go out in order as one write.
  const std::array<std::span<const std::byte>, 3> pieces{bytes_of("ab"), bytes_of(""), bytes_of("cde")};
  auto sent = platform::write_pipe_now(client->get(), pieces);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 5u);
  // The stream keeps no write boundaries: a read of 3 takes "abc" and leaves "de" for the next
  // one. That read overwrites only the start of the buffer, so just the first *got bytes count.
  auto got = platform::read_pipe_now(served->get(), std::span(into).first(3));
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 3u);
  got = platform::read_pipe_now(served->get(), into);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(into.data()), *got), "de");

  // A full pipe takes nothing more now.
  const std::string block(1 << 16, 'x');
  const std::array<std::span<const std::byte>, 1> one{bytes_of(block)};
  std::size_t taken = 0;
  // A write may take only part of the block, so the loop adds up what was really taken until
  // nothing more fits. The limit of 1 << 30 bytes makes a pipe that never fills fail the test
  // instead of looping forever.
  for (;;) {
    auto more = platform::write_pipe_now(client->get(), one);
    if (!more) {
      EXPECT_EQ(more.error(), platform::ERROR_IO_PENDING);
      break;
    }
    taken += *more;
    ASSERT_LT(taken, std::size_t{1} << 30);
  }
  EXPECT_GT(taken, 0u);

  // Once the peer is gone: what it wrote, then the end of the stream; and a
  // write fails without a signal that would end this process.
  *client = platform::UniqueFd();
  std::array<std::byte, 1 << 16> drain{};
  std::size_t drained = 0;
  // Reads must go on succeeding after the client has closed, with 0 marking the end. The five
  // bytes sent earlier were already read, so the total must equal what the filling loop counted.
  for (;;) {
    auto left = platform::read_pipe_now(served->get(), drain);
    ASSERT_TRUE(left);
    if (*left == 0) break;
    drained += *left;
  }
  EXPECT_EQ(drained, taken);
  auto late = platform::write_pipe_now(served->get(), pieces);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), platform::ERROR_NO_DATA);
}

TEST(PipeServer, LiveListenerBlocksTheFirstInstanceAndAStaleOneIsReplaced) {
  IpcTestRoot root;
  auto socket_path = root.path() / "pipe" / "VarkoBroker-v1";
  {
    // A live listener that the pipe code did not create holds the name only for this block.
    auto squatter = test_support::listen_at(socket_path, 4);
    auto first = platform::create_pipe_instance(root.path(), kName, true);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), platform::ERROR_ACCESS_DENIED);
  }
  // The squatter is gone and its socket file stays behind: stale.
  ASSERT_TRUE(std::filesystem::exists(socket_path));
  // A socket file that nobody listens on looks to a client like a name that does not exist, not
  // like a busy one.
  EXPECT_EQ(platform::open_pipe_client(root.path(), kName).error(), platform::ERROR_FILE_NOT_FOUND);
  auto first = platform::create_pipe_instance(root.path(), kName, true);
  ASSERT_TRUE(first) << first.error();
  auto client = platform::open_pipe_client(root.path(), kName);
  ASSERT_TRUE(client);
  EXPECT_TRUE(first->accept_client());
}

// Nothing ever accepts here. Even with a backlog of 0 Linux queues a connection, so at least one
// open succeeds before the queue is full and the next is refused as busy.
TEST(PipeClient, FullBacklogIsBusy) {
  IpcTestRoot root;
  auto listener = test_support::listen_at(root.path() / "pipe" / "VarkoBroker-v1", 0);
  std::vector<platform::UniqueFd> waiting;
  // The result needs some value before the loop; the first attempt replaces it.
  platform::Win32Result<platform::UniqueFd> opened = platform::win32_error(0);
  for (int i = 0; i < 8; ++i) {
    opened = platform::open_pipe_client(root.path(), kName);
    if (!opened) break;
    waiting.push_back(std::move(*opened));
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), platform::ERROR_PIPE_BUSY);
  EXPECT_FALSE(waiting.empty());
}

TEST(PipeAccess, OrdinaryUsersConnectButCannotServe) {
  IpcTestRoot root;
  auto server = platform::create_pipe_instance(root.path(), kName, true);
  ASSERT_TRUE(server);
  const uid_t user = 60020;
  std::string seen = test_support::run_as_uid(user, [&] {
    auto client = platform::open_pipe_client(root.path(), kName);
    // A different, unused name, so that the refusal comes from the missing right to create a pipe
    // and not from the name being taken. The 5 expected below is ERROR_ACCESS_DENIED.
    auto other = platform::create_pipe_instance(root.path(), "\\\\.\\pipe\\Other", true);
    return std::string(client ? "connected" : "refused") + " " +
           (other ? "served" : std::to_string(other.error()));
  });
  EXPECT_EQ(seen, "connected 5");
}

TEST(PipeAccess, GrantedAccountServesItsPipe) {
  IpcTestRoot root;
  const uid_t service = test_support::ipc_service_account().uid;
  ASSERT_TRUE(platform::grant_pipe_creation(root.path(), service));
  ASSERT_TRUE(platform::grant_pipe_creation(root.path(), service));  // again: no second entry needed
  std::string seen = test_support::run_as_uid(service, [&] {
    auto server = platform::create_pipe_instance(root.path(), kName, true);
    if (!server) return "failed " + std::to_string(server.error());
    // Zeroed first, so if the lstat fails the owner reads as 0, which does not match the service's
    // uid.
    struct stat info {};
    ::lstat((root.path() / "pipe" / "VarkoBroker-v1").c_str(), &info);
    return std::string("served ") + std::to_string(info.st_uid);
  });
  EXPECT_EQ(seen, "served " + std::to_string(service));
  // Other users still cannot.
  std::string other = test_support::run_as_uid(60021, [&] {
    auto server = platform::create_pipe_instance(root.path(), kName, true);
    return server ? std::string("served") : std::to_string(server.error());
  });
  EXPECT_EQ(other, "5");
}

TEST(PipeAccess, DirectoryOpenToOthersIsNotTrusted) {
  IpcTestRoot root;
  std::filesystem::create_directories(root.path() / "pipe");
  ::chmod((root.path() / "pipe").c_str(), 0777);
  // Root could create the socket whatever the directory's mode, so this refusal has to come from a
  // check of the mode itself.
  auto server = platform::create_pipe_instance(root.path(), kName, true);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), platform::ERROR_ACCESS_DENIED);
}

}  // namespace
