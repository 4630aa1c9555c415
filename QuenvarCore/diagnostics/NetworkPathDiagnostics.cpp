/*
 * Tests name resolution with one system lookup and three DNS-over-HTTPS requests side by side and
 * reports each outcome as one line. run gives every probe its own slot, waits for all of them and
 * only then joins the slots in a fixed order, so it does not matter which ends first. systemLine
 * and encryptedLine time and word a single probe, and describeResponse judges a response that came
 * back. Failures become text in a line instead of exceptions. The probes share the transport and
 * the clock without a lock, so both must bear calls from several threads at once.
 */
#include "QuenvarCore/diagnostics/NetworkPathDiagnostics.h"

#include <arpa/inet.h>
#include <array>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

// A resolver's answer is a few hundred bytes; anything far larger is not an answer.
constexpr std::size_t answerBodyCap = 64 * 1024;
constexpr int dnsTypeA = 1;
constexpr int dnsTypeAAAA = 28;

// The cast drops fractions, so 1.9 milliseconds reads "ms=1". The monotonic clock keeps a change
// of the system time out of the figure.
std::string millisecondsSince(const Clock& clock, Clock::MonotonicTime start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start);
    return "; ms=" + std::to_string(elapsed.count());
}

// in6_addr is the larger of the two binary forms, so the buffer fits either family.
bool isAddressText(int family, const std::string& text) {
    std::array<unsigned char, sizeof(in6_addr)> bytes{};
    return ::inet_pton(family, text.c_str(), bytes.data()) == 1;
}

// The fields after "result=" for a response that came back. Only counts are written: the addresses themselves stay
// out of the report.
std::string describeResponse(const HTTPSResponse& response) {
    if (response.status != 200) {
        return "http-error; status=" + std::to_string(response.status);
    }
    // The last argument makes a parse error yield a discarded value instead of an exception, so a
    // web page sent in place of JSON is reported as malformed.
    const nlohmann::json document = nlohmann::json::parse(response.body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return "malformed; status=200";
    }
    const auto status = document.find("Status");
    if (status == document.end() || !status->is_number_integer()) {
        return "malformed; status=200";
    }
    // A body of {"Status":3} gives "no-address; status=200; dns-status=3"; its answers are not
    // looked at.
    if (*status != 0) {
        return "no-address; status=200; dns-status=" + status->dump();
    }
    int addresses = 0;
    const auto answers = document.find("Answer");
    if (answers != document.end() && answers->is_array()) {
        for (const nlohmann::json& answer : *answers) {
            if (!answer.is_object()) {
                continue;
            }
            const auto type = answer.find("type");
            const auto data = answer.find("data");
            if (type == answer.end() || !type->is_number_integer() || data == answer.end() || !data->is_string()) {
                continue;
            }
            const std::string& text = data->get_ref<const std::string&>();
            // An answer may also list alias records, whose data is a name, so type and text must
            // agree before an entry counts. One alias and two IPv4 addresses give "answers=2".
            if ((*type == dnsTypeA && isAddressText(AF_INET, text)) ||
                (*type == dnsTypeAAAA && isAddressText(AF_INET6, text))) {
                ++addresses;
            }
        }
    }
    if (addresses == 0) {
        return "no-address; status=200; dns-status=0";
    }
    return "ok; status=200; answers=" + std::to_string(addresses);
}

} // namespace

NetworkPathDiagnostics::NetworkPathDiagnostics(SystemResolver& resolver, HTTPSTransport& transport, const Clock& clock)
    : NetworkPathDiagnostics(resolver, transport, clock, Options{}) {}

NetworkPathDiagnostics::NetworkPathDiagnostics(SystemResolver& resolver, HTTPSTransport& transport, const Clock& clock,
                                               Options options)
    : resolver_(resolver)
    , transport_(transport)
    , clock_(clock)
    , options_(std::move(options)) {}

std::string NetworkPathDiagnostics::systemLine(std::stop_token stop) const {
    // Taken before the lookup, so a lookup that times out shows its full waiting time.
    const Clock::MonotonicTime start = clock_.monotonicNow();
    const SystemLookup lookup = resolver_.lookup(options_.sampleName, options_.probeTimeout, stop);
    return "network.dns; path=system; code=" + std::to_string(lookup.code) + "; ipv4=" + std::to_string(lookup.ipv4) +
           "; ipv6=" + std::to_string(lookup.ipv6) + millisecondsSince(clock_, start);
}

