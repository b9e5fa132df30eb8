// The entry point of varko-broker: collects the arguments and leaves every
// decision to the dispatch in the service module.

#include <csignal>
#include <string>
#include <vector>

#include "platform/process.h"
#include "service/entry.h"

int main(int argc, char **argv) {
  // A caller that closed our standard error or a pipe peer that went away
  // must not end the process with a signal instead of its exit code.
  std::signal(SIGPIPE, SIG_IGN);
  platform::restrict_file_creation_mask();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return service::run_entry(args, service::Modes::production(), service::FailureOutput::production());
}
