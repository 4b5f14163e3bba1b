// Temporary stand-ins until the service implementations land (removed on merge).
#include "services/deepgram_manager.h"
#include "services/gemini_client.h"
#include "services/key_document.h"
#include "services/windows_audio_helper.h"
#include "platform/com.h"
#include "platform/http_client.h"

namespace pellamor {
DeepgramManager::DeepgramManager(std::string k, Callback c, std::string s, DeepgramSettings st)
    : api_key(std::move(k)), callback(std::move(c)), speaker_name(std::move(s)), settings_(std::move(st)) {}
DeepgramManager::~DeepgramManager() = default;
void DeepgramManager::start() { running = true; }
void DeepgramManager::stop() { running = false; }
void DeepgramManager::_send_audio() {}
std::optional<std::string> transcript_of(const nlohmann::json&) { return std::nullopt; }

struct GeminiClient::Service {};
GeminiClient::GeminiClient(const std::string& key, GeminiSettings) {
  if (key.empty()) throw std::invalid_argument("empty key");
}
namespace {
struct Empty : PieceStream {
  std::optional<std::string> next() override { return std::nullopt; }
};
}  // namespace
std::unique_ptr<PieceStream> GeminiClient::generate_response_stream(std::string, std::string) const {
  return std::make_unique<Empty>();
}
std::pair<std::string, std::string> fetch_api_keys_from_cloud() { return {}; }
std::pair<std::string, std::string> fetch_api_keys_from_cloud(const KeyFetchOptions&) { return {}; }

void DeviceMap::insert_or_assign(const std::string& name, audio::Device device) {
  for (auto& e : entries_)
    if (e.first == name) { e.second = device; return; }
  entries_.emplace_back(name, device);
}
audio::Device DeviceMap::find(const std::string& name) const {
  for (auto& e : entries_)
    if (e.first == name) return e.second;
  return nullptr;
}
std::vector<std::string> DeviceMap::names() const {
  std::vector<std::string> n;
  for (auto& e : entries_) n.push_back(e.first);
  return n;
}
bool WindowsAudioHelper::initialize_com(int) { return true; }
void WindowsAudioHelper::uninitialize_com() {}
std::pair<DeviceMap, DeviceMap> WindowsAudioHelper::get_audio_devices_safe() { return {}; }
namespace com {
HRESULT CoInitializeEx(int) { return S_OK; }
}
namespace audio {
namespace {
struct NoBackend : Backend {
  std::vector<Device> capture_devices() override { throw Error("no sound server"); }
  std::vector<Device> output_devices() override { throw Error("no sound server"); }
  Device default_capture_device() override { throw Error("no sound server"); }
  Device default_output_device() override { throw Error("no sound server"); }
  std::string display_name(const Device&) override { throw Error("no sound server"); }
  Device loopback_by_name(const std::string&) override { throw Error("no sound server"); }
  std::unique_ptr<Recorder> open_recorder(const Device&, int, int) override { throw Error("no sound server"); }
};
}  // namespace
Backend& backend() {
  static NoBackend b;
  return b;
}
}  // namespace audio
}  // namespace pellamor
