// The desktop's side of the road: the real OpenSSH clients, run as the
// desktop user, reach an approved session through the installed service
// (`varko_client connect` as their transport) and work on the real sshd.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "e2e/road_fixture.h"
#include "support/proxies.h"

namespace e2e {
namespace {

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string sha256_of(const std::string &file) {
  return test_support::shell_command("sha256sum < " + file + " | cut -d' ' -f1").output;
}

// A scratch directory that the desktop user and the target account can both
// write to.
class SharedDir : public support::TempDir {
 public:
  SharedDir() { ::chmod(path().c_str(), 0777); }
};

TEST_F(Road, CommandsRunThroughTheServiceWithTheirOutputAndExitStatus) {
  const std::string id = held_session();
  struct Case {
    const char *command;
    const char *output;
    int status;
  } cases[] = {
      {"echo hello", "hello\n", 0},
      {"exit 3", "", 3},
      {"echo to-stderr >&2; echo out", "out\n", 0},
      {"head -c 3000000 /dev/zero | wc -c", "3000000\n", 0},
  };
  for (const auto &c : cases) {
    auto run = as_desktop("ssh " + through_service(id) + " " + account_->name() + "@varko-session '" +
                          c.command + "' 2>/dev/null");
    EXPECT_EQ(run.output, c.output) << c.command;
    EXPECT_EQ(run.status, c.status) << c.command;
  }
}

TEST_F(Road, SftpPutAndGetKeepEveryByte) {
  const std::string id = held_session();
  SharedDir dir;
  ASSERT_EQ(test_support::shell_command("head -c 4194304 /dev/urandom > " + dir.file("source") +
                                        " && chmod 0644 " + dir.file("source"))
                .status,
            0);
  dir.write("batch", "put " + dir.file("source") + " " + dir.file("uploaded") + "\nget " +
                         dir.file("uploaded") + " " + dir.file("back") + "\n");
  ::chmod(dir.file("batch").c_str(), 0644);

  auto run = as_desktop("sftp -b " + dir.file("batch") + " " + through_service(id) + " " + account_->name() +
                        "@varko-session 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string sent = sha256_of(dir.file("source"));
  EXPECT_EQ(sha256_of(dir.file("uploaded")), sent);
  EXPECT_EQ(sha256_of(dir.file("back")), sent);
}

// The session runs a command that would take 20 s (and that dies of a broken
// pipe once nobody reads it); approving a change of its credentials meanwhile
// must end the session: the command never finishes and the client is
// disconnected by the service.
TEST_F(Road, ApprovingACredentialChangeEndsAnOpenSession) {
  const std::string id = held_session();
  SharedDir dir;
  const std::string started = "Starting session: command for " + account_->name();
  const std::size_t sessions_before = occurrences(server_->log(), started);

  test_support::CommandResult run;
  std::thread desktop_client([&] {
    run = as_desktop("ssh " + through_service(id) + " " + account_->name() +
                     "@varko-session 'echo started; for i in $(seq 100); do sleep 0.2; echo tick; done; echo "
                     "finished' 2>" +
                     dir.file("stderr"));
  });
  // The change is approved only once the command runs on the server.
  EXPECT_TRUE(test_support::eventually([&] {
    return occurrences(server_->log(), started) > sessions_before;
  })) << server_->log();

  const std::string ticket = stage(id);
  auto reviewed = broker_->ask(Request{Request::Review{ticket}});
  EXPECT_NE(as<Response::Review>(reviewed), nullptr) << text_of(reviewed);
  auto approved = broker_->ask(approve(ticket, account_->password()));
  EXPECT_NE(as<Response::Complete>(approved), nullptr) << text_of(approved);

  desktop_client.join();
  EXPECT_TRUE(run.output.starts_with("started\n")) << run.output;
  EXPECT_EQ(run.output.find("finished"), std::string::npos) << run.output;
  EXPECT_EQ(run.status, 255);
  auto said = test_support::shell_command("cat " + dir.file("stderr")).output;
  EXPECT_NE(said.find(":11:"), std::string::npos) << said;

  // The session itself stays held, with its new revision, and connects again.
  auto again =
      as_desktop("ssh " + through_service(id) + " " + account_->name() + "@varko-session 'echo again'");
  EXPECT_EQ(again.output, "again\n");
}

}  // namespace
}  // namespace e2e
