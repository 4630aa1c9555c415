#pragma once

#include "QuenvarCore/base/Random.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace quenvar {

// The DNS proof of a protected tunnel: one query over UDP to the runtime's local resolver at 127.0.0.1 port 10891,
// answered correctly within 2 s while the caller still wants the answer. A resolver that is down, slow, answering
// another id, truncated, failing or resolving to a private or reserved address all give false; nothing throws. It
// polls every 5 ms on the calling thread and creates no thread.
class NativeDesktopDNSProbe {
public:
    NativeDesktopDNSProbe() = delete;

    // Always has public IPv4 addresses.
    static constexpr std::string_view host = "dns.google";
    static constexpr std::uint16_t port = 10891;

    // `stillWanted` is asked before the query, between polls and once more after the answer: false ends the probe
    // with false at once. The query id is drawn uniformly from 1..65535 from `random`.
    static bool probe(const std::function<bool()>& stillWanted, RandomSource& random = systemRandomSource());
};

} // namespace quenvar
