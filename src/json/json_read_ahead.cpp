#include "json/json_read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "json/detail/json_outline.h"

namespace velquoran {

struct JsonReadAhead {
  const char* text = nullptr;
  std::size_t size = 0;
  json_text::ArrivingText arriving{};

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t arrived = 0;  // guarded by `mutex`, as are the two below
  bool ended = false;
  // What the reading waits for: it is woken only once that many bytes are there.
  std::size_t awaited = 0;

  // Written by the thread before it ends: nothing when the reading itself failed (memory).
  std::optional<std::expected<json_text::JsonTextOutline, json_text::JsonOutlineFailure>> result;
  std::thread thread;
};

namespace {

const char* wait_for_arrival(void* context, const char* end, std::size_t wanted) {
  JsonReadAhead& reading = *static_cast<JsonReadAhead*>(context);
  const auto have = static_cast<std::size_t>(end - reading.text);
  const std::size_t target = have + std::min(wanted, reading.size - have);
  std::unique_lock lock(reading.mutex);
  reading.awaited = target;
  reading.changed.wait(lock, [&] { return reading.arrived >= target || reading.ended; });
  reading.awaited = 0;
  return reading.text + reading.arrived;
}

void read_ahead(JsonReadAhead& reading) {
  try {
    reading.result = json_text::outline_arriving_json_text(
        std::string_view(reading.text, reading.size), reading.arriving);
  } catch (const std::exception&) {
    // Out of memory: printing reads the text again, where the failure has its usual handling.
    reading.result.reset();
  }
}

}  // namespace

JsonReadAheadHandle start_json_read_ahead(const char* text, std::size_t size) {
  try {
    JsonReadAheadHandle reading(new JsonReadAhead);
    reading->text = text;
    reading->size = size;
    reading->arriving = {wait_for_arrival, reading.get()};
    reading->thread = std::thread(read_ahead, std::ref(*reading));
    return reading;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void report_json_arrival(JsonReadAhead& reading, std::size_t arrived) {
  std::lock_guard lock(reading.mutex);
  // Bytes counted after the end are not read; they must not make the reading look whole.
  if (reading.ended) return;
  reading.arrived = std::min(arrived, reading.size);
  if (reading.awaited != 0 && reading.arrived >= reading.awaited) reading.changed.notify_one();
}

void end_json_arrival(JsonReadAhead& reading) {
  std::lock_guard lock(reading.mutex);
  reading.ended = true;
  reading.changed.notify_one();
}

void EndJsonReadAhead::operator()(JsonReadAhead* reading) const {
  end_json_arrival(*reading);
  if (reading->thread.joinable()) reading->thread.join();
  delete reading;
}

namespace json_text {

std::optional<std::expected<JsonTextOutline, JsonOutlineFailure>> finish_json_read_ahead(
    JsonReadAhead& reading, std::string_view text) {
  end_json_arrival(reading);
  if (reading.thread.joinable()) reading.thread.join();
  if (text.data() != reading.text || text.size() != reading.size) return std::nullopt;
  {
    std::lock_guard lock(reading.mutex);
    if (reading.arrived != reading.size) return std::nullopt;
  }
  return std::move(reading.result);
}

}  // namespace json_text

}  // namespace velquoran
