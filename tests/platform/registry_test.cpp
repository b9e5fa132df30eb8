// The file-backed registry: typed raw values, names without case, whole-hive
// changes under a lock, and a user's hive in the profile folder.

#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/system_root.h"

namespace {

using namespace platform;

const RegistryHive kMachine = RegistryHive::local_machine();

TEST(RegistryTest, KeepsTypedRawValuesWithNamesWithoutCase) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  RegistryKey key;
  EXPECT_EQ(reg_open_key(kMachine, "Software\\A", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(reg_create_key(kMachine, "Software\\A\\B", KEY_WRITE | KEY_READ | KEY_WOW64_64KEY, &key), 0u);
  const std::vector<std::uint8_t> raw = {'x', 0, 0xff, 0xd8};
  ASSERT_EQ(reg_set_value(key, "Value", REG_EXPAND_SZ, raw), 0u);
  ASSERT_EQ(reg_set_value(key, "", REG_BINARY, {}), 0u);

  RegistryKey again;
  ASSERT_EQ(reg_open_key(kMachine, "SOFTWARE\\a\\b", KEY_QUERY_VALUE, &again), 0u);
  EXPECT_EQ(again.path, "Software\\A\\B");
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  ASSERT_EQ(reg_query_value(again, "VALUE", 64, &type, &data), 0u);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(data, raw);
  EXPECT_EQ(reg_query_value(again, "Value", 3, &type, &data), ERROR_MORE_DATA);
  ASSERT_EQ(reg_query_value(again, "", 64, &type, &data), 0u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(reg_query_value(again, "missing", 64, &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg_set_value(again, "x", REG_SZ, raw), ERROR_ACCESS_DENIED);  // opened for reading only

  EXPECT_EQ(reg_delete_value(key, "value"), 0u);
  EXPECT_EQ(reg_delete_value(key, "value"), ERROR_FILE_NOT_FOUND);
  RegistryKey software;
  ASSERT_EQ(reg_open_key(kMachine, "Software", KEY_WRITE, &software), 0u);
  EXPECT_EQ(reg_delete_tree(software, "a"), 0u);
  EXPECT_EQ(reg_delete_tree(software, "a"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg_open_key(kMachine, "Software\\A\\B", KEY_READ, &again), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg_query_value(key, "", 64, &type, &data), ERROR_KEY_DELETED);
  EXPECT_EQ(reg_open_key(kMachine, "Software", KEY_READ, &again), 0u);
  EXPECT_EQ(::access(root.native("registry/HKLM.pending").c_str(), F_OK), -1);

  std::ofstream(root.native("registry/HKLM.json"), std::ios::trunc) << "{\"keys\":[{\"path\":1}]}";
  EXPECT_EQ(reg_open_key(kMachine, "Software", KEY_READ, &again), ERROR_BADDB);
}

// Two processes changing the hive at once both keep their values.
TEST(RegistryTest, ConcurrentChangesAreNotLost) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  RegistryKey key;
  ASSERT_EQ(reg_create_key(kMachine, "Software\\Shared", KEY_WRITE, &key), 0u);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < 30; ++i) {
        if (reg_set_value(key, std::to_string(c) + "-" + std::to_string(i), REG_DWORD, {1, 0, 0, 0}) != 0)
          ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegistryKey reader;
  ASSERT_EQ(reg_open_key(kMachine, "Software\\Shared", KEY_READ, &reader), 0u);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 30; ++i) {
      std::uint32_t type = 0;
      std::vector<std::uint8_t> data;
      EXPECT_EQ(reg_query_value(reader, std::to_string(c) + "-" + std::to_string(i), 4, &type, &data), 0u);
    }
  }
}

TEST(RegistryTest, AUsersHiveLivesInTheProfileAndBelongsToTheUser) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  std::string profile = root.native("drives/C/Users/alice");
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  ASSERT_EQ(::chown(profile.c_str(), 4321, 4321), 0);
  RegistryHive user = RegistryHive::current_user("C:\\Users\\alice");
  RegistryKey key;
  ASSERT_EQ(reg_create_key(user, "Software\\morwent\\Varko", KEY_WRITE, &key), 0u);
  ASSERT_EQ(reg_set_value(key, "", REG_SZ, {'C', 0, 0, 0}), 0u);
  struct stat st;
  ASSERT_EQ(::stat((profile + "/NTUSER.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RegistryKey machine;
  EXPECT_EQ(reg_open_key(kMachine, "Software\\morwent\\Varko", KEY_READ, &machine), ERROR_FILE_NOT_FOUND);

  // Files of the hive that a user turned into links to other files are
  // never written through nor handed to the user.
  std::string victim = root.native("victim");
  std::ofstream(victim) << "root's";
  ::unlink((profile + "/NTUSER.lock").c_str());
  ASSERT_EQ(::link(victim.c_str(), (profile + "/NTUSER.lock").c_str()), 0);
  EXPECT_EQ(reg_set_value(key, "x", REG_SZ, {'x', 0, 0, 0}), ERROR_ACCESS_DENIED);
  ::unlink((profile + "/NTUSER.lock").c_str());
  ASSERT_EQ(::link(victim.c_str(), (profile + "/NTUSER.pending").c_str()), 0);
  EXPECT_EQ(reg_set_value(key, "x", REG_SZ, {'x', 0, 0, 0}), 0u);
  struct stat victim_st;
  ASSERT_EQ(::stat(victim.c_str(), &victim_st), 0);
  EXPECT_EQ(victim_st.st_uid, 0u);
  EXPECT_EQ(victim_st.st_size, 6);
  ::unlink((profile + "/NTUSER.json").c_str());
  ASSERT_EQ(::link(victim.c_str(), (profile + "/NTUSER.json").c_str()), 0);
  EXPECT_EQ(reg_open_key(user, "Software", KEY_READ, &key), ERROR_BADDB);

  // A hive that is a link is never followed.
  ::unlink((profile + "/NTUSER.json").c_str());
  ASSERT_EQ(::symlink(root.native("registry/HKLM.json").c_str(), (profile + "/NTUSER.json").c_str()), 0);
  EXPECT_NE(reg_open_key(user, "Software", KEY_READ, &key), 0u);
}

// A user can hold the lock of their own hive for ever: a writer of that
// hive gives up after the limit rather than hang, and writes once it is free.
TEST(RegistryTest, AHiveLockHeldByItsUserEndsTheWaitAtTheLimit) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  std::string profile = root.native("drives/C/Users/bob");
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  RegistryKey key;
  ASSERT_EQ(reg_create_key(RegistryHive::current_user("C:\\Users\\bob"), "Software\\x", KEY_WRITE, &key), 0u);
  const int held = ::open((profile + "/NTUSER.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  set_registry_lock_limit(std::chrono::milliseconds(50));
  EXPECT_EQ(reg_set_value(key, "v", REG_DWORD, {1, 0, 0, 0}), ERROR_TIMEOUT);
  ::close(held);
  EXPECT_EQ(reg_set_value(key, "v", REG_DWORD, {1, 0, 0, 0}), 0u);
  set_registry_lock_limit(std::chrono::seconds(10));
}

// A change killed between its pending file and the move leaves a whole copy
// of the hive beside it. Discarding it waits for the hive's lock, so that
// the pending file of a change in progress is never taken from its writer,
// and leaves the hive itself as it is.
TEST(RegistryTest, WhatAChangeCutShortLeftGoesOnceNoWriterHoldsTheHive) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(reg_discard_interrupted_change(kMachine), 0u);  // nothing there yet
  RegistryKey key;
  ASSERT_EQ(reg_create_key(kMachine, "Software\\x", KEY_WRITE, &key), 0u);
  const std::string hive = root.native("registry/HKLM.json"), pending = root.native("registry/HKLM.pending");
  std::ifstream before_file(hive);
  const std::string before((std::istreambuf_iterator<char>(before_file)), std::istreambuf_iterator<char>());
  std::ofstream(pending) << "{\"keys\":[]}";
  const int held = ::open(root.native("registry/HKLM.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  set_registry_lock_limit(std::chrono::milliseconds(50));
  EXPECT_EQ(reg_discard_interrupted_change(kMachine), ERROR_TIMEOUT);
  EXPECT_EQ(::access(pending.c_str(), F_OK), 0);
  ::close(held);
  set_registry_lock_limit(std::chrono::seconds(10));
  EXPECT_EQ(reg_discard_interrupted_change(kMachine), 0u);
  EXPECT_EQ(::access(pending.c_str(), F_OK), -1);
  std::ifstream after_file(hive);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_file)), std::istreambuf_iterator<char>()),
            before);
}

}  // namespace
