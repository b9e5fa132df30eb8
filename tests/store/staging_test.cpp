// Staging: limits, expiry on the driven clock, target and secret rules, and
// the look-ups a review makes.

#include <gtest/gtest.h>

#include "fixture.h"
#include "store/limits.h"

namespace store::testing {
namespace {

using namespace std::chrono_literals;
using test_support::sample_secrets;
using test_support::sample_target;

// Both helpers return the raw Result instead of asserting success, so a test can look at the text
// of a refusal as well as at the ticket.
class Staging : public StoreTest {
 protected:
  // Needs no stored record behind the id, which lets the limit tests fill the queue with ids that
  // were never imported.
  common::Result<std::string> stage_delete(const std::string &owner, const std::string &id) {
    return store().stage(owner, protocol::Change::Delete{id}, std::nullopt, "");
  }
  // Stages for kAlice whatever the test, so calls to it add up against her share alone.
  common::Result<std::string> try_import(const std::string &id, protocol::Secrets secrets) {
    return store().stage(kAlice, protocol::Change::Configure{sample_target(id), true}, std::move(secrets),
                         "");
  }
};

TEST_F(Staging, TicketsAreFreshVersion4AndTheChangeIsKept) {
  const auto ticket =
      stage_ok(kAlice, protocol::Change::Delete{session(1)}, std::nullopt, "socks5://127.0.0.1:1080");
  ASSERT_EQ(ticket.size(), 36u);
  // The text is 8 digits, a dash, 4 digits and a dash, so index 8+1+4+1 = 14 is the first digit of
  // the third group, where a UUID carries its version.
  EXPECT_EQ(ticket[14], '4');
  const PendingChange *pending = *store().find_pending(ticket);
  EXPECT_EQ(pending->owner, kAlice);
  EXPECT_EQ(pending->proxy, "socks5://127.0.0.1:1080");
  // Nothing is stored for this session, hence 0. StoredHistoryDecidesImportAndTrust shows the
  // value for a session with a past.
  EXPECT_EQ(pending->staged_revision, 0u);
  EXPECT_FALSE(pending->probed_host_key);
  EXPECT_FALSE(pending->is_import());
}

// Five accounts, each within its own share, together reach the total.
TEST_F(Staging, PendingLimitCountsOnlyUnexpiredChanges) {
  for (int owner = 0; owner < 5; ++owner) {
    const std::string sid = "S-1-5-21-1-2-3-" + std::to_string(3001 + owner);
    // Four accounts with 100 and one with 99 make 499, leaving one place in the total. The ids run
    // from 0 to 498, clear of the 1000 and 1001 used below.
    const int count = owner == 4 ? 99 : 100;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(stage_delete(sid, session(owner * 100 + i)));
  }
  const auto last = stage_delete(kBob, session(1000));  // the 500th, of another user
  ASSERT_TRUE(last);
  // kAlice has staged nothing before this call, so it is the total that refuses her and not her
  // own share.
  auto refused = stage_delete(kAlice, session(1001));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "待确认操作过多，请稍后重试");
  // The clock has stood still until now, so this one step brings all 500 changes to the end of
  // their lifetime together.
  clock->advance(300s);
  EXPECT_TRUE(stage_delete(kAlice, session(1001)));
  // Staging removed the 500 expired changes and then added its own, which is the one left.
  EXPECT_EQ(store().pending_changes().size(), 1u);
}

// One account that stages deletes of random ids as fast as it can fills
// only its own share: every other account can still stage.
TEST_F(Staging, OneAccountCannotFillThePendingLimitForEveryone) {
  std::size_t staged = 0;
  // The loop ends at the first refusal, and a refused call is not counted, so staged is the number
  // accepted. The bound of 500 ends it even if no share were enforced.
  for (int i = 0; i < 500 && stage_delete(kAlice, session(i)); ++i) ++staged;
  EXPECT_EQ(staged, MAX_PENDING_PER_OWNER);
  EXPECT_LT(MAX_PENDING_PER_OWNER, MAX_PENDING_CHANGES);
  auto refused = stage_delete(kAlice, session(900));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "待确认操作过多，请稍后重试");
  EXPECT_TRUE(stage_delete(kBob, session(901)));
  // Alice holds deletes only and no import, so this refusal shows that imports and deletes draw on
  // the same share.
  EXPECT_TRUE(try_import(session(902), sample_secrets("pw")).error() == "待确认操作过多，请稍后重试");
  // Cancelled or expired changes give the share back.
  for (const auto &[ticket, pending] : store().pending_changes()) {
    if (pending.owner != kAlice) continue;
    store().cancel(kAlice, std::string(ticket));
    // Leave at once after the cancel: it may have removed the entry the loop stands on, so
    // stepping on from there would not be valid.
    break;
  }
  // One cancel frees exactly one place and this delete takes it, so the share is full again until
  // the clock moves.
  EXPECT_TRUE(stage_delete(kAlice, session(903)));
  clock->advance(300s);
  EXPECT_TRUE(stage_delete(kAlice, session(904)));
}

