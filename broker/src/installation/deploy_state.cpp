#include "installation/deploy_state.h"

#include <optional>

#include "installation/pretty_json.h"
#include "installation/record.h"
#include "platform/files.h"
#include "protocol/record_reader.h"
#include "service/paths.h"

namespace installation::transaction {
namespace {

constexpr const char *kFileName = "deploy.json";
// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kReadLimit = 64 * 1024;
constexpr std::array<protocol::FieldSpec, 2> kFields = {{{"target"}, {"serviceWasRunning"}}};

std::string record_path(std::string_view installation_directory) {
  return service::join_path(installation_directory, kFileName);
}

common::Result<DeployState> parse(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value) return std::move(value).take_error();
  auto fields = protocol::fields_of(*value, kFields, protocol::OtherKeys::Refuse, "struct DeployState");
  if (!fields) return std::move(fields).take_error();
  DeployState state;
  VARKO_READ_INTO(state.target, protocol::read_text(*(*fields)[0]));
  VARKO_READ_INTO(state.service_was_running, protocol::read_bool(*(*fields)[1]));
  return state;
}

common::Status write_record(std::string_view installation_directory, const DeployState &state) {
  PrettyWriter writer;
  writer.begin_object();
  VARKO_TRY(serialize_path_field(writer, "target", state.target));
  writer.key("serviceWasRunning");
  writer.boolean(state.service_was_running);
  writer.end_object();
  return commit_file(record_path(installation_directory), writer.text());
}

// What the name holds, without following a link; none when nothing is there.
std::optional<platform::FileInformation> entry_information(const std::string &path) {
  platform::FileHandle entry;
  platform::FileInformation information;
  if (!platform::open_path(path, &entry) || !platform::get_file_information(entry, &information))
    return std::nullopt;
  return information;
}

bool is_directory(const platform::FileInformation &information) {
  return (information.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Removes what the name holds: a file or link, or a directory that holds
// nothing. A directory with content stays: it is not ours to empty.
bool remove_entry(const std::string &path) {
  auto information = entry_information(path);
  if (!information) return true;
  return is_directory(*information) ? platform::remove_empty_directory(path) : platform::delete_file(path);
}

}  // namespace

common::Status save_deploy_state(std::string_view installation_directory, const DeployState &state) {
  auto committed = write_record(installation_directory, state);
  if (!committed) (void)discard_deploy_state(installation_directory);
  return committed;
}

void replace_unreadable_deploy_state(std::string_view installation_directory) {
  auto information = entry_information(record_path(installation_directory));
  if (!information || is_directory(*information)) return;
  if (information->regular && information->number_of_links == 1) return;
  // Moved over the name itself, never through it: a link's target and a
  // FIFO's writer see nothing of it. When the move fails the entry stays
  // and the operation stops at the directory check, to be tried again.
  (void)write_record(installation_directory, DeployState{"", true});
}

std::optional<DeployState> load_deploy_state(std::string_view installation_directory) {
  const std::string path = record_path(installation_directory);
  if (!platform::path_exists(path)) return std::nullopt;
  std::string text;
  if (!platform::read_whole_file(path, &text, kReadLimit)) return DeployState{"", true};
  auto state = parse(text);
  if (!state) return DeployState{"", true};
  return std::move(*state);
}

bool discard_deploy_state(std::string_view installation_directory) {
  bool gone = true;
  for (const std::string &path :
       {record_path(installation_directory), pending_path(record_path(installation_directory))}) {
    if (!remove_entry(path)) gone = false;
  }
  return gone;
}

}  // namespace installation::transaction
