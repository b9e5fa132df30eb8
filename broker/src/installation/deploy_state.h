#pragma once
// What a deploy leaves for whoever finds it interrupted, before it changes
// anything: the desktop directory it works in and whether the service ran
// before it. The journal covers the program files, and only from the
// moment it is committed; this record covers the service from before it is
// stopped, so that a deploy that dies anywhere (also in the preparation, or
// with a full disk) never leaves the machine without the service that ran.
//
// installation\deploy.json, pretty JSON like the other installer files.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace installation::transaction {

struct DeployState {
  std::string target;
  bool service_was_running = false;
};

common::Status save_deploy_state(std::string_view installation_directory, const DeployState &state);

// None when there is no record. A record that cannot be read or parsed
// counts as one whose service ran: starting the service again is the
// harmless side of the doubt.
std::optional<DeployState> load_deploy_state(std::string_view installation_directory);

// Deletes the record (and a pending copy of it); false when it stays. A
// directory under the record's name goes only when it is empty.
bool discard_deploy_state(std::string_view installation_directory);

// Before the operation lock, whose check of the installation directory
// refuses links, FIFOs and second names: such an entry under the record's
// name is a record that cannot be read, and is replaced by one that says
// so (a service that ran, no directory), so that it stops no operation.
void replace_unreadable_deploy_state(std::string_view installation_directory);

}  // namespace installation::transaction
