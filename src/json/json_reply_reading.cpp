#include "json/json_reply.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/shared_state.h"
#include "json/detail/json_outline.h"

namespace velquoran {

// A text that arrives is read on two threads of its own while the calling thread receives it,
// so that receiving and reading overlap, and the latter part of a large text is read beside the
// former. The second reader reads from a comma past PART_FROM of the text, once its bytes there
// have come. The first waits for the bytes of its part as they arrive, while the second starts
// only when they reach it: a part starting at the middle would leave the first reader idle,
// waiting for the second, for as long as the bytes took to reach the middle.
constexpr std::size_t PART_FROM_NUMERATOR = 5;
constexpr std::size_t PART_FROM_DENOMINATOR = 8;

struct JsonReplyReading {
  const char* text = nullptr;
  std::size_t size = 0;

  // What the threads hand each other. A reader waiting for bytes is woken only once as many
  // as it awaits are there.
  struct Progress {
    std::size_t arrived = 0;
    bool ended = false;                    // no more bytes will be counted
    std::array<std::size_t, 2> awaited{};  // by the first reader and the second; 0: none
    bool part_chosen = false;
    bool part_done = false;
  };
  SharedState<Progress> progress;

  // Each reader's wait for bytes.
  struct Waiter {
    JsonReplyReading* reading = nullptr;
    std::size_t index = 0;
    json_text::ArrivingText arriving{};
  };
  std::array<Waiter, 2> waiters;  // the first reader's, the second's

  // Written by the first reader before it ends: nothing when the reading itself failed (memory).
  std::optional<std::expected<json_text::JsonTextOutline, json_text::JsonOutlineFailure>> result;
  std::thread thread;