std::string NetworkPathDiagnostics::encryptedLine(std::string_view tag, const std::string& endpoint,
                                                  std::stop_token stop) const {
    // An exception here or in the final return leaves the function, and run then keeps this
    // probe's placeholder line.
    const std::string prefix = "network.doh; path=" + std::string(tag) + "; result=";
    const Clock::MonotonicTime start = clock_.monotonicNow();
    std::string outcome;
    try {
        HTTPSRequest request;
        // The name is inserted without percent-encoding and the endpoint without a check for an
        // existing "?", so the options must hold a name that a URL takes as it is and endpoints
        // without a query.
        request.url = endpoint + "?name=" + options_.sampleName + "&type=A";
        request.headers.add("Accept", "application/dns-json");
        request.connectTimeout = options_.probeTimeout;
        request.totalTimeout = options_.probeTimeout;
        request.bodyCap = answerBodyCap;
        request.caBundle = options_.caBundle;
        request.connectTo = options_.connectTo;
        request.resolve = options_.resolve;
        outcome = describeResponse(transport_.perform(request, stop));
    } catch (const HTTPSTransportError& error) {
        outcome = "failed; error=" + std::string(transportErrorName(error.error()));
    } catch (...) {
        // Covers whatever else is thrown while the request is built, sent or described.
        outcome = "failed; error=" + std::string(transportErrorName(TransportError::other));
    }
    return prefix + outcome + millisecondsSince(clock_, start);
}

std::string NetworkPathDiagnostics::run(std::stop_token stop) const noexcept {
    try {
        if (stop.stop_requested()) {
            return std::string(cancelledLine);
        }
        // What a probe that could not even build its line (no memory) leaves in its place.
        std::array<std::string, 4> lines{
            "network.dns; path=system; code=" + std::to_string(EAI_SYSTEM) + "; ipv4=0; ipv6=0; ms=0",
            "network.doh; path=cf-host; result=failed; error=other; ms=0",
            "network.doh; path=cf-ip; result=failed; error=other; ms=0",
            "network.doh; path=google-host; result=failed; error=other; ms=0",
        };
        // Wraps a probe so that it fills its slot or leaves the placeholder there. The catch must
        // stay: an exception that escapes a thread's function terminates the process. Each slot
        // has a single writer, and produce is copied because the returned closure outlives this
        // call.
        auto guarded = [](std::string& slot, auto produce) {
            return [&slot, produce] {
                try {
                    slot = produce();
                } catch (...) {
                }
            };
        };
        const std::array<std::function<void()>, 4> probes{
            guarded(lines[0], [&] { return systemLine(stop); }),
            guarded(lines[1], [&] { return encryptedLine("cf-host", options_.endpoints.cfHost, stop); }),
            guarded(lines[2], [&] { return encryptedLine("cf-ip", options_.endpoints.cfIP, stop); }),
            guarded(lines[3], [&] { return encryptedLine("google-host", options_.endpoints.googleHost, stop); }),
        };
        {
            // Declared after lines and probes and in a block of its own, so the threads are joined
            // before anything they refer to is read below or destroyed, even when an exception
            // leaves the block.
            std::vector<std::jthread> running;
            // With the room reserved, emplace_back never has to move running threads to a larger
            // buffer.
            running.reserve(probes.size());
            for (const auto& probe : probes) {
                try {
                    // A jthread requests a stop on its own token when destroyed, but the probes
                    // watch only the caller's token, so leaving the block waits for them and does
                    // not cancel them.
                    running.emplace_back(probe);
                } catch (const std::system_error&) {
                    // No thread to spare: this probe runs here, the others still side by side.
                    probe();
                }
            }
        } // joins every probe
        // Asked again after the join, because aborted probes have left lines that would read like
        // network failures. A stop that arrives after the last probe succeeded discards the
        // results too.
        if (stop.stop_requested()) {
            return std::string(cancelledLine);
        }
        std::string report(headerLine);
        for (const std::string& line : lines) {
            report += '\n';
            report += line;
        }
        return report;
    } catch (...) {
        // Only lack of memory gets here; a shorter text is the one answer left that cannot fail further.
        return std::string(headerLine);
    }
}

} // namespace quenvar
