#include "network/proxy_tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/proxies.h"

namespace network {
namespace {

// A self-signed CA certificate in PEM, valid from `from_days` to `to_days`
// (relative to now), with an extended key usage when `usage` is given.
std::string make_root(long from_days, long to_days, const char *usage = nullptr) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("test root"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char *value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, "critical,CA:TRUE");
  if (usage) add(NID_ext_key_usage, usage);
  X509_sign(cert, key, EVP_sha256());
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

const char *kEmpty = "代理证书信任库为空";
const char *kRefused = "无法加载代理证书信任库";

TEST(ProxyTls, ConfigurationOffersTls12And13AndVerifiesPeers) {
  support::TempDir dir;
  dir.write("roots.pem", make_root(-1, 30));
  auto config = proxy_tls_config(RootSources{dir.file("roots.pem"), std::nullopt, "/nonexistent"});
  ASSERT_TRUE(config) << config.error();
  SSL_CTX *ctx = (*config)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
}

TEST(ProxyTls, WhereTheRootsComeFrom) {
  support::TempDir system, other;
  const std::string good = make_root(-1, 30);
  system.write("good.pem", good);
  other.write("good.pem", good);
  other.write("again.pem", good + good);  // duplicates collapse
  struct Case {
    const char *what;
    RootSources sources;
    const char *error;  // nullptr: a configuration is made
  };
  const std::vector<Case> cases = {
      {"system store when nothing is set", {std::nullopt, std::nullopt, system.path()}, nullptr},
      {"an empty directory list is as good as unset", {std::nullopt, "", system.path()}, nullptr},
      {"an unreadable file replaces the system store",
       {"/nonexistent.pem", std::nullopt, system.path()},
       kEmpty},
      {"a set but empty file variable replaces it too", {"", std::nullopt, system.path()}, kEmpty},
      {"directories with empty entries", {std::nullopt, "::" + other.path() + ":", "/nonexistent"}, nullptr},
      {"directories that hold nothing", {std::nullopt, ":/nonexistent:", system.path()}, kEmpty},
      {"no system store at all", {std::nullopt, std::nullopt, "/nonexistent"}, kEmpty},
  };
  for (const auto &c : cases) {
    auto config = proxy_tls_config(c.sources);
    if (c.error) {
      ASSERT_FALSE(config) << c.what;
      EXPECT_EQ(config.error(), c.error) << c.what;
    } else {
      EXPECT_TRUE(config) << c.what << ": " << config.error();
    }
  }
}

TEST(ProxyTls, OneUnusableCertificateRefusesTheWholeSet) {
  support::TempDir dir;
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  dir.write("mixed.pem", make_root(-1, 30) + garbage);
  auto config = proxy_tls_config(RootSources{dir.file("mixed.pem"), std::nullopt, "/nonexistent"});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), kRefused);

  // Blocks that are not certificates are not candidates at all.
  dir.write("key-only.pem", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
  auto keys = proxy_tls_config(RootSources{dir.file("key-only.pem"), std::nullopt, "/nonexistent"});
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), kEmpty);
}

TEST(ProxyTls, SystemStoreOffersOnlyCurrentServerAuthenticationRoots) {
  struct Case {
    const char *what;
    std::string pem;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"valid, no usage restriction", make_root(-1, 30), true},
      {"server authentication", make_root(-1, 30, "serverAuth,clientAuth"), true},
      {"any usage", make_root(-1, 30, "anyExtendedKeyUsage"), true},
      {"expired", make_root(-30, -1), false},
      {"not yet valid", make_root(1, 30), false},
      {"client authentication only", make_root(-1, 30, "clientAuth,emailProtection"), false},
  };
  for (const auto &c : cases) {
    support::TempDir system;
    system.write("root.pem", c.pem);
    auto config = proxy_tls_config(RootSources{std::nullopt, std::nullopt, system.path()});
    EXPECT_EQ(static_cast<bool>(config), c.trusted) << c.what;
    if (!c.trusted && !config) {
      EXPECT_EQ(config.error(), kEmpty) << c.what;
    }

    // The files named by the environment are taken as they are.
    auto named = proxy_tls_config(RootSources{system.file("root.pem"), std::nullopt, "/nonexistent"});
    EXPECT_TRUE(named) << c.what;
  }
}

}  // namespace
}  // namespace network
