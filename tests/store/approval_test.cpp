// Approval of single changes and batches, cancel and clean-up, with the
// rows checked from outside.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "fixture.h"
#include "store/shared_store.h"

namespace store::testing {
namespace {

using test_support::sample_secrets;
using test_support::sample_target;
using test_support::sqlite3_cli;

class Approval : public StoreTest {
 protected:
  std::optional<LoadedRecord> load(const std::string &owner, const std::string &id) {
    auto loaded = store().load_record(owner, id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : std::nullopt;
  }
  std::string approve_error(const std::string &ticket, bool admin = true,
                            std::optional<protocol::Secrets> secrets = std::nullopt) {
    auto approved = store().approve(ticket, admin, std::move(secrets));
    return approved ? std::string("approved") : approved.error();
  }
  std::string configure(const std::string &id, bool replace_secret, bool private_key = false) {
    const auto ticket =
        stage_ok(kAlice, protocol::Change::Configure{sample_target(id, private_key), replace_secret});
    probe(ticket);
    return ticket;
  }
  std::string rows() {
    return sqlite3_cli(db, "SELECT owner,id,revision,sealed IS NULL FROM records ORDER BY id;");
  }
};

TEST_F(Approval, OnlyAnAdministratorApproves) {
  const auto ticket = stage_import(kAlice, session(1));
  probe(ticket);
  EXPECT_EQ(approve_error(ticket, false), "修改凭据需要管理员确认");
  EXPECT_EQ(approve_error(ticket), "approved");
  EXPECT_EQ(approve_error(ticket), "确认请求已失效，请重新操作");
  auto loaded = load(kAlice, session(1));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->profile.revision, 1u);
  EXPECT_EQ(loaded->profile.hostKey, kHostKey);
  EXPECT_TRUE(loaded->profile.cleanupPending);
  EXPECT_EQ(loaded->secrets, sample_secrets("pw"));
}

TEST_F(Approval, ChecksBeforeConsumingLeaveTheChangePending) {
  import_session(kAlice, session(1));
  const auto first = configure(session(1), false);
  const auto second = configure(session(1), false);
  const auto unprobed = stage_ok(kAlice, protocol::Change::Trust{session(1)});
  EXPECT_EQ(approve_error(unprobed), "必须先核对目标主机指纹");
  EXPECT_TRUE(store().find_pending(unprobed));
  EXPECT_EQ(approve_error(first), "approved");
  EXPECT_EQ(approve_error(second), "会话已变化，请重新确认");
  EXPECT_TRUE(store().find_pending(second));
  EXPECT_EQ(load(kAlice, session(1))->profile.revision, 2u);
}

TEST_F(Approval, SecretsKeptSentOrMissing) {
  import_session(kAlice, session(1), "kept");
  // Same authentication kind, no new secret asked: the stored password stays.
  EXPECT_EQ(approve_error(configure(session(1), false)), "approved");
  EXPECT_EQ(load(kAlice, session(1))->secrets, sample_secrets("kept"));
  // Switching to key login without a key uses the ticket up.
  const auto to_key = configure(session(1), false, true);
  EXPECT_EQ(approve_error(to_key), "请在安全窗口输入凭据");
  EXPECT_EQ(approve_error(to_key), "确认请求已失效，请重新操作");
  // A replacement asked for must be sent.
  EXPECT_EQ(approve_error(configure(session(1), true)), "请在安全窗口输入凭据");
  EXPECT_EQ(approve_error(configure(session(1), true), true, sample_secrets("sent")), "approved");
  EXPECT_EQ(load(kAlice, session(1))->secrets, sample_secrets("sent"));
  EXPECT_EQ(load(kAlice, session(1))->profile.revision, 3u);
}

TEST_F(Approval, PasswordLoginRules) {
  struct Case {
    protocol::Secrets secrets;
    const char *outcome;
  };
  int n = 0;
  for (auto &c :
       std::vector<Case>{{sample_secrets("", ""), "密码凭据无效"},
                         {sample_secrets("pw", "-----BEGIN OPENSSH PRIVATE KEY-----"), "密码凭据无效"},
                         {sample_secrets(std::string(16385, 'p')), "凭据超过大小限制"},
                         {sample_secrets("pw"), "approved"}}) {
    EXPECT_EQ(approve_error(configure(session(++n), true), true, std::move(c.secrets)), c.outcome) << n;
  }
}

// Key logins: the key must decode, with the password as its passphrase when
// one is given. Keys made by ssh-keygen at test time.
TEST_F(Approval, KeyLoginNeedsAKeyThatDecodes) {
  const auto make_key = [&](const std::string &name, const std::string &passphrase) {
    const std::string path = dir.file(name);
    const std::string command =
        "ssh-keygen -q -t ed25519 -a 2 -N '" + passphrase + "' -f " + path + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string plain = make_key("plain", "");
  const std::string locked = make_key("locked", "open sesame");
  struct Case {
    std::string password, key;
    const char *outcome;
  };
  int n = 0;
  for (const auto &c : std::vector<Case>{{"", plain, "approved"},
                                         {"unneeded", plain, "approved"},
                                         {"open sesame", locked, "approved"},
                                         {"", locked, "私钥无效或口令错误"},
                                         {"wrong", locked, "私钥无效或口令错误"},
                                         {"", "not a key", "私钥无效或口令错误"},
                                         {"pw", "", "私钥无效或口令错误"}}) {
    const auto ticket = configure(session(++n), true, true);
    EXPECT_EQ(approve_error(ticket, true, sample_secrets(c.password, c.key)), c.outcome) << n;
  }
  EXPECT_EQ(load(kAlice, session(3))->secrets, sample_secrets("open sesame", locked));
}

TEST_F(Approval, ImportedSecretsWinOverSentOnes) {
  const auto ticket = stage_import(kAlice, session(1), "imported");
  probe(ticket);
  EXPECT_EQ(approve_error(ticket, true, sample_secrets("sent")), "approved");
  EXPECT_EQ(load(kAlice, session(1))->secrets, sample_secrets("imported"));
}

TEST_F(Approval, TrustKeepsSecretsAndCleanupFlag) {
  import_session(kAlice, session(1), "kept");
  ASSERT_TRUE(store().complete_cleanup(kAlice, session(1), 1));
  const auto ticket = stage_ok(kAlice, protocol::Change::Trust{session(1)});
  probe(ticket, "ssh-ed25519 AAAAnewkey");
  EXPECT_EQ(approve_error(ticket), "approved");
  auto loaded = load(kAlice, session(1));
  EXPECT_EQ(loaded->profile.hostKey, "ssh-ed25519 AAAAnewkey");
  EXPECT_EQ(loaded->profile.revision, 2u);
  EXPECT_FALSE(loaded->profile.cleanupPending);
  EXPECT_EQ(loaded->secrets, sample_secrets("kept"));
}

TEST_F(Approval, TrustOfASessionDeletedMeanwhile) {
  import_session(kAlice, session(1));
  const auto trust = stage_ok(kAlice, protocol::Change::Trust{session(1)});
  probe(trust);
  // Removed behind the store's back at the same revision: only the load sees it.
  ASSERT_TRUE(write_tombstone_row(store().connection(), kAlice, session(1), 1));
  EXPECT_EQ(approve_error(trust), "会话不存在");
}

// Revisions only grow: a delete keeps a tombstone one higher, and the
// session can be configured again on top of it but never imported.
TEST_F(Approval, DeleteLeavesATombstoneAndRevisionsNeverGoBack) {
  import_session(kAlice, session(1));
  delete_session(kAlice, session(1));
  EXPECT_EQ(rows(), kAlice + "|" + session(1) + "|2|1\n");
  EXPECT_FALSE(load(kAlice, session(1)));
  EXPECT_TRUE(list_profiles(kAlice)->empty());
  EXPECT_EQ(approve_error(configure(session(1), true), true, sample_secrets("again")), "approved");
  EXPECT_EQ(rows(), kAlice + "|" + session(1) + "|3|0\n");
  EXPECT_TRUE(load(kAlice, session(1))->profile.cleanupPending) << "no earlier record was loaded";
  // Deleting a session never stored still writes its tombstone.
  delete_session(kAlice, session(2));
  EXPECT_EQ(*store().current_revision(kAlice, session(2)), 1u);
}

// A record that no longer opens locks its owner out of the listing, and
// every change that needs the old record still fails with its text; only
// its deletion goes through, which gives the owner a working list again
// and a session id that can be configured anew.
TEST_F(Approval, AnUnreadableRecordCanBeDeletedAndNothingElse) {
  struct Damage {
    const char *what;
    std::function<void(const std::string &id)> apply;
    const char *text;
  };
  const std::vector<Damage> damages = {
      {"not sealed data",
       [&](const std::string &id) {
         sqlite3_cli(db, "UPDATE records SET sealed=x'00' WHERE id='" + id + "';");
       },
       "服务凭据加解密失败"},
      {"one byte of the record", [&](const std::string &id) { test_support::damage_sealed_byte(db, id, 8); },
       "服务凭据记录损坏"},
      {"another session's blob",
       [&](const std::string &id) {
         sqlite3_cli(db, "UPDATE records SET sealed=(SELECT sealed FROM records WHERE id='" + session(99) +
                             "') WHERE id='" + id + "';");
       },
       "服务凭据绑定校验失败"},
  };
  import_session(kAlice, session(99));
  int n = 0;
  for (const auto &damage : damages) {
    SCOPED_TRACE(damage.what);
    const std::string id = session(++n);
    import_session(kAlice, id);
    damage.apply(id);
    EXPECT_EQ(list_profiles(kAlice).error(), damage.text);
    EXPECT_EQ(approve_error(configure(id, false)), damage.text);
    const auto deleting = stage_ok(kAlice, protocol::Change::Delete{id});
    EXPECT_EQ(approve_error(deleting, false), "修改凭据需要管理员确认");
    EXPECT_EQ(approve_error(deleting), "approved");
    EXPECT_EQ(sqlite3_cli(db, "SELECT revision, sealed IS NULL FROM records WHERE id='" + id + "';"),
              "2|1\n");
    auto listed = list_profiles(kAlice);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->back().target.id, session(99));
    EXPECT_EQ(approve_error(configure(id, true), true, sample_secrets("again")), "approved");
    EXPECT_EQ(load(kAlice, id)->profile.revision, 3u);
  }
}

// The revision a delete is checked against is the row's own, which still
// reads when the record does not.
TEST_F(Approval, AnUnreadableRecordIsDeletedOnlyAtTheRevisionItWasStagedAgainst) {
  import_session(kAlice, session(1));
  const auto deleting = stage_ok(kAlice, protocol::Change::Delete{session(1)});
  sqlite3_cli(db, "UPDATE records SET sealed=x'00', revision=5;");
  EXPECT_EQ(approve_error(deleting), "会话已变化，请重新确认");
  EXPECT_EQ(rows(), kAlice + "|" + session(1) + "|5|0\n");
}

TEST_F(Approval, CleanupKeepsTheRevision) {
  import_session(kAlice, session(1));
  EXPECT_EQ(store().complete_cleanup(kAlice, session(1), 0).error(), "会话版本已变化");
  EXPECT_EQ(store().complete_cleanup(kAlice, session(2), 1).error(), "会话不存在");
  ASSERT_TRUE(store().complete_cleanup(kAlice, session(1), 1));
  ASSERT_TRUE(store().complete_cleanup(kAlice, session(1), 1));
  auto loaded = load(kAlice, session(1));
  EXPECT_FALSE(loaded->profile.cleanupPending);
  EXPECT_EQ(loaded->profile.revision, 1u);
  EXPECT_EQ(loaded->secrets, sample_secrets("pw"));
}

TEST_F(Approval, CancelRemovesOnlyTheOwnersChanges) {
  const auto mine = stage_ok(kAlice, protocol::Change::Delete{session(1)});
  const auto theirs = stage_ok(kBob, protocol::Change::Delete{session(2)});
  store().cancel(kAlice, theirs);
  EXPECT_TRUE(store().find_pending(theirs));
  clock->advance(std::chrono::seconds(400));
  store().cancel(kAlice, mine);  // expired, still the owner's to remove
  EXPECT_FALSE(store().pending_changes().contains(mine));
  store().cancel(kAlice, "not a ticket");
}

class Batch : public Approval {
 protected:
  std::vector<std::string> three_imports() {
    std::vector<std::string> tickets;
    for (int i = 1; i <= 3; ++i) tickets.push_back(stage_import(kAlice, session(i)));
    return tickets;
  }
  std::string batch_of(const std::vector<std::string> &tickets) {
    auto batch = store().stage_batch(kAlice, tickets);
    EXPECT_TRUE(batch) << batch.error();
    return batch ? *batch : std::string();
  }
};

TEST_F(Batch, MembershipRules) {
  import_session(kAlice, session(9));
  const auto imports = three_imports();
  const auto del = stage_ok(kAlice, protocol::Change::Delete{session(9)});
  const auto configure_only = configure(session(9), true);
  const auto bobs = stage_ok(kBob, protocol::Change::Delete{session(8)});
  const auto same_session = stage_ok(kAlice, protocol::Change::Delete{session(1)});
  const std::string mixed = "批量请求必须属于同一用户，且只能包含不同会话的导入或删除";
  struct Case {
    std::vector<std::string> tickets;
    std::string error;
  };
  for (const auto &c : std::vector<Case>{
           {{}, "一次最多确认 500 个删除请求或 32 个迁移请求"},
           {std::vector<std::string>(501, del), "一次最多确认 500 个删除请求或 32 个迁移请求"},
           {{del, bobs}, mixed},
           {{del, configure_only}, mixed},
           {{imports[0], same_session}, mixed},
           {{del, del}, mixed},
           {{del, "00000000-0000-4000-8000-000000000000"}, "确认请求已失效，请重新操作"},
       }) {
    auto batch = store().stage_batch(kAlice, c.tickets);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), c.error);
  }
  EXPECT_TRUE(store().batches().empty());
  const auto batch = batch_of({imports[0], del});
  EXPECT_EQ(store().review_tickets(batch), (std::vector<std::string>{imports[0], del}));
  EXPECT_EQ(store().stage_batch(kAlice, {imports[1], del}).error(), "请求已加入批量审批");
}

