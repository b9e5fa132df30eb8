// The pipe session's host key: Ed25519, private, and new for every start.

#include "service/pipe_server_config.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <string>

namespace {

// The text is copied because libssh allocates the buffer and it must be released here. A failed
// export gives an empty string, so two failures would compare equal and trip the EXPECT_NE below
// as well.
std::string public_key_text(ssh_key key) {
  char *b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
  std::string text = b64 ? b64 : "";
  ssh_string_free_char(b64);
  return text;
}

TEST(PipeServerConfig, EachStartMakesItsOwnPrivateEd25519Key) {
  auto first = service::new_pipe_server_config();
  auto second = service::new_pipe_server_config();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ssh_key a = (*first)->host_key.get();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ssh_key_type(a), SSH_KEYTYPE_ED25519);
  EXPECT_TRUE(ssh_key_is_private(a));
  EXPECT_NE(public_key_text(a), public_key_text((*second)->host_key.get()));
}

}  // namespace
