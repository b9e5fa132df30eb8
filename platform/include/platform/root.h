#pragma once
// The system root: the one directory under which this layer keeps what
// Windows keeps in its own stores (drives, pipes, services, keys, registry
// hives, the account table). It moves only to a directory that nobody but
// root can change, so that the environment cannot redirect a privileged
// process to files an ordinary user prepared.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kDefaultSystemRoot = "/var/lib/varko-system";
inline constexpr std::string_view kSystemRootVariable = "VARKO_SYSTEM_ROOT";

// Chooses the root (the variable when set, else the default), checks it,
// and, when the caller is root, creates the missing parts of its skeleton and
// the machine identifier. Safe to call again: the choice is made anew, which
// is how a test moves a process to its own root. On failure `error_text`
// receives a user-facing text and the previous root stays in force.
bool initialize_layer(std::string *error_text);

// The root in force, initialising the layer on first use; empty when that
// failed.
std::string system_root();

// <root>/<relative>, or empty when the layer could not be initialised.
std::string root_path(std::string_view relative);

// Checks that `path` is an absolute directory path whose every component,
// from "/" down, is a real directory (no link) owned by root and writable
// neither by its group nor by others.
bool check_root_directory(const std::string &path, std::string *error_text);

// The three sub-authorities that make this root's account SIDs
// S-1-5-21-A-B-C-<uid>. Generated once, exclusively, when the root is set up
// and never regenerated: the SIDs own stored credentials.
struct MachineIdentifier {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};

bool machine_identifier(MachineIdentifier *out);

}  // namespace platform