TEST_F(Batch, AllMembersCommitTogether) {
  const auto tickets = three_imports();
  for (const auto &t : tickets) probe(t);
  const auto batch = batch_of(tickets);
  EXPECT_EQ(approve_error(batch, false), "修改凭据需要管理员确认");
  EXPECT_EQ(approve_error(batch), "approved");
  EXPECT_EQ(list_profiles(kAlice)->size(), 3u);
  EXPECT_TRUE(store().pending_changes().empty());
  EXPECT_TRUE(store().batches().empty());
}

TEST_F(Batch, OneFailingMemberWritesNothing) {
  import_session(kAlice, session(9));
  const auto before = rows();
  auto tickets = three_imports();
  tickets.insert(tickets.begin(), stage_ok(kAlice, protocol::Change::Delete{session(9)}));
  probe(tickets[1]);
  probe(tickets[3]);  // the third import was never probed
  const auto batch = batch_of(tickets);
  EXPECT_EQ(approve_error(batch), "必须先核对目标主机指纹");
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(store().pending_changes().empty());
  EXPECT_TRUE(store().batches().empty());
  EXPECT_EQ(approve_error(batch), "确认请求已失效，请重新操作");
}

TEST_F(Batch, SecretsAreRefusedAndTheBatchIsGone) {
  const auto tickets = three_imports();
  const auto batch = batch_of(tickets);
  EXPECT_EQ(approve_error(batch, true, sample_secrets("pw")), "批量审批不接受替换秘密");
  EXPECT_TRUE(store().batches().empty());
  EXPECT_EQ(store().pending_changes().size(), 3u);
}

