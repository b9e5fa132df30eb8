#include "system_root.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dpapi.h"
#include "platform/root.h"
#include "support/run_ledger.h"

namespace test_support {

TemporarySystemRoot::TemporarySystemRoot() {
  const char *previous = std::getenv("VARKO_SYSTEM_ROOT");
  had_variable_ = previous != nullptr;
  if (had_variable_) previous_variable_ = previous;
  // Services started in the root may make the machine's key group.
  note_shared_group_missing(std::string(platform::kMachineKeyGroup));
  path_ = make_noted_directory("/run/varko-test-XXXXXX");
  if (path_.empty()) {
    ADD_FAILURE() << "mkdtemp under /run failed (tests that need a system root run as root)";
    return;
  }
  ::chmod(path_.c_str(), 0755);
  ::setenv("VARKO_SYSTEM_ROOT", path_.c_str(), 1);
  std::string error;
  if (!platform::initialize_layer(&error)) {
    ADD_FAILURE() << "initialising the system root failed: " << error;
    return;
  }
  ok_ = true;
}

TemporarySystemRoot::~TemporarySystemRoot() {
  remove_noted_directory(path_);
  if (had_variable_) {
    ::setenv("VARKO_SYSTEM_ROOT", previous_variable_.c_str(), 1);
    // A root made while another lived (a machine of its own that a test
    // counts calls on) hands the layer back to that other one.
    std::string ignored;
    (void)platform::initialize_layer(&ignored);
  } else {
    ::unsetenv("VARKO_SYSTEM_ROOT");
  }
}

std::string TemporarySystemRoot::native(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void remove_tree(const std::string &path) {
  ::nftw(
      path.c_str(),
      [](const char *name, const struct stat *, int type, struct FTW *) {
        if (type == FTW_DP) {
          ::rmdir(name);
        } else {
          ::unlink(name);
        }
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

}  // namespace test_support