  // The part of a large text that the second reader reads: its start is written before
  // `part_chosen` is set, the rest before `part_done` is.
  json_text::JsonOutlinePart part;
  std::thread second;
};

namespace {

std::size_t part_from(std::size_t size) {
  return size / PART_FROM_DENOMINATOR * PART_FROM_NUMERATOR;
}

const char* wait_for_arrival(JsonReplyReading::Waiter& waiter, const char* end,
                             std::size_t wanted) {
  JsonReplyReading& reading = *waiter.reading;
  const auto have = static_cast<std::size_t>(end - reading.text);
  const std::size_t target = have + std::min(wanted, reading.size - have);
  using Progress = JsonReplyReading::Progress;
  reading.progress.use_and_wake_if([&](Progress& progress) {
    progress.awaited[waiter.index] = target;
    return false;
  });
  const std::size_t arrived = reading.progress.use_when_quietly(
      [&](const Progress& progress) { return progress.arrived >= target || progress.ended; },
      [&](Progress& progress) {
        progress.awaited[waiter.index] = 0;
        return progress.arrived;
      });
  return reading.text + arrived;
}

const json_text::JsonOutlinePart& part_chosen(JsonReplyReading& reading) {
  reading.progress.use_when_quietly(
      [](const JsonReplyReading::Progress& progress) { return progress.part_chosen; },
      [](JsonReplyReading::Progress&) {});
  return reading.part;
}

json_text::JsonOutlinePart& part_finished(JsonReplyReading& reading) {
  reading.progress.use_when_quietly(
      [](const JsonReplyReading::Progress& progress) { return progress.part_done; },
      [](JsonReplyReading::Progress&) {});
  return reading.part;
}

void read_ahead(JsonReplyReading& reading) {
  const std::string_view text(reading.text, reading.size);
  const json_text::JsonPartSource second{
      .from = part_from(reading.size),
      .chosen = [&]() -> const json_text::JsonOutlinePart& { return part_chosen(reading); },
      .finished = [&]() -> json_text::JsonOutlinePart& { return part_finished(reading); }};
  try {
    reading.result = json_text::outline_arriving_json_text(
        text, reading.waiters[0].arriving, reading.second.joinable() ? &second : nullptr);
  } catch (const std::exception&) {
    // Out of memory: printing reads the text again, where the failure has its usual handling.
    reading.result.reset();
  }
}

void read_second_part(JsonReplyReading& reading) {
  const std::string_view text(reading.text, reading.size);
  const json_text::ArrivingText& arriving = reading.waiters[1].arriving;
  const char* comma = nullptr;
  try {
    comma = json_text::find_json_part_start(text, part_from(reading.size), &arriving);
  } catch (const std::exception&) {
  }
  reading.progress.use([&](JsonReplyReading::Progress& progress) {
    reading.part.comma = comma;
    progress.part_chosen = true;
  });
  if (comma != nullptr) {
    try {
      json_text::outline_json_part(text, reading.part, &arriving);
    } catch (const std::exception&) {
      reading.part.read = false;
    }
  }
  reading.progress.use([](JsonReplyReading::Progress& progress) { progress.part_done = true; });
}

JsonReplyReadingHandle start_reading(const char* text, std::size_t size) {
  try {
    JsonReplyReadingHandle reading(new JsonReplyReading);
    reading->text = text;
    reading->size = size;
    for (std::size_t k = 0; k < reading->waiters.size(); ++k) {
      JsonReplyReading::Waiter& waiter = reading->waiters[k];
      waiter.reading = reading.get();
      waiter.index = k;
      waiter.arriving = [&waiter](const char* end, std::size_t wanted) {
        return wait_for_arrival(waiter, end, wanted);
      };
    }
    try {
      reading->second = std::thread(read_second_part, std::ref(*reading));
    } catch (const std::exception&) {
      // One reader reads it all.
    }
    reading->thread = std::thread(read_ahead, std::ref(*reading));
    return reading;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void report_json_arrival(JsonReplyReading& reading, std::size_t arrived) {
  reading.progress.use_and_wake_if([&](JsonReplyReading::Progress& progress) {
    // Bytes counted after the end are not read; they must not make the reading look whole.
    if (progress.ended) return false;
    progress.arrived = std::min(arrived, reading.size);
    return std::ranges::any_of(progress.awaited, [&](std::size_t awaited) {
      return awaited != 0 && progress.arrived >= awaited;
    });
  });
}

void end_json_arrival(JsonReplyReading& reading) {
  reading.progress.use([](JsonReplyReading::Progress& progress) { progress.ended = true; });
}

}  // namespace

JsonReplyReadingHandle read_json_reply_as_it_arrives(std::string_view place,
                                                     const ReceiveText& receive) {
  JsonReplyReadingHandle reading = start_reading(place.data(), place.size());
  if (!reading) return nullptr;
  // Each receive takes what has come, however little, so that the readers see it at once.
  std::size_t arrived = 0;
  for (;;) {
    const std::size_t now = receive(1);
    if (now == arrived) break;
    arrived = now;
    report_json_arrival(*reading, arrived);
    if (arrived == place.size()) break;
  }
  // Bytes that stopped coming leave the place to be freed: the readers must be done with it.
  if (arrived != place.size()) return nullptr;
  return reading;
}

void DropJsonReplyReading::operator()(JsonReplyReading* reading) const noexcept {
  end_json_arrival(*reading);
  if (reading->thread.joinable()) reading->thread.join();
  if (reading->second.joinable()) reading->second.join();
  delete reading;
}

namespace json_text {

std::optional<std::expected<JsonTextOutline, JsonOutlineFailure>> finish_json_reading(
    JsonReplyReading& reading, std::string_view text) {
  // The second reader, whose part the first did not take if it still reads, is joined only
  // when the reading is dropped.
  end_json_arrival(reading);
  if (reading.thread.joinable()) reading.thread.join();
  if (text.data() != reading.text || text.size() != reading.size) return std::nullopt;
  std::size_t arrived = 0;
  reading.progress.use_and_wake_if([&](const JsonReplyReading::Progress& progress) {
    arrived = progress.arrived;
    return false;
  });
  if (arrived != reading.size) return std::nullopt;
  return std::move(reading.result);
}

}  // namespace json_text

}  // namespace velquoran
