#include "installation/deploy_state.h"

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

}  // namespace

common::Status save_deploy_state(std::string_view installation_directory, const DeployState &state) {
  PrettyWriter writer;
  writer.begin_object();
  VARKO_TRY(serialize_path_field(writer, "target", state.target));
  writer.key("serviceWasRunning");
  writer.boolean(state.service_was_running);
  writer.end_object();
  const std::string path = record_path(installation_directory);
  auto committed = commit_file(path, writer.text());
  if (!committed) (void)discard_deploy_state(installation_directory);
  return committed;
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
    if (platform::path_exists(path) && !platform::delete_file(path)) gone = false;
  }
  return gone;
}

}  // namespace installation::transaction
