#include "common/stdout_pipeline.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/console.h"

namespace velquoran {

namespace {

// What main says when memory runs out; an empty failure stands for it.
constexpr const char* OUT_OF_MEMORY = "内存不足";

// Enough slots that the writer always has a block queued while the next one is produced.
constexpr std::size_t SLOTS = 4;

// Blocks between the producing thread and the writing one: a ring of slots, of which `queued`
// from `first` on wait to be written.
struct Pipeline {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::string, SLOTS> slots;
  std::size_t first = 0;
  std::size_t queued = 0;
  bool producing = true;
  std::optional<std::string> failure;  // of the writing; ends it
};

void write_queued_blocks(Pipeline& pipeline) {
  std::unique_lock lock(pipeline.mutex);
  for (;;) {
    pipeline.changed.wait(lock, [&] { return pipeline.queued > 0 || !pipeline.producing; });
    if (pipeline.queued == 0) return;
    std::string& block = pipeline.slots[pipeline.first];
    lock.unlock();
    auto written = write_stdout(block);
    lock.lock();
    if (!written) {
      pipeline.failure = std::move(written.error());
      pipeline.queued = 0;
      pipeline.changed.notify_all();
      return;
    }
    pipeline.first = (pipeline.first + 1) % SLOTS;
    --pipeline.queued;
    pipeline.changed.notify_all();
  }
}

std::expected<void, std::string> queue_block(Pipeline& pipeline, std::string_view block) {
  std::unique_lock lock(pipeline.mutex);
  pipeline.changed.wait(lock, [&] { return pipeline.queued < SLOTS || pipeline.failure; });
  if (pipeline.failure)
    return std::unexpected(pipeline.failure->empty() ? OUT_OF_MEMORY : *pipeline.failure);
  std::string& slot = pipeline.slots[(pipeline.first + pipeline.queued) % SLOTS];
  // The slot is not being written: the writer only takes queued slots.
  lock.unlock();
  slot.assign(block);
  lock.lock();
  ++pipeline.queued;
  pipeline.changed.notify_all();
  return {};
}

}  // namespace

std::expected<void, std::string> write_stdout_pipelined(
    const std::function<std::expected<void, std::string>(const BlockSink&)>& produce) {
  Pipeline pipeline;
  std::thread writer;
  try {
    writer = std::thread([&pipeline] {
      try {
        write_queued_blocks(pipeline);
      } catch (...) {
        // Only the words of a failure can throw (out of memory), and no thread may end the
        // process: the writing stops with the message main gives for that.
        std::lock_guard lock(pipeline.mutex);
        pipeline.failure.emplace();
        pipeline.queued = 0;
        pipeline.changed.notify_all();
      }
    });
  } catch (const std::system_error&) {
    return produce(write_stdout);
  }
  std::expected<void, std::string> produced;
  try {
    produced = produce([&](std::string_view block) { return queue_block(pipeline, block); });
  } catch (...) {
    {
      std::lock_guard lock(pipeline.mutex);
      pipeline.producing = false;
    }
    pipeline.changed.notify_all();
    writer.join();
    throw;
  }
  {
    std::lock_guard lock(pipeline.mutex);
    pipeline.producing = false;
  }
  pipeline.changed.notify_all();
  writer.join();
  if (pipeline.failure) {
    return std::unexpected(pipeline.failure->empty() ? OUT_OF_MEMORY
                                                     : std::move(*pipeline.failure));
  }
  return produced;
}

}  // namespace velquoran
