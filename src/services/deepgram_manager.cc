#include "services/deepgram_manager.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace pellamor {

DeepgramManager::DeepgramManager(std::string api_key, Callback callback, std::string speaker_name,
                                 DeepgramSettings settings)
    : api_key(std::move(api_key)),
      callback(std::move(callback)),
      speaker_name(std::move(speaker_name)),
      settings_(std::move(settings)) {}

DeepgramManager::~DeepgramManager() {
  running.store(false);
  if (auto conn = connection.load()) conn->abort();
}

void DeepgramManager::start() {
  if (running.exchange(true)) return;

  // Not guarded: a client that cannot be made reaches the caller, running stays set.
  client.store(std::make_shared<live::Client>(
      api_key, settings_.base_url,
      live::Timeouts{settings_.open_timeout, settings_.close_timeout, settings_.finish_pause},
      std::string(EXTRA_CA_FILE)));

  try {
    auto conn = client.load()->live("1");
    connection.store(conn);

    conn->on(live::Event::transcript,
             [manager_callback = callback, manager_speaker_name = speaker_name](live::Connection& /*ws_self*/,
                                                                              const nlohmann::json& result) {
               on_message(manager_callback, manager_speaker_name, result);
             });
    conn->on(live::Event::error, [](live::Connection&, const nlohmann::json&) {});
    conn->on(live::Event::open, [](live::Connection&, const nlohmann::json&) {});
    conn->on(live::Event::close, [](live::Connection&, const nlohmann::json&) {});

    const live::Options options{
        {"model", "nova-2"},
        {"language", "en-US"},
        {"smart_format", "true"},
        {"punctuate", "true"},
        {"encoding", "linear16"},
        {"sample_rate", std::to_string(SAMPLING_RATE)},
        {"channels", "1"},
        {"endpointing", "300"},
        {"interim_results", "false"},
    };

    if (conn->start(options)) {
      opened_.store(true);
      // The sender runs detached so it never holds the process open; it keeps
      // its manager alive, and the future tells stop() when its body returned.
      auto done = std::make_shared<std::promise<void>>();
      auto sender = std::make_shared<std::shared_future<void>>(done->get_future().share());
      sender_running_.store(true);
      std::thread([self = shared_from_this(), done]() mutable {
        self->_send_audio();
        self->sender_running_.store(false);
        self.reset();  // may be the last reference: the manager then ends here
        done->set_value();
      }).detach();
      send_thread.store(std::move(sender));
    }
  } catch (...) {
    // Any failure of the guarded block leaves the manager without a sender;
    // clearing running is the whole report (nothing is shown or logged).
    running.store(false);
  }
}

void DeepgramManager::_send_audio() {
  try {
    while (running.load()) {
      // The wait leaves the send lock free, so that meanwhile the capture
      // thread may write blocks itself; taking a block and writing it happen
      // under the lock, so that no direct write can overtake this block.
      if (!audio_queue.wait_not_empty(settings_.poll)) continue;
      std::lock_guard send(send_mutex_);
      auto block = audio_queue.get_nowait();
      if (!block) continue;
      if (auto conn = connection.load()) conn->send(*block);  // the report is not needed
    }
  } catch (...) {
    // Any failure other than an empty wait ends the sender silently; the
    // queue then fills and the capture thread drops this source's blocks.
  }
}

void DeepgramManager::put_audio(AudioBlock block) {
  if (sender_running_.load()) {
    std::unique_lock send(send_mutex_, std::try_to_lock);
    // With the lock, an empty queue means every earlier block has been
    // written; running is tested under it so that none goes out once stop()
    // has begun.
    if (send.owns_lock() && running.load() && audio_queue.empty()) {
      if (auto conn = connection.load()) {
        if (conn->try_send_now(block) != live::DirectSend::declined) {
          direct_writes_.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
    }
  }
  audio_queue.put_nowait(std::move(block));
}

void DeepgramManager::stop() {
  running.store(false);
  if (auto sender = send_thread.load()) sender->wait_for(settings_.sender_wait);
  if (auto conn = connection.load()) {
    try {
      conn->finish();
    } catch (...) {
      // Shutting down goes on whatever finishing the connection met.
    }
  }
  try {
    while (audio_queue.get_nowait()) {
    }
  } catch (...) {
    // The first failure to take a block ends the emptying.
  }
}

void DeepgramManager::on_message(const Callback& manager_callback, const std::string& manager_speaker_name,
                                 const nlohmann::json& result) {
  try {
    const auto transcript = transcript_of(result);
    if (!transcript || transcript->empty()) return;
    if (manager_callback) manager_callback("[" + manager_speaker_name + "]: " + *transcript);
  } catch (...) {
    // A result that cannot become a line, or a callback that fails, costs
    // that one line; the next result is handled as usual.
  }
}

std::optional<std::string> transcript_of(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto channel = result.find("channel");
  if (channel == result.end() || !channel->is_object()) return std::nullopt;
  const auto alternatives = channel->find("alternatives");
  if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty()) return std::nullopt;
  const auto& first = alternatives->front();
  if (!first.is_object()) return std::nullopt;
  const auto transcript = first.find("transcript");
  if (transcript == first.end() || !transcript->is_string()) return std::nullopt;
  return transcript->get<std::string>();
}

}  // namespace pellamor