TEST_F(Batch, CancelOfAnotherUsersBatchChangesNothing) {
  const auto tickets = three_imports();
  const auto batch = batch_of(tickets);
  store().cancel(kBob, batch);
  EXPECT_EQ(store().batches().size(), 1u);
  EXPECT_EQ(store().pending_changes().size(), 3u);
  store().cancel(kAlice, batch);
  EXPECT_TRUE(store().batches().empty());
  EXPECT_TRUE(store().pending_changes().empty());
}

TEST_F(Batch, PruningDropsABatchWithAnExpiredMember) {
  const auto tickets = three_imports();
  batch_of(tickets);
  clock->advance(std::chrono::seconds(300));
  stage_ok(kAlice, protocol::Change::Delete{session(7)});
  EXPECT_TRUE(store().batches().empty());
}

// A COMMIT that fails is rolled back: nothing is stored and the store and
// its lock stay usable.
TEST_F(Batch, FailedCommitIsUndoneAndTheStoreStaysSound) {
  const auto tickets = three_imports();
  for (const auto &t : tickets) probe(t);
  const auto batch = batch_of(tickets);
  sqlite3_commit_hook(
      store().connection().handle(), [](void *) { return 1; }, nullptr);
  EXPECT_EQ(approve_error(batch), "批量提交失败，已撤销变更");
  sqlite3_commit_hook(store().connection().handle(), nullptr, nullptr);
  EXPECT_FALSE(store().connection().in_transaction());
  EXPECT_FALSE(store().connection_unsound());
  EXPECT_EQ(rows(), "");
  import_session(kAlice, session(5));
  EXPECT_EQ(rows(), kAlice + "|" + session(5) + "|1|0\n");
  // Under the shared lock too, the failure leaves the lock usable.
  const auto again = three_imports();
  for (const auto &t : {again[1], again[2]}) probe(t);
  const auto second = store().stage_batch(kAlice, {again[1], again[2]});
  ASSERT_TRUE(second);
  SharedStore shared = into_shared(std::move(store()));
  {
    auto guard = shared.lock();
    ASSERT_TRUE(guard);
    sqlite3_commit_hook((*guard)->connection().handle(), [](void *) { return 1; }, nullptr);
    EXPECT_EQ((*guard)->approve(*second, true, std::nullopt).error(), "批量提交失败，已撤销变更");
  }
  EXPECT_FALSE(shared.is_broken());
  EXPECT_TRUE(shared.lock());
}

