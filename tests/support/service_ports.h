// The loopback ports a test build's program is pointed at. scripts/test
// gives each build tree its own three ports when it configures the tree and
// builds them into the program's service addresses; the stand-ins take them
// from those same addresses, so the two cannot disagree. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellamor::test {

// The port of a "scheme://127.0.0.1:PORT[/...]" address; 0 for any other address.
std::uint16_t loopback_port(std::string_view url);

struct ServicePorts {
  std::uint16_t key_document = 0;
  std::uint16_t speech = 0;
  std::uint16_t ai = 0;
};

// The ports of the program's built-in addresses; nothing when one of them is
// not on the loopback (a build not configured for the tests).
std::optional<ServicePorts> built_in_service_ports();

}  // namespace pellamor::test
