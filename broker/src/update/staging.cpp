#include "update/staging.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <optional>
#include <vector>

#include "common/race.h"
#include "common/uuid.h"
#include "common/work_pool.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/security.h"
#include "protocol/envelope.h"
#include "service/connection_handler.h"
#include "service/paths.h"
#include "update/manifest.h"
#include "update/package_file.h"
#include "update/staging_permit.h"
#include "windows/protected_paths.h"
#include "windows/security_descriptor.h"

namespace update {

namespace asio = boost::asio;
using Pipe = asio::local::stream_protocol::socket;

namespace {

constexpr std::size_t kCopyBuffer = 8192;

// Creates the directory and any missing parent, protected for the
// service's account and owned by it: the service cannot give a directory
// to the administrators, and a directory it owns lets nobody else in.
bool create_with_parents(const std::string &directory, const std::string &sid) {
  auto descriptor = windows::security_descriptor_from_sddl(
      "O:" + sid + "G:" + sid + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + ")");
  if (!descriptor) return false;
  std::vector<std::string> missing;
  for (std::optional<std::string> at = directory; at && !platform::path_exists(*at);
       at = service::windows_parent(*at))
    missing.push_back(*at);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!platform::create_directory_with_security(*it, *descriptor) && !platform::path_exists(*it))
      return false;
  }
  return true;
}

common::Status prepare_directory(const std::string &directory) {
  auto sid = windows::service_account_sid();
  if (!sid) return std::move(sid).take_error();
  if (!create_with_parents(directory, *sid)) return common::fail(kStagingDirFailed);
  return windows::verify_protected_tree(directory, *sid, true);
}

// A record whose ticket may still be used blocks a new staging.
common::Status check_no_pending(const std::string &manifest_path) {
  if (!platform::path_exists(manifest_path)) return common::ok();
  std::string bytes;
  if (!platform::read_whole_file(manifest_path, &bytes, std::numeric_limits<std::size_t>::max()))
    return common::fail(kStateUnreadable);
  auto record = state_corrupt_error(Manifest::deserialize_for_service(bytes));
  if (!record) return std::move(record).take_error();
  auto now = unix_now();
  if (!now) return std::move(now).take_error();
  if (record->expires > *now) return common::fail(kUpdatePending);
  return common::ok();
}

// Refused while an update run holds the files of the last ticket: it holds
// the package and the record, and the package goes first. The claim marker
// is no lock (its handle shares deletion), so it goes whoever made it; the
// update mode makes it as root, and the service could not even open it.
common::Status remove_old_files(const std::string &directory) {
  for (const char *name : {kPackageName, kClaimName, kManifestName}) {
    const std::string path = service::join_path(directory, name);
    const bool removed = std::string_view(name) == kClaimName ? platform::delete_file(path)
                                                              : platform::delete_file_unless_shared(path);
    if (!removed && platform::get_last_error() != platform::ERROR_FILE_NOT_FOUND)
      return common::fail(kUpdateInstalling);
  }
  return common::ok();
}

common::Status write_ticket_record(const std::string &directory, const Manifest &manifest) {
  return commit_manifest(service::join_path(directory, kManifestName), manifest, kStateSaveFailed);
}

// Copies exactly `size` bytes from the pipe, or fails with the reason.
asio::awaitable<common::Status> receive_package(Pipe &pipe, const platform::FileHandle &file,
                                                std::uint64_t size) {
  std::array<std::uint8_t, kCopyBuffer> buffer{};
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    auto [error, got] =
        co_await pipe.async_read_some(asio::buffer(buffer.data(), want), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::interrupted) continue;
    if (error == asio::error::eof || (!error && got == 0)) co_return common::fail(kPackageIncomplete);
    if (error) co_return common::fail(kTransferBroken);
    if (!platform::write_file(file, buffer.data(), got)) co_return common::fail(kTransferBroken);
    left -= got;
  }
  co_return common::ok();
}

