// A recorder on one PulseAudio source (a microphone or a sink's monitor),
// delivering 32-bit float frames at the rate and channel count asked for.
// It keeps its own connection to the server, so a failing recorder never
// disturbs another, and that connection's loop is driven by read() itself:
// no thread of its own, the server's messages are taken in only while the
// owner reads. Only the thread that opened it may use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/pulse_session.h"

namespace pellamor::audio {

// One device period: the server hands over about this much audio at a time.
inline constexpr std::chrono::milliseconds kDevicePeriod{32};
// With nothing from the device for this long, a read returns made-up silence.
inline constexpr std::chrono::milliseconds kSilenceAfter = 4 * kDevicePeriod;
// Audio older than this (beyond the frames asked for) is dropped, so a stream
// that stalled and then caught up does not keep a constant delay.
inline constexpr std::chrono::milliseconds kMaxBacklog = 5 * kDevicePeriod;
// A failing read never returns sooner than this after it was called.
inline constexpr std::chrono::milliseconds kFailedReadBackoff{20};
// Longest stretch the server keeps for a recorder while it is not read (for
// instance while the owner reads another recorder); beyond it the server
// drops the oldest audio.
inline constexpr std::chrono::seconds kMaxBuffered{1};

class PulseRecorder final : public Recorder {
 public:
  // Opens a record stream on the device's source. Throws Error when the
  // server is unreachable, the device is gone or the format is refused.
  PulseRecorder(const Device& device, int rate, int channels);
  // Disconnects: capture stops and the server frees the device.
  ~PulseRecorder() override;
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  // See Recorder::read. Frames captured before the first read are dropped.
  // Between reads the captured audio waits in the server (up to
  // kMaxBuffered) and is taken in by the next read.
  std::vector<float> read(std::size_t frames) override;

 private:
  void close_stream();
  bool stream_ready() const;
  std::string failure() const;
  bool drain_stream();      // every fragment the stream holds into pending_; whether there was any
  void drop_stale_audio();  // before the first read: all captured so far, here and in the server
  void make_up_silence(Clock::time_point now, std::size_t missing_frames);
  std::size_t backlog_frames() const;
  void trim_backlog(std::size_t wanted_samples);
  [[noreturn]] void fail(Clock::time_point read_started, const std::string& why);

  PulseSession session_;
  pa_stream* stream_ = nullptr;
  const int rate_;
  const int channels_;
  std::string description_;
  std::vector<float> pending_;    // samples captured or made up, not yet returned
  bool first_read_ = true;
  bool silent_ = false;           // the device delivers nothing; zeros are made up in real time
  Clock::time_point audio_until_; // wall time the samples handed out or pending account for
};

}  // namespace pellamor::audio
