// What decoding an encrypted private key costs at each of the service's key
// derivation bounds, beside the same kind of key as its tool writes it by
// default. Every decode runs in a child process of its own, with the
// service's limits; its CPU time (user and system) and peak resident memory
// are what the child used. The pairs run interleaved, five times; the
// medians are printed with the ratio bound / default. The keys are made
// with the real tools (ssh-keygen, puttygen, openssl) first.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "keys/private_key.h"
#include "support/key_lab.h"

namespace {

struct Cost {
  double cpu_seconds = 0;
  double peak_mib = 0;
  bool decoded = false;
};

Cost decode_in_child(const std::string &text) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto key = keys::decode_private_key(text, test_support::kPassphrase);
    ::_exit(key ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return {};
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Cost median(std::vector<Cost> costs) {
  std::sort(costs.begin(), costs.end(),
            [](const Cost &a, const Cost &b) { return a.cpu_seconds < b.cpu_seconds; });
  Cost middle = costs[costs.size() / 2];
  for (const Cost &c : costs) middle.decoded = middle.decoded && c.decoded;
  return middle;
}

struct Pair {
  std::string label;
  std::string baseline;  // recipe of the tool's default key, written to the file b
  std::string bound;     // recipe of the key at the bound, written to the file k
};

std::string n(std::uint64_t value) { return std::to_string(value); }

}  // namespace

int main() {
  const keys::DecodeLimits limits;
  const std::string rsa_pkcs8 = "openssl pkcs8 -topk8 -in rsa.pem -passout env:P ";
  const std::vector<Pair> pairs = {
      {"OpenSSH, bcrypt " + n(limits.max_bcrypt_rounds) + " rounds (ssh-keygen: 16)",
       "cp ed25519 b && ssh-keygen -q -p -N \"$P\" -f b",
       "cp ed25519 k && ssh-keygen -q -p -a " + n(limits.max_bcrypt_rounds) + " -N \"$P\" -f k"},
      {"PuTTY 3, Argon2id " + n(limits.max_argon2_memory_kib / 1024) + " MiB x " +
           n(limits.max_argon2_work / limits.max_argon2_memory_kib) + " passes (puttygen: 8 MiB)",
       "puttygen ed25519 --new-passphrase pf -o b",
       "puttygen ed25519 --ppk-param memory=" + n(limits.max_argon2_memory_kib) + ",passes=" +
           n(limits.max_argon2_work / limits.max_argon2_memory_kib) + " --new-passphrase pf -o k"},
      {"PuTTY 3, Argon2id 8 MiB x " + n(limits.max_argon2_work / 8192) + " passes (puttygen: 8 MiB)",
       "puttygen ed25519 --new-passphrase pf -o b",
       "puttygen ed25519 --ppk-param memory=8192,passes=" + n(limits.max_argon2_work / 8192) +
           " --new-passphrase pf -o k"},
      {"PKCS#8, PBKDF2 HMAC-SHA-256 " + n(limits.max_pbkdf2_iterations) + " (openssl: 2048)",
       rsa_pkcs8 + "-v2 aes-256-cbc -out b",
       rsa_pkcs8 + "-v2 aes-256-cbc -iter " + n(limits.max_pbkdf2_iterations) + " -out k"},
      {"PKCS#8, PBKDF2 HMAC-SHA-512/224 " + n(limits.max_pbkdf2_iterations) + " (openssl: 2048)",
       rsa_pkcs8 + "-v2 aes-256-cbc -v2prf hmacWithSHA512-224 -out b",
       rsa_pkcs8 + "-v2 aes-256-cbc -v2prf hmacWithSHA512-224 -iter " + n(limits.max_pbkdf2_iterations) +
           " -out k"},
      {"PKCS#8, PKCS#12 SHA-1 3DES " + n(limits.max_pbkdf2_iterations) + " (openssl: 2048)",
       rsa_pkcs8 + "-v1 PBE-SHA1-3DES -out b",
       rsa_pkcs8 + "-v1 PBE-SHA1-3DES -iter " + n(limits.max_pbkdf2_iterations) + " -out k"},
      {"PKCS#8, scrypt N*r*p 2^22 (openssl: 2^17)", rsa_pkcs8 + "-scrypt -out b",
       rsa_pkcs8 + "-scrypt -scrypt_N 16384 -scrypt_r 8 -scrypt_p " +
           n(limits.max_scrypt_work / (16384 * 8)) + " -out k"},
      {"PKCS#8, scrypt 30 MiB (openssl: 16 MiB)", rsa_pkcs8 + "-scrypt -out b",
       rsa_pkcs8 + "-scrypt -scrypt_N 16384 -scrypt_r 15 -scrypt_p 1 -out k"},
  };

  test_support::KeyLab lab;
  lab.base("ed25519");
  lab.base("rsa");
  std::printf("%-62s %20s %20s %7s\n", "key at the bound (the tool's default)", "default: cpu  peak",
              "bound: cpu  peak", "ratio");
  bool all_decoded = true;
  for (const Pair &pair : pairs) {
    lab.run(pair.baseline);
    lab.run(pair.bound);
    const std::string baseline = lab.read("b"), bound = lab.read("k");
    std::vector<Cost> baseline_costs, bound_costs;
    for (int round = 0; round < 5; ++round) {
      baseline_costs.push_back(decode_in_child(baseline));
      bound_costs.push_back(decode_in_child(bound));
    }
    const Cost a = median(baseline_costs), b = median(bound_costs);
    all_decoded = all_decoded && a.decoded && b.decoded;
    std::printf("%-62s %7.3f s %5.0f MiB %7.3f s %5.0f MiB %7.1f%s\n", pair.label.c_str(), a.cpu_seconds,
                a.peak_mib, b.cpu_seconds, b.peak_mib,
                a.cpu_seconds > 0 ? b.cpu_seconds / a.cpu_seconds : 0.0,
                a.decoded && b.decoded ? "" : "  (not decoded)");
    std::fflush(stdout);
  }
  return all_decoded ? 0 : 1;
}
