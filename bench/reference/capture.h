// The capture thread: its own PulseAudio main loop (iterated by the thread
// itself), one record stream on the default microphone and one on the monitor
// of the default output device, 16 kHz mono float. Each cycle reads one block
// of the microphone, then one of the loopback, paced by the reads, converts
// each to 16-bit PCM and puts it into its source's sender without waiting.
// start(), stop() and the accessors belong to the thread that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sender.h"

namespace pellamor::reference {

class Capture {
 public:
  static constexpr std::chrono::milliseconds kMaxWait{200};  // longest single wait for the sound server

  // Both senders must outlive the capture.
  Capture(Sender& microphone, Sender& loopback) : microphone_(microphone), loopback_(loopback) {}
  ~Capture() { stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void start();
  // Ends the capture after at most one cycle plus kMaxWait and joins the thread.
  void stop();
  // Blocks read from the microphone and from the loopback so far.
  std::uint64_t microphone_blocks() const { return microphone_blocks_.load(); }
  std::uint64_t loopback_blocks() const { return loopback_blocks_.load(); }
  // Why the capture ended early ("" when it did not).
  std::string failure() const;

 private:
  void run();  // the capture thread

  Sender& microphone_;
  Sender& loopback_;
  std::thread thread_;
  std::atomic<bool> running_{false};  // set by start(), cleared by stop(); read by the capture thread
  std::atomic<std::uint64_t> microphone_blocks_{0}, loopback_blocks_{0};  // capture thread → any
  mutable std::mutex failure_mutex_;
  std::string failure_;  // under failure_mutex_ (capture thread → any)
};

}  // namespace pellamor::reference
