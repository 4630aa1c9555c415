#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarVPN/routing/NativeAPISession.h"
#include "QuenvarVPN/routing/NativeCapacitySnapshot.h"
#include "QuenvarVPN/routing/NativeCatalog.h"
#include "QuenvarVPN/routing/NativeDesktopCurlHTTP.h"
#include "QuenvarVPN/routing/NativeProbeEndpoint.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

// The readers fail only with their own errors; any other exception escapes and ends the run.
template <typename Read>
void attempt(Read read) {
    try {
        read();
    } catch (const quenvar::NativeRoutingError&) {
    } catch (const quenvar::StrictJSONError&) {
    } catch (const nlohmann::json::exception&) {
    }
}

} // namespace

// The routing API's documents and the curl transport's output: the session and its catalog, capacity, route proof,
// probe endpoint, curl's response heads and its timing trailer. A read catalog keeps its routes' configurations as
// compact JSON objects, a read curl reply holds at most its limit, and a probe endpoint holds a 43-character
// password.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const quenvar::Url link = *quenvar::Url::parse("https://sub.quenvar.net/AbCdEf0123456789");
    static const quenvar::SystemClock clock;

    attempt([&] {
        const quenvar::NativeCatalog catalog = quenvar::NativeCatalog::fromJSON(bytes, 1'700'000'000);
        for (const quenvar::NativeRoute& route : catalog.routes) {
            if (!nlohmann::json::parse(route.configuration).is_object()) {
                std::abort();
            }
            attempt([&] { (void)route.verifyProof(bytes, catalog.revision, "challenge", 1'700'000'000); });
        }
        attempt([&] {
            (void)quenvar::NativeCapacitySnapshot::fromJSON(bytes, catalog.revision, catalog.routes, true,
                                                            catalog.validUntil, 1'700'000'000);
        });
    });
    attempt([&] {
        quenvar::NativeServerReply reply;
        reply.data = std::string(bytes);
        reply.serverSeconds = 1'700'000'000;
        reply.started = quenvar::nativeUptimeSeconds(clock);
        (void)quenvar::NativeAPISession::fromReply(reply, link, "0123456789abcdef0123456789abcdef", false, clock);
    });
    attempt([&] {
        if (quenvar::NativeProbeEndpoint::parse(bytes).password.size() != 43) {
            std::abort();
        }
    });
    attempt([&] {
        if (quenvar::NativeDesktopCurlHTTP::parseOutput(bytes, 4096, 0).data.size() > 4096) {
            std::abort();
        }
    });
    attempt([&] { (void)quenvar::parseCurlTiming(bytes); });
    return 0;
}