// The total of imports is reached by accounts each within its own share; one
// account alone fills only its share and leaves the rest to the others.
TEST_F(Staging, ImportLimitsLeaveOtherChangesAlone) {
  const std::string carol = "S-1-5-21-1-2-3-3003";
  // Ids 0 to 15 fill the share of 16 imports for one account, so the next import is refused
  // although the total still has room.
  for (int i = 0; i < 16; ++i) stage_import(kAlice, session(i));
  auto own_share = try_import(session(16), sample_secrets("pw"));
  ASSERT_FALSE(own_share);
  EXPECT_EQ(own_share.error(), "待确认操作过多，请稍后重试");
  // Fifteen imports, one fewer than Bob's share allows. With Alice's 16 that makes 31 of the total
  // of 32.
  for (int i = 16; i < 31; ++i) stage_import(kBob, session(i));
  stage_import(carol, session(31));  // the 32nd
  // Carol holds a single import, far below her share, so only the total of 32 can refuse this one.
  auto refused = store().stage(carol, protocol::Change::Configure{sample_target(session(32)), true},
                               sample_secrets("pw"), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "待确认操作过多，请稍后重试");
  // Alice has used up her imports and the total is reached too, yet deletes go through: the import
  // limits are counted apart from the limit on pending changes.
  EXPECT_TRUE(stage_delete(kAlice, session(33)));
  EXPECT_TRUE(stage_delete(carol, session(34)));
}

TEST_F(Staging, LifetimeIsThreeHundredSeconds) {
  const auto ticket = stage_ok(kAlice, protocol::Change::Delete{session(1)});
  clock->advance(299s);
  EXPECT_TRUE(store().find_pending(ticket));
  // Recording a fingerprint does not renew the lifetime: one second later the ticket has expired
  // all the same.
  EXPECT_TRUE(store().record_probed_fingerprint(ticket, kHostKey));
  // Now at exactly 300 seconds, which already counts as expired; 299 was the last whole second at
  // which the ticket worked.
  clock->advance(1s);
  for (const auto &error :
       {store().find_pending(ticket).error(), store().record_probed_fingerprint(ticket, kHostKey).error(),
        store().pending_target(ticket).error()})
    EXPECT_EQ(error, "确认请求已失效，请重新操作");
  // Found no more, but held until the next staging prunes it.
  EXPECT_EQ(store().pending_changes().size(), 1u);
  EXPECT_TRUE(stage_delete(kAlice, session(2)));
  // Still one, but another one: the expired change was pruned and the new delete took its place.
  EXPECT_EQ(store().pending_changes().size(), 1u);
}

TEST_F(Staging, SessionIdForms) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const std::string base = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Braces, upper case, missing dashes and the urn:uuid: prefix are all accepted, while a leading
  // space is not, so the id is not trimmed before it is checked.
  for (const auto &c :
       {Case{base, true}, Case{"{" + base + "}", true}, Case{"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        Case{"0f8fad5bd9cb469fa16570867728950e", true}, Case{"urn:uuid:" + base, true}, Case{"1234", false},
        Case{"", false}, Case{" " + base, false}}) {
    auto ticket = stage_delete(kAlice, c.id);
    EXPECT_EQ(ticket.has_value(), c.accepted) << c.id;
    if (ticket) {
      // An accepted form is not normalised: the id given in braces is still in braces when it is
      // read back.
      EXPECT_EQ((*store().find_pending(*ticket))->session_id(), c.id) << "stored verbatim";
    } else {
      EXPECT_EQ(ticket.error(), "会话 ID 无效");
    }
  }
}