// When neither COMMIT nor ROLLBACK can end the transaction, the connection
// is never used again: the shared lock is marked broken.
TEST_F(Batch, TransactionThatCannotEndBreaksTheLock) {
  struct Case {
    const char *denied;  // transaction statements the connection refuses
    bool probe_all;
    const char *error;
    std::size_t still_pending;
  };
  for (const auto &c : {Case{"ROLLBACK", false, "服务凭据数据库操作失败", 2},
                        Case{"COMMIT ROLLBACK", true, "批量提交失败，已撤销变更", 0}}) {
    reopen();
    sqlite3_cli(db, "DELETE FROM records;");
    const auto tickets = three_imports();
    for (std::size_t i = 0; i < tickets.size(); ++i)
      if (c.probe_all || i == 0) probe(tickets[i]);
    const auto batch = batch_of(tickets);
    auto *handle = store().connection().handle();
    sqlite3_set_authorizer(
        handle,
        [](void *denied, int action, const char *operation, const char *, const char *, const char *) {
          const std::string_view list(static_cast<const char *>(denied));
          const bool refuse = action == SQLITE_TRANSACTION && operation != nullptr &&
                              std::string_view(operation) != "BEGIN" &&
                              list.find(operation) != std::string_view::npos;
          return refuse ? SQLITE_DENY : SQLITE_OK;
        },
        const_cast<char *>(c.denied));
    SharedStore shared = into_shared(std::move(store()));
    {
      auto guard = shared.lock();
      ASSERT_TRUE(guard);
      auto approved = (*guard)->approve(batch, true, std::nullopt);
      ASSERT_FALSE(approved);
      EXPECT_EQ(approved.error(), c.error);
      EXPECT_TRUE((*guard)->connection_unsound());
      // The failed member and those after it stay pending when nothing could be undone.
      EXPECT_EQ((*guard)->pending_changes().size(), c.still_pending);
    }
    auto again = shared.lock();
    ASSERT_FALSE(again) << c.denied;
    EXPECT_EQ(again.error(), "服务存储不可用");
  }
}

