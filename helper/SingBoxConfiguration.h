#pragma once

#include "QuenvarCore/config/AppRoutingMode.h"

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

// sing-box's loopback device: its SOCKS connection to Xray must not enter its own tunnel.
inline constexpr std::string_view loopbackInterfaceName = "lo";

// The route rules of the listed applications: none for the filter `all` or an empty list; else, to "direct" for
// bypass and to "xray" for onlySelected, a process_path_regex rule for application bundles (paths ending ".app",
// matching everything inside) and a process_path rule for the other paths. Each path counts as written and with its
// symbolic links resolved, once each, in ascending order.
std::vector<nlohmann::json> singBoxApplicationRules(const std::vector<std::string>& excludedPaths,
                                                    AppRoutingMode filter);

// The bytes of sing-box.json (compact, sorted keys): a tun inbound on the device `tunnelInterface` carrying the
// tunnel addresses, a SOCKS outbound to Xray on 127.0.0.1:port with the session password, a direct outbound and
// the default route on the physical interface, and the DNS rule followed by the application rules.
std::string makeSingBoxConfiguration(std::string_view physicalInterface, std::string_view password,
                                     const std::vector<std::string>& excludedPaths, AppRoutingMode filter, int port,
                                     std::string_view tunnelInterface);

} // namespace quenvar
