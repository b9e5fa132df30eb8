#pragma once
// The system's account database (passwd and group), thread-safe. Internal to
// the layer.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::detail {

struct PasswdEntry {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

bool passwd_by_uid(std::uint32_t uid, PasswdEntry *out);
bool passwd_by_name(const std::string &name, PasswdEntry *out);
bool group_by_name(const char *name, std::uint32_t *gid);
bool group_exists(std::uint32_t gid);
// Every gid of the user: the primary one and the supplementary ones.
bool group_list(const PasswdEntry &user, std::vector<std::uint32_t> *gids);
// Administrators of this machine hold gid 0 or the group named "sudo".
bool has_administrator_group(std::uint32_t primary_gid, const std::vector<std::uint32_t> &groups);

}  // namespace platform::detail
