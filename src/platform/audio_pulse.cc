// The PulseAudio backend of the audio capture layer. Every listing opens a
// short-lived connection of its own on the calling thread, so listings share
// nothing and any thread may call them; a recorder keeps its own connection
// for its lifetime, driven by the thread that reads it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/audio.h"
#include "platform/pulse_recorder.h"
#include "platform/pulse_session.h"

namespace pellamor::audio {
namespace {

struct SourceEntry {
  std::uint32_t index;
  std::string name;
  std::string description;
  bool is_monitor;
};

struct SinkEntry {
  std::uint32_t index;
  std::string name;
  std::string description;
  std::string monitor_source;  // empty when the sink has none
};

struct ServerDefaults {
  std::string source;
  std::string sink;
};

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The state of one request while the server answers it (written by the
// callbacks, which run inside the caller's wait on the same thread).
template <typename Result>
struct Request {
  Result result{};
  bool done = false;
  bool failed = false;
};

// Sends a request (start returns its operation) and waits for its answer.
// Throws Error when it cannot be sent, the connection drops or the server
// does not answer in time.
template <typename Result, typename Start>
Result run_request(PulseSession& session, const char* what, Start start) {
  Request<Result> request;
  pa_operation* op = start(session.context(), &request);
  if (op == nullptr) throw Error(std::string("sound server: cannot ask for ") + what + ": " + session.last_error());
  session.wait_until([&] { return request.done || !session.connected(); }, Clock::now() + kServerTimeout);
  if (!request.done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!request.done) {
    throw Error(std::string("sound server: no answer for ") + what +
                (session.connected() ? "" : ": " + session.last_error()));
  }
  if (request.failed) throw Error(std::string("sound server: cannot list ") + what + ": " + session.last_error());
  return std::move(request.result);
}

template <typename Result>
void finish(Request<Result>* request, bool failed) {
  request->done = true;
  request->failed = failed;
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* request = static_cast<Request<std::vector<SourceEntry>>*>(data);
  if (eol != 0) return finish(request, eol < 0);
  request->result.push_back({info->index, text_or_empty(info->name), text_or_empty(info->description),
                             info->monitor_of_sink != PA_INVALID_INDEX});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* request = static_cast<Request<std::vector<SinkEntry>>*>(data);
  if (eol != 0) return finish(request, eol < 0);
  request->result.push_back({info->index, text_or_empty(info->name), text_or_empty(info->description),
                             info->monitor_source != PA_INVALID_INDEX ? text_or_empty(info->monitor_source_name)
                                                                      : std::string()});
}

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* request = static_cast<Request<ServerDefaults>*>(data);
  if (info != nullptr) {
    request->result.source = text_or_empty(info->default_source_name);
    request->result.sink = text_or_empty(info->default_sink_name);
  }
  finish(request, info == nullptr);
}

// Every source and every sink in the server's index order.
std::vector<SourceEntry> list_sources(PulseSession& session) {
  auto sources = run_request<std::vector<SourceEntry>>(session, "capture devices", [](pa_context* c, void* r) {
    return pa_context_get_source_info_list(c, on_source, r);
  });
  std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return sources;
}

std::vector<SinkEntry> list_sinks(PulseSession& session) {
  auto sinks = run_request<std::vector<SinkEntry>>(session, "output devices", [](pa_context* c, void* r) {
    return pa_context_get_sink_info_list(c, on_sink, r);
  });
  std::stable_sort(sinks.begin(), sinks.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return sinks;
}

ServerDefaults server_defaults(PulseSession& session) {
  return run_request<ServerDefaults>(session, "the default devices", [](pa_context* c, void* r) {
    return pa_context_get_server_info(c, on_server, r);
  });
}

Device make_device(DeviceKind kind, std::string id, std::string description) {
  return std::make_shared<const DeviceInfo>(DeviceInfo{kind, std::move(id), std::move(description)});
}

std::vector<Device> capture_devices_of(const std::vector<SourceEntry>& sources) {
  std::vector<Device> devices;
  for (const SourceEntry& source : sources) {
    if (!source.is_monitor) devices.push_back(make_device(DeviceKind::capture, source.name, source.description));
  }
  return devices;
}

class PulseBackend final : public Backend {
 public:
  std::vector<Device> capture_devices() override {
    PulseSession session;
    return capture_devices_of(list_sources(session));
  }

  std::vector<Device> output_devices() override {
    PulseSession session;
    std::vector<Device> devices;
    for (const SinkEntry& sink : list_sinks(session)) {
      devices.push_back(make_device(DeviceKind::output, sink.name, sink.description));
    }
    return devices;
  }

  Device default_capture_device() override {
    PulseSession session;
    const std::string name = server_defaults(session).source;
    if (!name.empty()) {
      for (const SourceEntry& source : list_sources(session)) {
        if (source.name != name) continue;
        // The server falls back to a monitor when no microphone is present, and
        // a user may pick one. That is the loopback view of an output device:
        // taken as the microphone, every interviewer sentence would be captured
        // twice. It counts as no default capture device at all.
        if (source.is_monitor) break;
        return make_device(DeviceKind::capture, source.name, source.description);
      }
    }
    throw Error("the sound server has no default capture device");
  }

  Device default_output_device() override {
    PulseSession session;
    const std::string name = server_defaults(session).sink;
    if (!name.empty()) {
      for (const SinkEntry& sink : list_sinks(session)) {
        if (sink.name == name) return make_device(DeviceKind::output, sink.name, sink.description);
      }
    }
    throw Error("the sound server has no default output device");
  }

  std::string display_name(const Device& device) override {
    if (!device) throw Error("no device");
    return device->description;
  }

  Device loopback_by_name(const std::string& name) override {
    PulseSession session;
    const std::vector<SinkEntry> sinks = list_sinks(session);
    const std::vector<SourceEntry> sources = list_sources(session);
    // The monitor of an output device bears that device's name, and is
    // compared before any capture device.
    for (const SinkEntry& sink : sinks) {
      if (!sink.monitor_source.empty() && sink.description.find(name) != std::string::npos) {
        return make_device(DeviceKind::loopback, sink.monitor_source, sink.description);
      }
    }
    for (const Device& device : capture_devices_of(sources)) {
      if (device->description.find(name) != std::string::npos) return device;
    }
    throw Error("no loopback device matches \"" + name + "\"");
  }

  std::unique_ptr<Recorder> open_recorder(const Device& device, int rate, int channels) override {
    return std::make_unique<PulseRecorder>(device, rate, channels);
  }
};

}  // namespace

std::shared_ptr<Backend> make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace pellamor::audio
