// One live transcription connection to the speech service for one audio
// source: a bounded audio queue that the capture thread fills, a sender thread
// that streams the queued blocks, and a transcript handler that turns each
// non-empty result into a transcript line "[speaker]: text" for the callback.
//
// Threads: the constructor and start() run on the audio start-up thread,
// stop() on the GUI thread, _send_audio() on the manager's own sender thread,
// on_message on the connection's receive thread, and the capture thread puts
// into audio_queue (through put_audio(), which may write a block itself).
// Fields touched by more than one thread are atomic or shared handles.
// Always held by std::shared_ptr (the sender thread keeps its manager alive).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/bounded_queue.h"
#include "platform/live_transcription.h"
#include "common/shared_handle.h"
#include "services/constants.h"

namespace pellamor {

// One audio block: CHUNK_SIZE frames of mono s16le PCM, 1024 bytes.
using AudioBlock = std::string;
using AudioQueue = BoundedQueue<AudioBlock>;

// Where and how a manager connects; tests shorten the time-outs.
struct DeepgramSettings {
  std::string base_url{SPEECH_SERVICE_URL};           // wss://host[:port]
  std::chrono::milliseconds open_timeout{10000};      // WebSocket opening handshake
  std::chrono::milliseconds close_timeout{10000};     // WebSocket closing handshake
  std::chrono::milliseconds finish_pause{500};        // pause after "CloseStream"
  std::chrono::milliseconds poll{100};                // sender's wait per poll
  std::chrono::milliseconds sender_wait{1000};        // stop()'s wait for the sender
};

class DeepgramManager : public std::enable_shared_from_this<DeepgramManager> {
 public:
  using Callback = std::function<void(const std::string&)>;

  DeepgramManager(std::string api_key, Callback callback, std::string speaker_name,
                  DeepgramSettings settings = {});
  DeepgramManager(const DeepgramManager&) = delete;
  DeepgramManager& operator=(const DeepgramManager&) = delete;
  // Does not block: a connection still open is ended at once (abort), and a
  // sender thread cannot outlive the manager (it holds a reference to it).
  ~DeepgramManager();

  // Opens the connection and, when it opened, starts the sender thread.
  // Does nothing when running is already set. Throws only when the client
  // cannot be made (running then stays set); every other outcome stays inside.
  void start();

  // Clears running, waits at most settings.sender_wait for the sender thread,
  // finishes the connection and empties the queue. Never throws.
  void stop();

  // The capture thread's put of one block; never waits. When the queue is
  // empty and the sender is not writing, the block goes to the wire from the
  // calling thread, provided nothing written earlier still waits for the
  // socket (see live::Connection::try_send_now); otherwise it is put into audio_queue
  // exactly as audio_queue.put_nowait does, which throws QueueFull on a full
  // queue. A direct write that fails is a failed send, as on the sender: the
  // block is gone and the connection ends. Blocks stay in call order.
  // Writes directly only while the sender thread runs and running is set.
  // Only one thread at a time may call it (the capture thread).
  void put_audio(AudioBlock block);

  // True once start() has opened the connection (it may have ended since).
  bool opened() const { return opened_.load(); }
  // How many blocks put_audio() has written itself, for tests and benchmarks.
  std::size_t direct_writes() const { return direct_writes_.load(std::memory_order_relaxed); }

  // Fields, in the order the constructor sets them.
  const std::string api_key;
  const Callback callback;
  const std::string speaker_name;
  SharedHandle<live::Client> client;          // start() / read by stop()
  SharedHandle<live::Connection> connection;  // start() / sender, stop()
  AudioQueue audio_queue{AUDIO_QUEUE_MAXSIZE};                // capture puts, sender takes
  std::atomic<bool> running{false};                           // start(), stop() / sender
  // The sender thread runs detached (it never holds the process open); this
  // future becomes ready when its body has returned. Written by start(), read by stop().
  SharedHandle<std::shared_future<void>> send_thread;

 private:
  void _send_audio();
  // The transcript handler, on the receive thread; uses the callback and
  // speaker label as start() found them.
  static void on_message(const Callback& manager_callback, const std::string& manager_speaker_name,
                         const nlohmann::json& result);

  const DeepgramSettings settings_;
  std::atomic<bool> opened_{false};
  // Held by the sender from taking a block off the queue until its send has
  // returned (which may wait for the socket), and by put_audio() around its
  // look at the queue and its direct write: so a direct write never overtakes
  // a queued block. Only the sender ever waits for it; put_audio() tries it.
  std::mutex send_mutex_;
  std::atomic<bool> sender_running_{false};         // start() sets, sender clears / put_audio()
  std::atomic<std::size_t> direct_writes_{0};      // put_audio() / any reader
};

// The transcript handler's parsing step: the transcript at channel →
// alternatives[0] → transcript of one "Results" message, or nothing when a
// member is missing or of the wrong kind. Exposed for tests and fuzzing.
std::optional<std::string> transcript_of(const nlohmann::json& result);

}  // namespace pellamor
