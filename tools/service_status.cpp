// Asks the running VarkoBroker service over its pipe whether it is ready,
// the way the desktop does first: `service_status`. Prints the answer and
// exits 0 when the service answered ready, 1 otherwise.

#include <cstdio>
#include <variant>

#include "common/run_to_completion.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "windows/pipe_client.h"

int main() {
  auto response = common::run_to_completion(windows::request(protocol::Request(protocol::requests::Status{})),
                                            "凭据服务查询异常结束");
  if (!response) {
    std::fprintf(stderr, "%s\n", response.error().c_str());
    return 1;
  }
  if (const auto *ready = std::get_if<protocol::Response::Ready>(&response->value)) {
    std::printf("凭据服务就绪（协议版本 %u）\n", ready->version);
    return 0;
  }
  std::fprintf(stderr, "凭据服务的回答无效\n");
  return 1;
}
