// Encodes and decodes frame bodies: a Profiles response with 500 profiles
// and a body of the largest frame size. Prints the time per message, the
// heap bytes allocated per message and the rate of JSON decoded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/envelope.h"

namespace {
// Running totals that only grow between resets. Nothing is subtracted on delete, so they show
// allocation traffic, not memory in use.
std::size_t allocated_bytes = 0;
std::size_t allocations = 0;
}  // namespace

// Replaces the global operator new for the whole program, so allocations by the protocol code and
// the standard library are counted too; direct malloc calls are not. The counters are plain
// integers, which suits this single-threaded program.
void *operator new(std::size_t size) {
  allocated_bytes += size;
  ++allocations;
  if (void *block = std::malloc(size)) return block;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it to
// free.
void operator delete(void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }

namespace {

using protocol::Response;

Response many_profiles(std::size_t count) {
  Response::Profiles list;
  for (std::size_t i = 0; i < count; ++i) {
    char id[40];
    // The fixed part has 24 characters and the padded index 12, so each id has UUID length, 36,
    // and fits the buffer with its terminator. Index 7 ends in 000000000007.
    std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012zu", i);
    list.profiles.push_back(protocol::Profile{
        protocol::Target{id, "host-" + std::to_string(i) + ".example.test", 22, "user", i % 2 == 0}, i,
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG5nZXN0aGVsb25nZXN0a2V5dGV4dGZvcmJlbmNo", false});
  }
  return list;
}

Response largest_frame() {
  // The encoded size of an error with an empty message, which is what the envelope itself takes
  // from the frame limit.
  auto overhead = protocol::encode_response_body(Response(Response::Error{}))->size();
  std::string text;
  // Mixed ASCII and Chinese, as real error texts and host keys are.
  while (text.size() + overhead < protocol::MAX_MESSAGE_BYTES - 16) text += "服务连接 ssh-ed25519 AAAA/x ";
  return Response::Error{text};
}

void measure(const char *name, const Response &response, int rounds) {
  using Clock = std::chrono::steady_clock;
  // This extra encode only finds the body size; it runs before the counters are reset and so is
  // not counted.
  std::size_t body_bytes = protocol::encode_response_body(response)->size();
  std::chrono::nanoseconds encode_time{0}, decode_time{0};
  allocated_bytes = allocations = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto body = protocol::encode_response_body(response);
    auto encoded = Clock::now();
    auto back = protocol::decode_response_body(*body);
    auto decoded = Clock::now();
    // The comparison runs after `decoded` is taken, so it adds nothing to either time. Testing
    // `back` first keeps a failed decode from being dereferenced.
    if (!back || !(*back == response)) {
      std::printf("%s: round trip failed\n", name);
      std::exit(1);
    }
    encode_time += encoded - start;
    decode_time += decoded - encoded;
  }
  // Turns total nanoseconds into microseconds per message: 100,000,000 ns over 200 rounds is 500
  // us.
  auto per = [&](std::chrono::nanoseconds t) { return t.count() / 1000.0 / rounds; };
  double decode_seconds = decode_time.count() / 1e9;
  // The rate uses decode time alone, with MB as 10^6 bytes: 50 bodies of 2,000,000 bytes in 0.5 s
  // give 200 MB/s. The heap figures cover encode and decode together, rounded down by integer
  // division.
  std::printf(
      "%-22s body %8zu B  encode %9.1f us  decode %9.1f us  %6.1f MB/s decoded  %9zu B in %6zu allocations "
      "per message\n",
      name, body_bytes, per(encode_time), per(decode_time), body_bytes * rounds / decode_seconds / 1e6,
      allocated_bytes / rounds, allocations / rounds);
}

}  // namespace

int main() {
  measure("profiles (500)", many_profiles(500), 200);
  measure("largest frame (2 MiB)", largest_frame(), 50);
  return 0;
}
