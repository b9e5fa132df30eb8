#pragma once
// Trust for TLS to an HTTPS proxy: built anew for every connection, so a
// change of the trusted roots or of SSL_CERT_FILE / SSL_CERT_DIR takes effect
// at the next connection.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

struct ssl_ctx_st;

namespace network {

// A TLS client configuration: TLS 1.2 and 1.3, the library's default cipher
// suites and groups, peer verification against the loaded roots, no client
// certificate. Immutable once made.
class ProxyTlsConfig {
 public:
  ~ProxyTlsConfig();
  ProxyTlsConfig(const ProxyTlsConfig &) = delete;
  ProxyTlsConfig &operator=(const ProxyTlsConfig &) = delete;

  ssl_ctx_st *native_handle() const { return context_; }

 private:
  explicit ProxyTlsConfig(ssl_ctx_st *context) : context_(context) {}
  friend struct ProxyTlsConfigMaker;
  ssl_ctx_st *context_;
};

// Where the roots come from. With `cert_file` set (to any value) or
// `cert_dirs` naming at least one directory (':' separates them, empty
// entries are ignored), only those PEM files are read; otherwise every file
// of `system_dir`, keeping certificates that are valid now and may
// authenticate servers.
struct RootSources {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dirs;
  std::string system_dir = "/etc/ssl/certs";
};

// The configuration for the process's environment (SSL_CERT_FILE,
// SSL_CERT_DIR) and the system store.
common::Result<std::shared_ptr<const ProxyTlsConfig>> proxy_tls_config();

// The same for explicit sources; the environment is not read.
common::Result<std::shared_ptr<const ProxyTlsConfig>> proxy_tls_config(const RootSources &sources);

}  // namespace network
