#include "network/proxy_tls.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace network {
namespace {

constexpr const char *kStoreRefused = "无法加载代理证书信任库";
constexpr const char *kStoreEmpty = "代理证书信任库为空";
constexpr const char *kNoTls = "无法配置代理 TLS";

struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Der = std::vector<unsigned char>;

// A loaded certificate: its DER bytes and the parsed certificate, which is
// null when the PEM block held bytes that are not a certificate (the store
// must then refuse the set).
struct Candidate {
  Der der;
  std::shared_ptr<X509> cert;
};

// Reads every CERTIFICATE block of one PEM file. A file that cannot be read
// or whose PEM is broken contributes what was read before the fault, as a
// loader that reports per-file errors beside its results would.
void read_pem_file(const std::string &path, std::vector<Candidate> &out) {
  BIO *bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return;
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") out.push_back({Der(data, data + length), nullptr});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
}

void read_pem_directory(const std::string &dir, std::vector<Candidate> &out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto &name : names) read_pem_file(dir + "/" + name, out);
}

std::vector<std::string> split_dirs(const std::string &list) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

// The system store offers only roots valid now whose extended key usage is
// absent, "any" or includes server authentication.
bool usable_system_root(const Candidate &c) {
  X509 *cert = c.cert.get();
  if (cert == nullptr) return false;
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return false;
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return false;
  const uint32_t usage = X509_get_extended_key_usage(cert);
  return (usage & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
}

// Parsing is the costly part, so it runs once per distinct certificate.
void parse(Candidate &c) {
  const unsigned char *p = c.der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
  if (cert && p == c.der.data() + c.der.size()) c.cert = std::shared_ptr<X509>(cert.release(), X509_free);
}

void sort_unique_parse(std::vector<Candidate> &found) {
  std::sort(found.begin(), found.end(), [](const Candidate &a, const Candidate &b) { return a.der < b.der; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Candidate &a, const Candidate &b) { return a.der == b.der; }),
              found.end());
  std::for_each(found.begin(), found.end(), parse);
}

std::vector<Candidate> load_candidates(const RootSources &sources) {
  std::vector<Candidate> found;
  const auto dirs = sources.cert_dirs ? split_dirs(*sources.cert_dirs) : std::vector<std::string>{};
  if (sources.cert_file || !dirs.empty()) {
    if (sources.cert_file) read_pem_file(*sources.cert_file, found);
    for (const auto &dir : dirs) read_pem_directory(dir, found);
    sort_unique_parse(found);
  } else {
    read_pem_directory(sources.system_dir, found);
    sort_unique_parse(found);
    std::erase_if(found, [](const Candidate &c) { return !usable_system_root(c); });
  }
  return found;
}

}  // namespace

struct ProxyTlsConfigMaker {
  static std::shared_ptr<const ProxyTlsConfig> make(SSL_CTX *context) {
    return std::shared_ptr<const ProxyTlsConfig>(new ProxyTlsConfig(context));
  }
};

ProxyTlsConfig::~ProxyTlsConfig() { SSL_CTX_free(context_); }

common::Result<std::shared_ptr<const ProxyTlsConfig>> proxy_tls_config(const RootSources &sources) {
  const auto candidates = load_candidates(sources);
  X509_STORE *store = X509_STORE_new();
  if (store == nullptr) return common::fail(kStoreRefused);
  for (const auto &c : candidates) {
    if (!c.cert || X509_STORE_add_cert(store, c.cert.get()) != 1) {
      X509_STORE_free(store);
      ERR_clear_error();
      return common::fail(kStoreRefused);
    }
  }
  if (candidates.empty()) {
    X509_STORE_free(store);
    return common::fail(kStoreEmpty);
  }

  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    X509_STORE_free(store);
    return common::fail(kNoTls);
  }
  SSL_CTX_set_cert_store(context, store);  // the context owns the store now
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    SSL_CTX_free(context);
    return common::fail(kNoTls);
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Names are matched against the subject alternative names only, and no
  // partial-label wildcards, as web PKI validation does.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(context),
                                  X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return ProxyTlsConfigMaker::make(context);
}

common::Result<std::shared_ptr<const ProxyTlsConfig>> proxy_tls_config() {
  RootSources sources;
  if (const char *file = std::getenv("SSL_CERT_FILE")) sources.cert_file = file;
  if (const char *dirs = std::getenv("SSL_CERT_DIR")) sources.cert_dirs = dirs;
  return proxy_tls_config(sources);
}

}  // namespace network