// Requests of several connection tasks reach the store one at a time.
TEST(SharedStoreLock, SerialisesConcurrentUsers) {
  test_support::ScratchDirectory dir;
  auto opened = CredentialStore::open(dir.file("c.db"), std::make_unique<test_support::MarkerProtector>());
  ASSERT_TRUE(opened);
  SharedStore shared = into_shared(std::move(*opened));
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([shared, t] {
      const std::string owner = "S-1-5-21-1-2-3-" + std::to_string(2001 + t);  // each within its share
      for (int i = 0; i < 100; ++i) {
        auto guard = shared.lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE((*guard)->stage(owner, protocol::Change::Delete{session(t * 100 + i)}, std::nullopt, ""));
      }
    });
  }
  for (auto &task : tasks) task.join();
  EXPECT_EQ((*shared.lock())->pending_changes().size(), 400u);
}

TEST(SharedStoreLock, AbandonedHolderBreaksTheLock) {
  test_support::ScratchDirectory dir;
  auto opened = CredentialStore::open(dir.file("c.db"), std::make_unique<test_support::MarkerProtector>());
  ASSERT_TRUE(opened);
  SharedStore shared = into_shared(std::move(*opened));
  {
    auto guard = shared.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(shared.is_broken());
  try {
    auto guard = shared.lock();
    throw std::runtime_error("fault while the store is held");
  } catch (const std::runtime_error &) {
  }
  EXPECT_TRUE(shared.is_broken());
  EXPECT_EQ(shared.lock().error(), "服务存储不可用");
}

}  // namespace
}  // namespace store::testing
