/*
 * Captures the microphone and the monitor of the default output through PulseAudio on one
 * background thread. That thread builds its own main loop, connects, opens both record streams and
 * then takes one block from each in turn, microphone first, converting each with to_pcm_block
 * before handing it on. An atomic flag, looked at between bounded waits, ends the work from
 * outside. An error from the sound server surfaces as an exception that ends the thread and leaves
 * its text for failure().
 */
#include "capture.h"

#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <stdexcept>
#include <vector>

#include "pcm_block.h"

namespace pellamor::reference {

namespace {

// One record stream and the samples it delivered beyond the last block.
struct Recorder {
  pa_stream* stream = nullptr;
  std::vector<float> pending;
};

// Not locked: the capture thread alone creates, drives and destroys it. connect() must come before
// open(), and open() before read().
class Loop {
 public:
  Loop() : loop_(pa_mainloop_new()), context_(pa_context_new(pa_mainloop_get_api(loop_), "pellamor-reference")) {}
  // Streams go before the context and the context before the main loop, since each depends on the
  // next. A stream is null if open() was not reached or failed early.
  ~Loop() {
    for (Recorder* r : {&microphone, &loopback}) {
      if (r->stream == nullptr) continue;
      pa_stream_disconnect(r->stream);
      pa_stream_unref(r->stream);
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_UNCONNECTED) pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }

  // Connects to the sound server (the default one, or PULSE_SERVER).
  void connect() {
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) fail("connect");
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) fail("connect");
      iterate();
    }
  }

  // Opens both record streams and waits until each delivers (a monitor may
  // first stall for a while), then drops what either buffered meanwhile, so
  // that neither source keeps a start-up backlog behind the other.
  void open(const std::atomic<bool>& running) {
    microphone.stream = record(nullptr);
    loopback.stream = record("@DEFAULT_MONITOR@");
    for (Recorder* r : {&microphone, &loopback}) {
      while (running && (pa_stream_get_state(r->stream) != PA_STREAM_READY || pa_stream_readable_size(r->stream) == 0)) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(r->stream))) fail("record");
        iterate();
      }
    }
    for (Recorder* r : {&microphone, &loopback}) {
      const void* data;
      std::size_t bytes;
      while (pa_stream_readable_size(r->stream) > 0 && pa_stream_peek(r->stream, &data, &bytes) == 0 && bytes > 0) {
        pa_stream_drop(r->stream);
      }
    }
  }

  // Blocks until the recorder holds kBlockFrames samples (or `running` is
  // cleared: then returns false).
  bool read(Recorder& r, const std::atomic<bool>& running, std::vector<float>& block) {
    // Samples beyond a block wait for the next call: with kBlockFrames + 10 pending, one block is
    // returned and 10 samples stay.
    while (r.pending.size() < kBlockFrames) {
      // Tested before the stream state, because open() may return with a stream not yet ready once
      // `running` is cleared; that is a normal stop, not a failure.
      if (!running) return false;
      if (pa_stream_get_state(r.stream) != PA_STREAM_READY) fail("read");
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_readable_size(r.stream) > 0 && pa_stream_peek(r.stream, &data, &bytes) == 0 && bytes > 0) {
        const std::size_t frames = bytes / sizeof(float);
        if (data == nullptr) r.pending.insert(r.pending.end(), frames, 0.0f);  // a hole: silence
        else r.pending.insert(r.pending.end(), static_cast<const float*>(data), static_cast<const float*>(data) + frames);
        // The peeked memory is valid only until this drop, so the copy comes first.
        pa_stream_drop(r.stream);
        continue;
      }
      iterate();
    }
    block.assign(r.pending.begin(), r.pending.begin() + kBlockFrames);
    r.pending.erase(r.pending.begin(), r.pending.begin() + kBlockFrames);
    return true;
  }

  Recorder microphone, loopback;

 private:
  pa_stream* record(const char* device) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kSampleRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(pa_bytes_per_second(&format));  // 1 s at most
    attr.fragsize = static_cast<std::uint32_t>(kBlockFrames * sizeof(float));   // about one block per wake-up
    // The value -1 asks for the server's default; these three fields matter only for playback.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    pa_stream* s = pa_stream_new(context_, device ? "loopback" : "microphone", &format, nullptr);
    if (s == nullptr) fail("stream");
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(s, device, &attr, flags) < 0) {
      // No Recorder holds the stream yet, so the destructor would not release it.
      pa_stream_unref(s);
      fail("record");
    }
    return s;
  }

  // One bounded wait for the sound server, then its events.
  void iterate() {
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::chrono::microseconds(Capture::kMaxWait).count())) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      fail("main loop");
    }
  }

  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + pa_strerror(pa_context_errno(context_)));
  }

  // Declared before context_, whose initializer uses it.
  pa_mainloop* loop_;
  pa_context* context_;
};

}  // namespace

void Capture::start() {
  // Set before the thread starts, or run() could see false and quit at once.
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void Capture::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

std::string Capture::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void Capture::run() {
  // An exception leaving a thread's function would terminate the process.
  try {
    Loop loop;
    loop.connect();
    loop.open(running_);
    std::vector<float> block;
    while (running_) {
      if (!loop.read(loop.microphone, running_, block)) break;
      ++microphone_blocks_;
      microphone_.put(to_pcm_block(block.data(), block.size()));
      if (!loop.read(loop.loopback, running_, block)) break;
      ++loopback_blocks_;
      loopback_.put(to_pcm_block(block.data(), block.size()));
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(failure_mutex_);
    failure_ = e.what();
  }
}

}  // namespace pellamor::reference
