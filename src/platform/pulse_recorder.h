// A recorder on one PulseAudio source (a microphone or a sink's monitor),
// delivering 32-bit float frames at the rate and channel count asked for.
// It keeps its own connection to the server, so a failing recorder never
// disturbs another. Only the thread that opened it may use it.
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

class PulseRecorder final : public Recorder {
 public:
  // Opens a record stream on the device's source. Throws Error when the
  // server is unreachable, the device is gone or the format is refused.
  PulseRecorder(const Device& device, int rate, int channels);
  ~PulseRecorder() override;
  PulseRecorder(const PulseRecorder&) = delete;
  PulseRecorder& operator=(const PulseRecorder&) = delete;

  // See Recorder::read. Frames captured before the first read are dropped.
  std::vector<float> read(std::size_t frames) override;

 private:
  void close_stream();            // loop lock held
  bool stream_ready() const;      // loop lock held
  std::string failure() const;    // loop lock held
  void drain_stream();            // loop lock held: every captured fragment into pending_
  void make_up_silence(Clock::time_point now, std::size_t missing_frames);
  std::size_t backlog_frames() const;
  void trim_backlog(std::size_t wanted_samples);
  [[noreturn]] void fail(Clock::time_point read_started, const std::string& why);

  // What the read callback needs: it wakes the reading thread only once the
  // stream holds the bytes the waiting read still lacks (0 = on any data),
  // not for every piece the server sends. wanted_bytes: loop lock held.
  struct ReadWake {
    PulseSession* session;
    std::size_t wanted_bytes = 0;
  };
  static void on_read(pa_stream*, std::size_t readable, void* wake);  // loop thread

  PulseSession session_;
  ReadWake read_wake_{&session_};
  pa_stream* stream_ = nullptr;
  const int rate_;
  const int channels_;
  std::string description_;
  // Owned by the reading thread:
  std::vector<float> pending_;    // samples captured or made up, not yet returned
  bool first_read_ = true;
  bool silent_ = false;           // the device delivers nothing; zeros are made up in real time
  Clock::time_point audio_until_; // wall time the samples handed out or pending account for
};

}  // namespace pellamor::audio
