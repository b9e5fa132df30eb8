/*
 * Takes one ticket through approval: fetches its reviews, shows them in the approval window, and
 * sends the secrets the window returns along with the approval. Each step needs the one before it,
 * and the first error ends the run and becomes its result. Both requests block the caller on the
 * same private runtime.
 */
#include "admin/manage.h"

#include "admin/dialog/approval_window.h"
#include "admin/theme.h"
#include "common/run_to_completion.h"
#include "common/uuid.h"
#include "windows/pipe_client.h"
#include "windows/token_identity.h"

namespace admin {

using protocol::Request;
using protocol::Response;

namespace {

constexpr char kRunTimeFailed[] = "无法初始化管理工具";

// One request while the caller waits.
common::Result<Response> ask(common::PrivateRunTime &runtime, Request request) {
  return runtime.run(windows::request(std::move(request)), kRunTimeFailed);
}

// A single review becomes a list of one, so the window has one form to deal with. Only a single
// review may ask for a secret: a batch with one such entry is refused whole, as is an empty batch.
common::Result<std::vector<protocol::Review>> reviews_of(Response response) {
  if (auto *single = std::get_if<Response::Review>(&response.value)) {
    std::vector<protocol::Review> list;
    list.push_back(std::move(*single->review));
    return list;
  }
  auto *batch = std::get_if<Response::BatchReview>(&response.value);
  if (!batch || batch->reviews.empty() ||
      std::any_of(batch->reviews.begin(), batch->reviews.end(), [](const auto &r) { return r.needsSecret; }))
    return common::fail("审批响应无效");
  return std::move(batch->reviews);
}

}  // namespace

common::Result<bool> parse_theme(std::string_view word) {
  if (word == "dark") return true;
  if (word == "light") return false;
  return common::fail("确认窗口主题无效");
}

common::Status run_manage(const std::string &ticket, bool dark) {
  auto identity = windows::process_identity();
  if (!identity) return std::move(identity).take_error();
  // Elevation and the ticket's form are checked before the runtime is built or any request is
  // sent.
  if (!identity->elevated) return common::fail("请通过 UAC 启动安全管理窗口");
  if (!common::is_uuid(ticket)) return common::fail("确认请求无效");
  auto runtime = common::PrivateRunTime::build(kRunTimeFailed);
  if (!runtime) return std::move(runtime).take_error();
  auto reviewed = ask(**runtime, Request{Request::Review{ticket}});
  if (!reviewed) return std::move(reviewed).take_error();
  auto reviews = reviews_of(std::move(*reviewed));
  if (!reviews) return std::move(reviews).take_error();
  auto secrets = dialog::show_approval_window(std::move(*reviews), dark);
  if (!secrets) return std::move(secrets).take_error();
  auto approved = ask(**runtime, Request{Request::Approve{ticket, std::move(*secrets)}});
  if (!approved) return std::move(approved).take_error();
  // An answer of any other kind counts as failure, even though the request itself went through.
  if (!std::holds_alternative<Response::Complete>(approved->value)) return common::fail("审批未完成");
  return {};
}

common::Status run_manage_default_theme(const std::string &ticket) {
  return run_manage(ticket, system_prefers_dark_theme());
}

}  // namespace admin
