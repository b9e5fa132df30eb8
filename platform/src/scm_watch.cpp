// Waiting for a service's status to change: inotify on the service's record
// and status directories (the report and the launch record are renamed into
// place there) and the launched process's pidfd (a process that ends
// without a last report).

#include <poll.h>
#include <sys/inotify.h>

#include <cerrno>

#include "platform/scm.h"
#include "scm_records.h"

namespace platform {

namespace {

constexpr std::uint32_t kChanges =
    IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

}  // namespace

ServiceStatusWatch::ServiceStatusWatch(const std::filesystem::path &root, std::string_view name) {
  if (!detail::valid_service_name(name)) return;
  const detail::ServicePaths paths = detail::service_paths(root, name);
  UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The record's directory always exists while the service does; the status
  // directory only after a first start (its creation shows in the record's).
  if (!notify || ::inotify_add_watch(notify.get(), paths.dir.c_str(), kChanges) < 0) return;
  (void)::inotify_add_watch(notify.get(), paths.status_dir.c_str(), kChanges);
  if (auto text = detail::read_record(paths.launch, 0)) {
    if (auto launch = detail::parse_launch(*text)) {
      if (auto process = open_process(launch->pid)) process_ = std::move(*process);
    }
  }
  notify_ = std::move(notify);
}

bool ServiceStatusWatch::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!notify_) return false;
  pollfd waits[2] = {{notify_.get(), POLLIN, 0}, {process_.valid() ? process_.pidfd() : -1, POLLIN, 0}};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(waits, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace platform
