// How failures are told: the classifier's rule order, the result file's
// text and encoding, and the installation log's lines, redaction and
// pruning.

#include "installation/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/uuid.h"
#include "installation/install_log.h"
#include "installation/installer_result.h"
#include "support/run_program.h"
#include "support/system_root.h"

namespace {

using namespace installation;
using namespace installation::diagnostics;

// Both the option and the error text feed the decision. The same --launch-desktop gives
// rollback_failed for missing recovery material and launch_failed for an error about the desktop
// not being installed, so the text can outweigh the option.
TEST(ClassifyFailureTest, FirstMatchingRuleDecides) {
  struct Case {
    const char *option;
    std::string error;
    const char *phase;
    const char *code;
  };
  // The first row's text also mentions a signature, yet the exited caller decides. The rows for
  // desktop_wait_failed and desktop_exit_timeout share the words about the old desktop, so only
  // the bracketed code tells them apart.
  const Case cases[] = {
      {"--update", "原调用进程已退出；签名", "caller", "caller_exited"},
      {"--deploy-desktop", "会话 0 不允许执行交互式安装", "caller", "caller_session_rejected"},
      {"--deploy-desktop", "管理员关联令牌的用户身份不一致", "caller", "caller_identity_mismatch"},
      {"--deploy-desktop", "[desktop_wait_failed] 旧桌面未能退出，安装已停止", "close_desktop",
       "desktop_wait_failed"},
      {"--deploy-desktop", "[desktop_inspect_failed] pid=1", "close_desktop", "desktop_inspect_failed"},
      {"--deploy-desktop", "[desktop_exit_timeout] 旧桌面未能退出", "close_desktop", "desktop_exit_timeout"},
      {"--remove-desktop", "用户取消关闭旧桌面，安装未继续", "confirm", "desktop_close_cancelled"},
      {"--deploy-desktop", "x；自动恢复失败：y。恢复材料已保留", "rollback", "rollback_failed"},
      {"--launch-desktop", "缺少旧程序恢复材料", "rollback", "rollback_failed"},
      {"--recover-installation", "无法打开安装锁", "execute", "unexpected"},
      {"--desktop-candidates", "无法写入安装候选目录", "caller", "caller_validation_failed"},
      {"--launch-desktop", "尚未安装桌面", "launch", "launch_failed"},
  };
  for (const Case &c : cases) {
    auto failure = classify_failure(c.option, c.error);
    EXPECT_EQ(failure.phase, c.phase) << c.error;
    EXPECT_EQ(failure.code, c.code) << c.error;
  }
  // A find result of 0 means that the message starts with this text. The bracketed code stands
  // alone here, so the readable message can't depend on any detail after it.
  EXPECT_EQ(classify_failure("--deploy-desktop", "[desktop_inspect_failed]").message.find("无法核实"), 0u);
}

TEST(InstallerResultTest, TextHasNoLineBreaksInTheMessageAndEncodesAsUtf16) {
  // The raw error "plain failure" doesn't appear in the result: an error that no rule knows is
  // told by a general text for the option. Each item is one key=value line ending in CRLF, which
  // is why a message may hold no line break.
  std::string text = installer_result_text("--deploy-desktop", "plain failure");
  EXPECT_EQ(
      text,
      "[result]\r\nerror=Varko 部署未完成。安装工具已按事务状态处理原版本，请查看后台安装日志后重试。\r\n"
      "phase=deploy\r\ncode=deploy_failed\r\n");
  // After the byte order mark come a, CR and LF as two bytes each, then U+4E2D as 2D 4E, then
  // U+1F600 as the surrogate pair D83D DE00, and last U+FFFD in place of the invalid byte FF: 2 +
  // 6 + 2 + 4 + 2 = 16 bytes.
  std::string bytes = utf16le_with_bom("a\r\n中\xF0\x9F\x98\x80\xFF");
  // The length is given because the text contains NUL bytes, at which a plain C string would end.
  // The literal is split after \xFE because the hex escape would otherwise take in the letter a.
  EXPECT_EQ(bytes, std::string("\xFF\xFE"
                               "a\0\r\0\n\0\x2D\x4E\x3D\xD8\x00\xDE\xFD\xFF",
                               16));
}

TEST(InstallLogTest, OperationIdsAreCanonicalOrNew) {
  // A valid id is kept and only turned to lower case, so one operation has one spelling in log
  // lines and file names.
  EXPECT_EQ(operation_id(std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF")),
            "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // A missing id and a malformed one are treated alike: both get a new id instead of an error.
  for (const std::optional<std::string> &text :
       {std::optional<std::string>(), std::optional<std::string>("x")}) {
    std::string made = operation_id(text);
    ASSERT_TRUE(common::is_uuid(made));
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a UUID carries its
    // version; 4 marks a random one.
    EXPECT_EQ(made[14], '4');
  }
}

TEST(InstallLogTest, QuotesAndRedacts) {
  // Backslash and quote are escaped, while line feed, tab and carriage return each become a space,
  // so that a value can't break its record into two lines.
  EXPECT_EQ(quote_log_value("a\\b\"c\nd\te\rf"), "\"a\\\\b\\\"c d e f\"");
  EXPECT_EQ(redact_log_detail("owner S-1-5-18 here"), "owner <sid> here");
  // The full stop isn't part of the SID and has to survive the replacement.
  EXPECT_EQ(redact_log_detail("S-1-5-21-1-2-3-1001."), "<sid>.");
  // User information reaches to the last @ before the path, so the @ inside the password doesn't
  // end it early. The @ in the query comes after the host and stays.
  EXPECT_EQ(redact_log_detail("get https://user:p@ss@host.example/x?y@z done"),
            "get https://<redacted>@host.example/x?y@z done");
  // The slash after the host ends the search, so an @ in a path is kept. A user name without a
  // password is still redacted.
  EXPECT_EQ(redact_log_detail("see http://host/a@b and ftp://u@h"),
            "see http://host/a@b and ftp://<redacted>@h");
  // A blank ends the address as well; the @ in the next word has nothing to do with it.
  EXPECT_EQ(redact_log_detail("x://a b@c"), "x://a b@c");
}

TEST(InstallLogTest, ItemsInOrderAndTheSignatureDetailFixed) {
  InstallLogRecord record;
  record.operation_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  record.mode = "install";
  record.phase = "verify";
  // 1,234,999,999 ns is written as 1234 ms: the rest is cut off, not rounded up to 1235.
  record.elapsed = std::chrono::nanoseconds(1'234'999'999);
  record.result = "failure";
  record.code = "signature_invalid";
  record.caller_mode = CallerMode::linkedStandard;
  record.session = 7;
  record.target = "C:\\Apps\\Varko";
  record.exit_code = 1;
  record.rollback = "not_required";
  // Neither these words nor the SID reach the line; a signature failure is told by one fixed text.
  record.detail = "签名 S-1-5-18";
  // The whole line is compared, so a change in the order, spacing or quoting of items fails here.
  // Texts such as the mode and target are quoted and escaped, while the id, the numbers and the
  // caller mode stand bare.
  EXPECT_EQ(
      log_line_items(record),
      "operation_id=6f9619ff-8b86-d011-b42d-00c04fc964ff mode=\"install\" phase=\"verify\" elapsed_ms=1234 "
      "result=\"failure\" code=\"signature_invalid\" caller_mode=linkedStandard session=7 "
      "target=\"C:\\\\Apps\\\\Varko\" exit_code=1 rollback=\"not_required\" "
      "detail=\"signature verification failed\"");
}

// Each test gets its own fixture object and with it a new system root, so no log files carry over
// from one test to the next.
class InstallLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string logs() { return root_.native("drives/C/ProgramData/Varko/logs"); }
  test_support::TemporarySystemRoot root_;
};

// Gives the local calendar date that many days ago in the form used by log file names and
// timestamps. Local time matters: a UTC date would name another file during part of the day.
std::string today_text(int days_back) {
  std::time_t now = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

TEST_F(InstallLogFileTest, AppendsOneLinePerCallAndPrunesOldFiles) {
  InstallLogRecord record;
  record.operation_id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  record.mode = "launch";
  record.phase = "launch";
  record.result = "success";
  record.code = "ok";
  // This first write also creates the log directory, into which the loop below puts its files; it
  // has to come before them.
  ASSERT_TRUE(write_log_record(record));
  const std::string id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const std::string old_id = "00000000-0000-4000-8000-000000000000";
  // The two names sit on either side of the limit: a log dated 14 days back stays and one dated 15
  // days back goes. Both files are written now, so only the date in the name can make one of them
  // old.
  const std::string kept = "installer-" + today_text(14) + "-" + old_id + ".log";
  const std::string pruned = "installer-" + today_text(15) + "-" + old_id + ".log";
  // The third name has the log prefix and ending but no date, and pruning must leave it alone.
  for (const std::string &name : {kept, pruned, std::string("installer-notes.log")}) {
    std::ofstream(logs() + "/" + name) << "x";
    ::chmod((logs() + "/" + name).c_str(), 0644);
  }
  record.detail = "second";
  // The same id on the same day leads to the same file, so this call appends a second line, and it
  // also does the pruning checked below.
  ASSERT_TRUE(write_log_record(record));
  // The record was given its id in upper case, but the file name carries the lower case form.
  std::ifstream in(logs() + "/installer-" + today_text(0) + "-" + id + ".log");
  std::string first, second, none;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  EXPECT_FALSE(std::getline(in, none));
  EXPECT_EQ(first.rfind("timestamp=\"" + today_text(0) + "T", 0), 0u) << first;
  EXPECT_NE(first.find("\" version=\"2.1.0\" operation_id=" + id + " mode=\"launch\""), std::string::npos)
      << first;
  EXPECT_NE(second.find(" detail=\"second\""), std::string::npos);
  struct stat st {};
  EXPECT_EQ(::stat((logs() + "/" + kept).c_str(), &st), 0);
  EXPECT_NE(::stat((logs() + "/" + pruned).c_str(), &st), 0);
  EXPECT_EQ(::stat((logs() + "/installer-notes.log").c_str(), &st), 0);
  // Users may read the log: the directory and the file say so.
  ASSERT_EQ(::stat(logs().c_str(), &st), 0);
  // Others may list and enter the directory but not write to it: 05 is read plus execute, without
  // the write bit 02.
  EXPECT_EQ(st.st_mode & 07, 05u);
  EXPECT_EQ(st.st_uid, 0u);
}

// A log is data: written by the system, read by everyone, run by nobody;
// also a log file that an earlier version left executable.
TEST_F(InstallLogFileTest, LogFilesAreNotExecutable) {
  InstallLogRecord record;
  record.operation_id = common::new_ticket();
  ASSERT_TRUE(write_log_record(record));
  // The path is built from the id as it stands, which works only because a new ticket is already
  // in the canonical form.
  const std::string log = logs() + "/installer-" + today_text(0) + "-" + record.operation_id + ".log";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::chmod(log.c_str(), 0775), 0);
  // The mode has to be corrected on a file that already exists; setting it only at creation would
  // leave 0775 here.
  ASSERT_TRUE(write_log_record(record));
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(InstallLogFileTest, RefusesALogDirectoryAnotherAccountOwns) {
  std::string data = root_.native("drives/C/ProgramData/Varko");
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(logs().c_str(), 0755), 0);
  // The directory now belongs to an account other than the one that writes the log. Changing the
  // owner needs root, so the test has to run as root.
  ASSERT_EQ(::chown(logs().c_str(), 65534, 65534), 0);
  InstallLogRecord record;
  record.operation_id = common::new_ticket();
  EXPECT_FALSE(write_log_record(record));
  struct stat st {};
  ASSERT_EQ(::stat(logs().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // not taken over
  // The directory is still the foreign one, yet the error is about the empty id: the id is checked
  // before the directory.
  EXPECT_EQ(write_log_record(InstallLogRecord{}).error(), "安装日志操作 ID 无效");
}

}  // namespace
