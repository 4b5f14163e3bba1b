#include "platform/pulse_recorder.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace pellamor::audio {
namespace {

// Frames per server fragment: one block of the capture loop.
constexpr std::size_t kFragmentFrames = 512;
// Longest wait for the server to drop what it holds before the first read; a
// server slower than this only lets some stale audio through, which the
// backlog bound then cuts.
constexpr std::chrono::milliseconds kFlushTimeout{100};
// A read that holds part of a block takes in pieces again this long before
// the rest can have been captured (the server's own delay in handing a piece
// over), so waiting out the gap adds no delay to the block.
constexpr std::chrono::milliseconds kWakeAhead{8};

Clock::duration frames_to_duration(std::size_t frames, int rate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      static_cast<std::int64_t>(frames) * 1'000'000'000 / rate));
}

}  // namespace

PulseRecorder::PulseRecorder(const Device& device, int rate, int channels)
    : rate_(rate), channels_(channels) {
  if (!device) throw Error("no device to record");
  if (device->kind == DeviceKind::output) {
    throw Error("\"" + device->description + "\" is an output device; record its loopback device");
  }
  description_ = device->description;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(std::max(rate, 0)),
                            static_cast<std::uint8_t>(std::clamp(channels, 0, 255))};
  if (rate <= 0 || channels <= 0 || !pa_sample_spec_valid(&spec)) {
    throw Error("unsupported capture format: " + std::to_string(rate) + " Hz, " +
                std::to_string(channels) + " channels");
  }
  const std::size_t frame_bytes = pa_frame_size(&spec);
  pa_buffer_attr attr;
  // maxlength bounds both the server's queue for this stream and the one in
  // this process: what piles up while the owner reads another recorder.
  attr.maxlength = static_cast<std::uint32_t>(pa_bytes_per_second(&spec) * kMaxBuffered.count());
  attr.fragsize = static_cast<std::uint32_t>(kFragmentFrames * frame_bytes);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  stream_ = pa_stream_new(session_.context(), "Pellamor capture", &spec, nullptr);
  if (stream_ == nullptr) throw Error("cannot open \"" + description_ + "\": " + session_.last_error());
  // DONT_MOVE: a removed device fails the stream instead of the server
  // quietly moving it to another source.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream_, device->id.c_str(), &attr, flags) < 0) {
    const std::string why = session_.last_error();
    close_stream();
    throw Error("cannot open \"" + description_ + "\": " + why);
  }
  session_.wait_until(
      [this] {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || !session_.connected();
      },
      Clock::now() + kServerTimeout);
  if (stream_ready()) return;
  const std::string why = pa_stream_get_state(stream_) == PA_STREAM_CREATING && session_.connected()
                              ? std::string("no answer in time")
                              : session_.last_error();
  close_stream();
  throw Error("cannot open \"" + description_ + "\": " + why);
}

PulseRecorder::~PulseRecorder() { close_stream(); }

void PulseRecorder::close_stream() {
  if (stream_ == nullptr) return;
  // The session disconnects right after (it is destroyed with this
  // recorder), which ends the stream on the server in any case.
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

bool PulseRecorder::stream_ready() const {
  return session_.connected() && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

std::string PulseRecorder::failure() const {
  if (!session_.connected()) return "sound server connection lost: " + session_.last_error();
  if (pa_context_errno(session_.context()) == PA_ERR_KILLED) {
    return "capture device \"" + description_ + "\" was removed";
  }
  return "capture from \"" + description_ + "\" stopped: " + session_.last_error();
}

bool PulseRecorder::drain_stream() {
  bool got = false;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    const std::size_t samples = bytes / sizeof(float);
    if (data == nullptr) {
      pending_.insert(pending_.end(), samples, 0.0f);  // a hole in the stream
    } else {
      const std::size_t old = pending_.size();
      pending_.resize(old + samples);
      std::memcpy(pending_.data() + old, data, samples * sizeof(float));
    }
    pa_stream_drop(stream_);
    got = true;
  }
  if (got) {
    silent_ = false;
    audio_until_ = Clock::now();
  }
  return got;
}

void PulseRecorder::drop_stale_audio() {
  if (stream_ready()) {
    // The server may still hold audio it has not sent yet: ask it to drop
    // that. Its answer comes after everything it sent before, so once it is
    // here all the stale audio is in this process and goes below.
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) {
      session_.wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !stream_ready(); },
                          Clock::now() + kFlushTimeout);
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (stream_ready()) drain_stream();
  }
  pending_.clear();
}

void PulseRecorder::make_up_silence(Clock::time_point now, std::size_t missing_frames) {
  silent_ = true;
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(now - audio_until_);
  const auto frames = static_cast<std::size_t>(waited.count() * rate_ / 1'000'000'000);
  // Silence older than the backlog bound would be dropped at once: skip it.
  const std::size_t kept = std::min(frames, missing_frames + backlog_frames());
  pending_.insert(pending_.end(), kept * channels_, 0.0f);
  audio_until_ = kept == frames ? audio_until_ + frames_to_duration(frames, rate_) : now;
}

std::size_t PulseRecorder::backlog_frames() const {
  return static_cast<std::size_t>(kMaxBacklog.count()) * static_cast<std::size_t>(rate_) / 1000;
}

void PulseRecorder::trim_backlog(std::size_t wanted_samples) {
  const std::size_t limit = wanted_samples + backlog_frames() * static_cast<std::size_t>(channels_);
  if (pending_.size() <= limit) return;
  // Keep only the newest frames this read asks for: the older ones are late.
  pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(wanted_samples));
}

void PulseRecorder::fail(Clock::time_point read_started, const std::string& why) {
  std::this_thread::sleep_until(read_started + kFailedReadBackoff);
  throw Error(why);
}

std::vector<float> PulseRecorder::read(std::size_t frames) {
  const Clock::time_point started = Clock::now();
  const std::size_t wanted = frames * static_cast<std::size_t>(channels_);
  // Take in whatever the server sent while the owner was busy elsewhere
  // (reading the other recorder, converting, handing blocks over), without
  // waiting: the backlog bound below must see all of it.
  session_.wait_once(started);
  if (first_read_) {
    drop_stale_audio();
    first_read_ = false;
    silent_ = false;
    audio_until_ = Clock::now();
  }
  for (;;) {
    if (!stream_ready()) fail(started, failure());
    const bool got = drain_stream();
    trim_backlog(wanted);
    if (pending_.size() >= wanted) {
      std::vector<float> out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(wanted));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(wanted));
      return out;
    }
    const std::size_t missing_frames = (wanted - pending_.size()) / static_cast<std::size_t>(channels_);
    const Clock::time_point deadline =
        silent_ ? audio_until_ + frames_to_duration(missing_frames, rate_) : audio_until_ + kSilenceAfter;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      make_up_silence(now, missing_frames);
      continue;
    }
    if (got) {
      // A piece came but not the whole block: the server hands over smaller
      // pieces while its device runs at a lower latency for some other
      // client. The rest cannot be here before it has been captured, so
      // rather than wake for every piece, wait until shortly before then.
      const Clock::time_point rest_captured = audio_until_ + frames_to_duration(missing_frames, rate_) - kWakeAhead;
      if (rest_captured > now) std::this_thread::sleep_until(std::min(rest_captured, deadline));
    }
    session_.wait_once(deadline);
  }
}

}  // namespace pellamor::audio
