/*
 * Takes the port numbers out of the service URLs in services/constants.h, with 0 standing for a
 * URL that names no valid port on 127.0.0.1.
 */
#include "support/service_ports.h"

#include "services/constants.h"

namespace pellamor::test {

std::uint16_t loopback_port(std::string_view url) {
  constexpr std::string_view kHost = "://127.0.0.1:";
  const auto at = url.find(kHost);
  if (at == std::string_view::npos) return 0;
  std::size_t i = at + kHost.size();
  unsigned port = 0;
  std::size_t digits = 0;
  // Six digits cannot overflow port, yet suffice to see that 65536 is too large. "8080/v1" gives
  // 8080, while "8080x" fails the check on the next character.
  for (; i < url.size() && url[i] >= '0' && url[i] <= '9' && digits < 6; ++i, ++digits) {
    port = port * 10 + static_cast<unsigned>(url[i] - '0');
  }
  if (digits == 0 || port == 0 || port > 65535) return 0;
  if (i < url.size() && url[i] != '/' && url[i] != '?') return 0;
  return static_cast<std::uint16_t>(port);
}

std::optional<ServicePorts> built_in_service_ports() {
  const ServicePorts ports{loopback_port(CLOUD_STORAGE_URL), loopback_port(SPEECH_SERVICE_URL),
                           loopback_port(AI_SERVICE_URL)};
  // All or nothing: one URL without a loopback port makes the whole result empty.
  if (ports.key_document == 0 || ports.speech == 0 || ports.ai == 0) return std::nullopt;
  return ports;
}

}  // namespace pellamor::test
