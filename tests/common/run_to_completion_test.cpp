// A coroutine run to its end while the caller waits: the installer's health
// check, the update mode's ticket release and the approval tool's requests
// all block on it.

#include "common/run_to_completion.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A value that cannot be made empty first, as a pipe response cannot.
struct Answer {
  explicit Answer(std::string text) : text(std::move(text)) {}
  std::string text;
};

asio::awaitable<common::Result<Answer>> answer_after_a_wait(std::string text, std::thread::id *ran_on) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  *ran_on = std::this_thread::get_id();
  co_return Answer(std::move(text));
}

asio::awaitable<common::Status> fails_with(std::string text) { co_return common::fail(std::move(text)); }

asio::awaitable<common::Status> throws() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("broken");
}

// Starts a sibling that outlives the coroutine itself.
asio::awaitable<common::Status> leaves_a_sibling(std::shared_ptr<bool> sibling_done) {
  auto executor = co_await asio::this_coro::executor;
  auto sibling = [](std::shared_ptr<bool> done) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    *done = true;
  };
  asio::co_spawn(executor, sibling(std::move(sibling_done)), asio::detached);
  co_return common::ok();
}

TEST(RunToCompletion, GivesTheCoroutinesOwnResultOnTheCallingThread) {
  std::thread::id ran_on;
  auto answer = common::run_to_completion(answer_after_a_wait("ready", &ran_on), "no run time");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "ready");
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  auto failed = common::run_to_completion(fails_with("the task's own text"), "no run time");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the task's own text");
}

TEST(RunToCompletion, AnExceptionGivesTheFailureText) {
  auto outcome = common::run_to_completion(throws(), "无法检查服务状态");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "无法检查服务状态");
}

TEST(RunToCompletion, NothingItStartedIsLeftRunning) {
  auto sibling_done = std::make_shared<bool>(false);
  ASSERT_TRUE(common::run_to_completion(leaves_a_sibling(sibling_done), "no run time"));
  EXPECT_TRUE(*sibling_done);
}

// The approval tool builds its run time once and sends two requests on it.
TEST(RunToCompletion, OneRunTimeServesOneTaskAfterAnother) {
  auto runtime = common::PrivateRunTime::build("无法初始化管理工具");
  ASSERT_TRUE(runtime) << runtime.error();
  std::thread::id ran_on;
  auto first = (*runtime)->run(answer_after_a_wait("review", &ran_on), "无法初始化管理工具");
  auto broken = (*runtime)->run(throws(), "无法初始化管理工具");
  auto second = (*runtime)->run(answer_after_a_wait("approve", &ran_on), "无法初始化管理工具");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "review");
  EXPECT_EQ(second->text, "approve");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "无法初始化管理工具");
}

}  // namespace