asio::awaitable<common::Status> store_package(Pipe &pipe, const std::string &package_path, std::uint64_t size,
                                              StagingLimits limits) {
  platform::FileHandle file;
  // Only the owner may run it: the update mode starts it from this file.
  if (!platform::create_new_file(package_path, 0700, &file)) co_return common::fail(kPackageCreateFailed);
  auto copied = co_await common::with_deadline(receive_package(pipe, file, size), limits.transfer);
  if (!copied) co_return common::fail(kTransferTimeout);
  if (!*copied) co_return std::move(*copied).take_error();
  // Writes go straight to the file; the flush puts them on the disk.
  if (!platform::flush_file_buffers(file) || !platform::close_file(file))
    co_return common::fail(kPackageCommitFailed);
  co_return common::ok();
}

common::Status verify_stored_package(const std::string &package_path, const std::string &signature) {
  platform::FileHandle package;
  if (!platform::open_file_deny_write(package_path, &package)) return common::fail(kPackageUnreadable);
  return verify_package_file(package, signature, {kPackageUnreadable, kPackageUnreadable});
}

// Hashing up to 256 MiB takes long: off the I/O threads.
asio::awaitable<common::Status> verify_off_thread(const std::string &package_path,
                                                  const std::string &signature) {
  auto work = [package_path, signature] { return verify_stored_package(package_path, signature); };
  co_return co_await common::run_on(common::WorkPool::cpu, std::move(work));
}

// The record of a new ticket, written before the package is asked for.
common::Result<Manifest> open_ticket(Pipe &pipe, const windows::TokenIdentity &caller,
                                     const std::string &directory, const std::string &signature) {
  VARKO_TRY(prepare_directory(directory));
  VARKO_TRY(check_no_pending(service::join_path(directory, kManifestName)));
  VARKO_TRY(remove_old_files(directory));
  Manifest manifest;
  manifest.ticket = common::new_ticket();
  manifest.owner = caller.sid;
  manifest.signature = signature;
  const pid_t pid = platform::pipe_client_process_id(pipe.native_handle());
  if (pid <= 0) return common::fail(kCallerUnknown);
  manifest.caller_pid = static_cast<std::uint32_t>(pid);
  auto now = unix_now();
  if (!now) return std::move(now).take_error();
  manifest.expires = *now + kTicketLifetimeSeconds;
  VARKO_TRY(write_ticket_record(directory, manifest));
  return manifest;
}

// Everything after the permit is taken; the permit outlives this call.
asio::awaitable<common::Status> stage_with_permit(Pipe &pipe, const windows::TokenIdentity &caller,
                                                  std::uint64_t size, const std::string &signature,
                                                  StagingLimits limits) {
  auto directory = update_directory();
  if (!directory) co_return std::move(directory).take_error();
  auto manifest = open_ticket(pipe, caller, *directory, signature);
  if (!manifest) co_return std::move(manifest).take_error();

  const protocol::Response ready = protocol::Response::Ready{protocol::PROTOCOL_VERSION};
  auto asked = co_await service::write_reply(pipe, ready, limits.reply_write);
  if (!asked) co_return asked;
  const std::string package_path = service::join_path(*directory, kPackageName);
  auto stored = co_await store_package(pipe, package_path, size, limits);
  if (!stored) co_return stored;
  auto verified = co_await verify_off_thread(package_path, signature);
  if (!verified) co_return verified;

  const protocol::Response staged = protocol::Response::Staged{manifest->ticket};
  co_return co_await service::write_reply(pipe, staged, limits.reply_write);
}

}  // namespace

common::Result<std::string> update_directory() {
  auto data = service::service_data_dir();
  if (!data) return std::move(data).take_error();
  return service::join_path(*data, "update");
}

asio::awaitable<common::Status> stage_update(Pipe &pipe, const windows::TokenIdentity &caller,
                                             std::uint64_t size, const std::string &signature,
                                             StagingLimits limits) {
  if (size == 0 || size > kMaxPackageSize || signature.size() > kMaxSignatureSize)
    co_return common::fail(kPackageTooLarge);
  auto permit = UPDATE_STAGING_PERMIT().try_take();
  if (!permit) co_return common::fail(kStagingBusy);
  // The permit goes back before the caller answers a failure.
  co_return co_await stage_with_permit(pipe, caller, size, signature, limits);
}

}  // namespace update
