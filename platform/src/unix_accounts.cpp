/*
 * Looks up users and groups in the system's account database through the reentrant getpw and getgr
 * calls. The lookups share two retry loops, lookup_passwd and lookup_group, which take the actual
 * call as a lambda and grow its buffer until the entry fits. A missing entry and a failed lookup
 * both come back as false. group_list collects the gids of a user, and has_administrator_group
 * judges such a list.
 */
#include "unix_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::detail {
namespace {

// The largest buffer tried, 4 MiB. Starting from 1024 bytes that is twelve doublings, after which
// ERANGE counts as a failure.
constexpr std::size_t kBufferLimit = 1u << 22;

template <class Lookup>
bool lookup_passwd(Lookup lookup, PasswdEntry *out) {
  std::string buffer(1024, '\0');
  while (true) {
    struct passwd pw;
    struct passwd *result = nullptr;
    int rc = lookup(&pw, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kBufferLimit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown account is rc 0 with a null result. On success pw_name points into `buffer`, so
    // the name has to be copied to `out` before this returns.
    if (rc != 0 || result == nullptr) return false;
    *out = {pw.pw_name, pw.pw_uid, pw.pw_gid};
    return true;
  }
}

template <class Lookup>
bool lookup_group(Lookup lookup, std::uint32_t *gid) {
  std::string buffer(4096, '\0');
  while (true) {
    struct group gr;
    struct group *result = nullptr;
    int rc = lookup(&gr, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kBufferLimit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return false;
    *gid = gr.gr_gid;
    return true;
  }
}

}  // namespace

bool passwd_by_uid(std::uint32_t uid, PasswdEntry *out) {
  return lookup_passwd([uid](struct passwd *pw, char *buf, std::size_t len,
                             struct passwd **res) { return ::getpwuid_r(uid, pw, buf, len, res); },
                       out);
}

bool passwd_by_name(const std::string &name, PasswdEntry *out) {
  return lookup_passwd([&name](struct passwd *pw, char *buf, std::size_t len,
                               struct passwd **res) { return ::getpwnam_r(name.c_str(), pw, buf, len, res); },
                       out);
}

bool group_by_name(const char *name, std::uint32_t *gid) {
  return lookup_group([name](struct group *gr, char *buf, std::size_t len,
                             struct group **res) { return ::getgrnam_r(name, gr, buf, len, res); },
                      gid);
}

bool group_exists(std::uint32_t gid) {
  std::uint32_t found = 0;
  return lookup_group([gid](struct group *gr, char *buf, std::size_t len,
                            struct group **res) { return ::getgrgid_r(gid, gr, buf, len, res); },
                      &found);
}

bool group_list(const PasswdEntry &user, std::vector<std::uint32_t> *gids) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // On a short array getgrouplist stores the number needed in `count`: a user with 100 groups
  // fails at 64, gets 100 slots and is asked for again.
  while (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    // A failure that asks for no more room would repeat forever, so it ends the loop.
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
  // `count` now holds the number stored, which may be less than the size of the array.
  gids->assign(groups.begin(), groups.begin() + count);
  return true;
}

bool has_administrator_group(std::uint32_t primary_gid, const std::vector<std::uint32_t> &groups) {
  if (primary_gid == 0) return true;
  std::uint32_t sudo = 0;
  // Without a group of that name `sudo` stays 0 and has_sudo is false, so only gid 0 counts.
  bool has_sudo = group_by_name("sudo", &sudo);
  return std::any_of(groups.begin(), groups.end(),
                     [&](std::uint32_t g) { return g == 0 || (has_sudo && g == sudo); });
}

}  // namespace platform::detail
