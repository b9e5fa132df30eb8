#include "service/shared_listing.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "common/byte_view.h"
#include "common/json.h"
#include "common/paged_bytes.h"
#include "common/work_pool.h"
#include "protocol/envelope.h"

namespace service {

namespace {

// Below this many rows a helper costs more than it saves.
constexpr std::size_t kHelpFrom = 64;
// Rows are taken in blocks, each written by the thread that took it into
// a piece of its own, so that the reply keeps the rows' order.
constexpr std::size_t kBlockRows = 32;

struct Block {
  // The block's profiles, each after a comma but the list's first, in the
  // paged text of the thread that wrote it.
  std::span<const std::uint8_t> text;
  std::optional<std::string> failure;  // of the block's first row that does not open
};

// Empties a buffer that is written again, keeping its block.
void wipe_kept(common::SecretBuffer &buffer) {
  common::wipe_memory(buffer.data(), buffer.size());
  buffer.clear();
}

// The reply of an empty list, cut where the profiles go.
struct ReplyFrame {
  std::string before;
  std::string after;
};

const ReplyFrame &reply_frame() {
  static const ReplyFrame frame = [] {
    auto empty = protocol::encode_response_body(protocol::Response{protocol::Response::Profiles{}});
    const std::string text(empty->begin(), empty->end());
    const std::size_t list = text.rfind("[]");
    return ReplyFrame{text.substr(0, list + 1), text.substr(list + 1)};
  }();
  return frame;
}

struct SharedRows {
  std::shared_ptr<store::CredentialProtector> protector;
  std::string owner;
  store::ListedRows rows;  // in id order once sorted
  std::vector<Block> blocks;
  std::atomic<std::size_t> next{0};
  // What the profiles may take, each with a comma, before the reply is too
  // long: the one comma too many is counted in.
  std::size_t budget = 0;
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> too_large{false};
  // No block after the first that failed needs opening.
  std::atomic<std::size_t> first_failed{SIZE_MAX};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;               // blocks, under `mutex`
  std::vector<common::PagedBytes> texts;  // of each thread that wrote blocks, under `mutex`
};

// Writes the block in `scratch` (kept from block to block) and keeps its
// text in `texts`.
void write_block(SharedRows &shared, std::size_t index, common::SecretBuffer &scratch,
                 common::PagedBytes &texts) {
  Block &block = shared.blocks[index];
  const std::size_t begin = index * kBlockRows;
  const std::size_t end = std::min(begin + kBlockRows, shared.rows.size());
  common::json::Writer writer(scratch);
  for (std::size_t i = begin; i < end; ++i) {
    auto opened = store::open_listed_row(*shared.protector, shared.owner, shared.rows.rows()[i]);
    if (!opened) {
      block.failure = std::move(opened).error();
      std::size_t first = shared.first_failed.load();
      while (index < first && !shared.first_failed.compare_exchange_weak(first, index)) {
      }
      return wipe_kept(scratch);
    }
    // Once the reply cannot be sent, a row is still opened but not kept.
    if (shared.too_large.load(std::memory_order_relaxed)) {
      wipe_kept(scratch);
      continue;
    }
    const std::size_t before = scratch.size();
    if (i != 0) scratch.push_back(',');
    opened->serialize(writer);
    const std::size_t size = scratch.size() - before + (i == 0 ? 1 : 0);
    if (shared.bytes.fetch_add(size, std::memory_order_relaxed) + size <= shared.budget) continue;
    shared.too_large.store(true, std::memory_order_relaxed);
    wipe_kept(scratch);
  }
  if (!shared.too_large.load(std::memory_order_relaxed)) block.text = texts.append(scratch);
  wipe_kept(scratch);
}

// Writes blocks until none is left; each thread takes the next untaken
// one, so a thread that starts late finds less, or nothing, to do.
void take_blocks(SharedRows &shared) {
  common::SecretBuffer scratch;
  common::PagedBytes texts(common::PagedBytes::Wipe::Yes);
  std::size_t done = 0;
  for (std::size_t i; (i = shared.next.fetch_add(1)) < shared.blocks.size(); ++done) {
    if (i < shared.first_failed.load(std::memory_order_relaxed)) write_block(shared, i, scratch, texts);
  }
  if (done == 0) return;
  std::lock_guard lock(shared.mutex);
  shared.texts.push_back(std::move(texts));
  shared.finished += done;
  shared.changed.notify_all();
}

}  // namespace

common::Result<ListingReply> write_listing_shared(std::shared_ptr<store::CredentialProtector> protector,
                                                  std::string owner, store::ListedRows rows,
                                                  std::size_t max_body, std::string_view too_large) {
  const ReplyFrame &frame = reply_frame();
  const std::size_t empty = frame.before.size() + frame.after.size();
  if (max_body < empty) return common::fail(std::string(too_large));
  auto shared = std::make_shared<SharedRows>();
  shared->budget = max_body - empty + 1;
  shared->protector = std::move(protector);
  shared->owner = std::move(owner);
  shared->rows = std::move(rows);
  // Put in id order here, on the processor pool: the query reads them in
  // storage order, and its own ORDER BY would sort them in a temporary tree
  // under the store lock.
  std::span<store::ListedRowView> in_order = shared->rows.rows();
  std::sort(in_order.begin(), in_order.end(),
            [](const store::ListedRowView &a, const store::ListedRowView &b) { return a.id < b.id; });
  shared->blocks.resize((shared->rows.size() + kBlockRows - 1) / kBlockRows);
  if (shared->rows.size() >= kHelpFrom) {
    boost::asio::post(common::work_pool(common::WorkPool::cpu), [shared] { take_blocks(*shared); });
  }
  take_blocks(*shared);
  ListingReply reply;
  {
    // Only blocks the helper has already taken are waited for.
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->finished == shared->blocks.size(); });
    reply.texts = std::move(shared->texts);
  }
  for (Block &block : shared->blocks) {
    if (block.failure) return common::fail(std::move(*block.failure));
  }
  if (shared->too_large.load()) return common::fail(std::string(too_large));
  // The blocks go out as they are, one after the other: copying them into
  // one body would fill as much fresh memory again.
  reply.pieces.reserve(shared->blocks.size() + 2);
  reply.pieces.push_back(common::as_bytes(frame.before));
  for (const Block &block : shared->blocks) reply.pieces.push_back(block.text);
  reply.pieces.push_back(common::as_bytes(frame.after));
  return reply;
}

}  // namespace service
