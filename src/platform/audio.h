// The audio capture layer: device lists, default devices, display names, the
// loopback lookup and scoped recorders delivering 32-bit float frames. The
// production backend speaks to the PulseAudio server (or PipeWire's); tests may
// put a fake in its place through set_backend(). Every function is safe to call
// from any thread; a Recorder belongs to the thread that opened it, which
// serves it inside read() (the layer runs no thread of its own).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellamor::audio {

enum class DeviceKind { capture, output, loopback };

// A device as the layer hands it out: a plain shared value. `id` is the
// server's own name (a source for capture and loopback, a sink for output).
struct DeviceInfo {
  DeviceKind kind;
  std::string id;
  std::string description;  // the display name the desktop shows
};
using Device = std::shared_ptr<const DeviceInfo>;

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An open recorder. Closing (destruction) stops capture and frees the device.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Blocks until `frames` frames have been captured and returns exactly that
  // many samples per channel, interleaved, full scale -1.0..1.0. When the
  // device delivers nothing for more than four device periods, returns zeros
  // for the time waited. Throws Error when the device is removed or the server
  // is gone (and then never returns faster than a short back-off).
  // Delay stays bounded: frames captured before the first read are dropped,
  // and so is the older part of a backlog beyond a few device periods.
  // Between reads (while the owner reads another recorder) the frames wait
  // for the next read; none is lost while the owner keeps reading in turn.
  virtual std::vector<float> read(std::size_t frames) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Capture devices that are not monitors, in the server's order. Throws Error.
  virtual std::vector<Device> capture_devices() = 0;
  // Output devices (sinks), in the server's order. Throws Error.
  virtual std::vector<Device> output_devices() = 0;
  // The server's default source / sink. Throws Error when there is none.
  // The default capture device is always a capture endpoint: a default source
  // that is the loopback view (monitor) of an output device counts as none.
  virtual Device default_capture_device() = 0;
  virtual Device default_output_device() = 0;
  // The display name. Throws Error when it cannot be read.
  virtual std::string display_name(const Device& device) = 0;
  // Candidates: the loopback views (monitors) of the output devices, then the
  // capture devices; the first whose display name contains `name` is
  // returned. Throws Error when none does.
  virtual Device loopback_by_name(const std::string& name) = 0;
  // Opens a recorder on the device. Throws Error.
  virtual std::unique_ptr<Recorder> open_recorder(const Device& device, int rate, int channels) = 0;
};

// The backend in use: the PulseAudio one unless a test has set another.
Backend& backend();
// Replaces the backend (tests). Not to be called while another thread uses it.
void set_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> make_pulse_backend();

}  // namespace pellamor::audio