TEST(ValidateTarget, Rules) {
  const std::string id = session(1);
  struct Case {
    const char *name;
    protocol::Target target;
    const char *error;  // nullptr: valid
  };
  // Starts from a valid target and alters one field, so a refused row can only be refused for that
  // field.
  const auto with = [&](auto change) {
    protocol::Target t = sample_target(id);
    change(t);
    return t;
  };
  // Blanks are judged differently by field. A host may hold none at all, not even U+00A0 or
  // U+3000; a user name may have spaces inside or around it as long as something else remains.
  // Control characters are refused in both. The explicit length 3 in "user NUL" is needed, as the
  // string would otherwise end at the NUL.
  const Case cases[] = {
      {"valid", sample_target(id), nullptr},
      {"id", with([](auto &t) { t.id = "1234"; }), "会话 ID 无效"},
      {"port 0", with([](auto &t) { t.port = 0; }), "认证目标无效"},
      {"host 253", with([](auto &t) { t.host = std::string(253, 'h'); }), nullptr},
      {"host 254", with([](auto &t) { t.host = std::string(254, 'h'); }), "认证目标无效"},
      {"host empty", with([](auto &t) { t.host = ""; }), "认证目标无效"},
      {"host space", with([](auto &t) { t.host = "a b"; }), "认证目标无效"},
      {"host tab", with([](auto &t) { t.host = "a\tb"; }), "认证目标无效"},
      {"host nbsp", with([](auto &t) { t.host = "a\u00a0b"; }), "认证目标无效"},
      {"host ideographic space", with([](auto &t) { t.host = "a\u3000b"; }), "认证目标无效"},
      {"host DEL", with([](auto &t) { t.host = "a\x7f"; }), "认证目标无效"},
      {"host C1", with([](auto &t) { t.host = "a\u0085"; }), "认证目标无效"},
      {"host U+2028", with([](auto &t) { t.host = "a\u2028"; }), "认证目标无效"},
      {"host chinese", with([](auto &t) { t.host = "服务器.例子"; }), nullptr},
      {"user 128", with([](auto &t) { t.username = std::string(128, 'u'); }), nullptr},
      {"user 129", with([](auto &t) { t.username = std::string(129, 'u'); }), "认证目标无效"},
      {"user blanks", with([](auto &t) { t.username = "   "; }), "认证目标无效"},
      {"user ideographic blanks", with([](auto &t) { t.username = "\u3000\u2003"; }), "认证目标无效"},
      {"user empty", with([](auto &t) { t.username = ""; }), "认证目标无效"},
      {"user inner space", with([](auto &t) { t.username = "a b"; }), nullptr},
      {"user padded", with([](auto &t) { t.username = " a "; }), nullptr},
      {"user NEL", with([](auto &t) { t.username = "a\u0085b"; }), "认证目标无效"},
      {"user tab", with([](auto &t) { t.username = "a\tb"; }), "认证目标无效"},
      {"user NUL", with([](auto &t) { t.username = std::string("a\0b", 3); }), "认证目标无效"},
  };
  for (const auto &c : cases) {
    auto result = validate_target(c.target);
    if (c.error == nullptr) {
      // The streamed error() is evaluated only when the check fails, which is when there is an
      // error to read.
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST_F(Staging, ProxyAddressIsCheckedFirstAndKeptVerbatim) {
  struct Case {
    std::string proxy;
    const char *error;  // nullptr: staged
  };
  // Each of the first three rows breaks a different rule and has its own message. The last two
  // show that surrounding blanks, and a text of nothing but blanks, are accepted, whereas a
  // trailing newline is refused as a control character.
  for (const auto &c : {Case{"ftp://127.0.0.1:21", "代理地址必须使用 HTTP、HTTPS 或 SOCKS5"},
                        Case{"http://127.0.0.1:0", "代理主机、端口或地址格式无效"},
                        Case{"http://127.0.0.1:8080\n", "代理地址无效：最多 512 字节，不能包含控制字符"},
                        Case{"  http://user:pw@127.0.0.1:3128/  ", nullptr}, Case{"   ", nullptr}}) {
    // A bad session id as well: the proxy check comes before every other.
    auto ticket =
        store().stage(kAlice, protocol::Change::Delete{c.error ? "1234" : session(1)}, std::nullopt, c.proxy);
    if (c.error != nullptr) {
      ASSERT_FALSE(ticket) << c.proxy;
      EXPECT_EQ(ticket.error(), c.error);
    } else {
      ASSERT_TRUE(ticket) << c.proxy << ": " << ticket.error();
      EXPECT_EQ((*store().find_pending(*ticket))->proxy, c.proxy);
    }
  }
}

TEST(HasControlChars, BoundariesOfBothRanges) {
  struct Case {
    const char *text;
    bool control;
  };
  // The ranges end at 0x1f and U+009f, with their neighbours 0x20 and U+00A0 allowed. They apply
  // to code points and not to bytes: in UTF-8 the second character of "中文" is E6 96 87, whose last
  // two bytes lie between 0x80 and 0x9f, and the text must still pass.
  for (const auto &c : {Case{"plain", false}, Case{"\x1f", true}, Case{" ", false}, Case{"~", false},
                        Case{"\x7f", true}, Case{"\u0080", true}, Case{"\u009f", true}, Case{"\u00a0", false},
                        Case{"\u3000", false}, Case{"中文", false}})
    EXPECT_EQ(has_control_chars(c.text), c.control) << c.text;
  // The view needs its length spelled out; made from a plain literal it would stop before the NUL
  // and hold just "a".
  EXPECT_TRUE(has_control_chars(std::string_view("a\0b", 3)));
}

TEST_F(Staging, ConfigureTargetIsValidated) {
  auto target = sample_target(session(1));
  target.port = 0;
  // Staged without secrets, which shows that the target is checked for every configure and not
  // only for an import.
  auto refused = store().stage(kAlice, protocol::Change::Configure{target, false}, std::nullopt, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "认证目标无效");
  // A refused change leaves no entry behind, so it takes nothing from the limits.
  EXPECT_TRUE(store().pending_changes().empty());
}

TEST_F(Staging, ImportSecretSizes) {
  struct Case {
    std::size_t password, key;
    bool accepted;
  };
  int n = 0;
  // Password and key have separate limits, 16384 and 1048576 bytes, each tried at the limit and
  // one above it. A key of 1048576 passes where a password of 16385 does not, so there is no
  // common limit.
  for (const auto &c :
       {Case{16384, 0, true}, Case{16385, 0, false}, Case{0, 1048576, true}, Case{0, 1048577, false}}) {
    auto ticket =
        try_import(session(++n), sample_secrets(std::string(c.password, 'p'), std::string(c.key, 'k')));
    EXPECT_EQ(ticket.has_value(), c.accepted) << c.password << "/" << c.key;
    if (!ticket) {
      EXPECT_EQ(ticket.error(), "凭据超过大小限制");
    }
  }
}

TEST_F(Staging, StoredHistoryDecidesImportAndTrust) {
  import_session(kAlice, session(1));
  // The deletion leaves a trace in the store: it is what blocks the import below and what gives
  // the revision 2 at the end.
  delete_session(kAlice, session(1));
  auto reimport = try_import(session(1), sample_secrets("pw"));
  ASSERT_FALSE(reimport);
  EXPECT_EQ(reimport.error(), "已迁移会话禁止重新导入旧副本");
  // A session deleted earlier and one never stored get the same answer, since neither has a record
  // whose host key could be trusted.
  for (const auto &id : {session(1), session(2)}) {
    auto trust = store().stage(kAlice, protocol::Change::Trust{id}, std::nullopt, "");
    ASSERT_FALSE(trust) << id;
    EXPECT_EQ(trust.error(), "会话尚未托管，请先迁移");
  }
  // The same session id of another user is a session of its own.
  EXPECT_TRUE(store().stage(kBob, protocol::Change::Configure{sample_target(session(1)), true},
                            sample_secrets("pw"), ""));
  // A delete needs nothing stored.
  EXPECT_TRUE(stage_delete(kAlice, session(9)));
  // The import and the deletion each count as a revision, so a change staged now starts from 2,
  // not from 0 as for an unknown session.
  EXPECT_EQ((*store().find_pending(*stage_delete(kAlice, session(1))))->staged_revision, 2u);
}

TEST_F(Staging, ReviewLookUps) {
  import_session(kAlice, session(1));
  const auto trust = stage_ok(kAlice, protocol::Change::Trust{session(1)});
  auto other = sample_target(session(2));
  other.host = "other.example.test";
  const auto configure = stage_ok(kAlice, protocol::Change::Configure{other, true});
  const auto del = stage_ok(kAlice, protocol::Change::Delete{session(3)});

  // A trust change carries only the session id, so its target has to come from the stored record.
  EXPECT_EQ(store().pending_target(trust)->host, "ssh.example.test");
  // Here the target comes from the change itself; the different host would show up a mix-up with
  // the stored session.
  EXPECT_EQ(*store().pending_target(configure), other);
  // Neither source exists for this delete: the change names no target and session 3 was never
  // stored. Staging it was allowed regardless.
  EXPECT_EQ(store().pending_target(del).error(), "会话不存在");
  // An unknown ticket comes back as the only element, so the caller gets neither an error nor an
  // empty list.
  EXPECT_EQ(store().review_tickets("no such ticket"), std::vector<std::string>{"no such ticket"});

  probe(trust, "ssh-rsa first");
  probe(trust, "ssh-rsa second");
  // A later probe replaces the fingerprint of an earlier one.
  EXPECT_EQ((*store().find_pending(trust))->probed_host_key, "ssh-rsa second");
}

}  // namespace
}  // namespace store::testing
