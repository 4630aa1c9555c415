#pragma once

#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSTransport.h"

#include <cstdint>
#include <string_view>

namespace quenvar {

// What a request over the private channel (a running core's authenticated SOCKS5 listener on 127.0.0.1) is for;
// it picks the SOCKS5 user name.
enum class NativePrivatePurpose {
    control,           // "native": session and account (POST), capacity (GET)
    runningRouteProof, // "quenvar-health": the route probe (GET)
};

std::string_view nativePrivateUsername(NativePrivatePurpose purpose) noexcept;

// The allow-list a request must pass before anything of it travels over the private channel: one of the routing
// API's own requests for the purpose, exactly at the API base; "X-Native-Transport: private-v2" and
// "X-Native-Bypass: 1"; only the twelve known header fields, each once, in printable ASCII and 8,192 bytes in all
// (the bundle's version headers included); a body of at most 2,048 bytes of UTF-8 without NUL, on POST only; the
// bearer and device of capacity and probe requests and the challenge and route of a probe well formed; a limit of
// 1 to 10,000,000; a port of at least 1025 and a password of 43 or 72 URL-safe base64 characters. Throws
// NativeRoutingError format at the first rule broken.
void validateNativePrivateRequest(const HTTPSRequest& request, std::int64_t limit, std::uint16_t port,
                                  std::string_view password, NativePrivatePurpose purpose, const BundleInfo& bundle);

} // namespace quenvar
