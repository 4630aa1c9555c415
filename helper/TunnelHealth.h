#pragma once

#include "QuenvarCore/process/NativeDesktopCommand.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// Proves that HTTPS gets through a session: /usr/bin/curl against two public 204 endpoints over the capture path
// (out of the tunnel interface, or through the local SOCKS port) and, with a password, the transport path (through
// the core's health SOCKS port). No state: one check is one call with its own time-out.
struct TunnelHealth {
    enum class Path { capture, transport };

    // A core's local health SOCKS endpoint on 127.0.0.1: its port and the session's password. The password is a
    // secret: it is never logged.
    struct CoreProxy {
        std::uint16_t port = 0;
        std::string password;

        friend bool operator==(const CoreProxy&, const CoreProxy&) = default;
    };

    struct Endpoint {
        std::string_view url;
        std::string_view host; // names the endpoint in the detail lines
    };
    // Tried in this order; both answer 204 with an empty body.
    static constexpr std::array<Endpoint, 2> endpoints{{
        {"https://www.gstatic.com/generate_204", "www.gstatic.com"},
        {"https://cp.cloudflare.com/generate_204", "cp.cloudflare.com"},
    }};
    // The account of the core's health inbound.
    static constexpr std::string_view healthUser = "quenvar-health";
    static constexpr long long outputCap = 512;
    static constexpr long long errorCap = 4096;

    struct Outcome {
        bool ok = false;              // every requested path passed and the caller still wanted the result
        std::string details;          // the detail lines, joined with line feeds
        bool systemDNSFailed = false; // transport passed while both capture runs failed in name resolution
        std::set<Path> passedPaths;
        bool joined = true; // every curl child was reaped or terminated
    };

    // One started curl run as the check drives it.
    class Run {
    public:
        virtual ~Run() = default;
        // None while the child runs; its result once it has ended.
        virtual std::optional<NativeDesktopCommand::Result> poll() = 0;
        virtual bool terminate(int graceMilliseconds, int killMilliseconds) = 0;
    };

    // Where the check starts its runs, reads its clock and sleeps; the system one uses NativeDesktopCommand and the
    // monotonic clock.
    class Runner {
    public:
        virtual ~Runner() = default;
        // Throws when the run cannot be started.
        virtual std::unique_ptr<Run> start(const std::string& executable, std::vector<std::string> arguments,
                                           std::string input, std::map<std::string, std::string> environment,
                                           long long outputLimit, long long errorLimit) = 0;
        virtual std::chrono::steady_clock::time_point now() = 0;
        virtual void sleep(std::chrono::milliseconds duration) = 0;

        static Runner& system();
    };

    // One check. `shouldContinue` answers whether the result is still wanted; callers pass 10889 and 10890 as the
    // ports and a time-out of at most 6 s. Never throws; no curl child outlives the call unless `joined` is false.
    static Outcome check(const std::optional<std::string>& interfaceName, std::uint16_t capturePort,
                         std::uint16_t healthPort, const std::optional<std::string>& password, double timeoutSeconds,
                         const std::function<bool()>& shouldContinue);
    static Outcome check(const std::optional<std::string>& interfaceName, std::uint16_t capturePort,
                         std::uint16_t healthPort, const std::optional<std::string>& password, double timeoutSeconds,
                         const std::function<bool()>& shouldContinue, Runner& runner);

    // curl could not resolve the host (6), or timed out while still resolving (28 before any time was spent).
    static bool isResolverFailure(int status, std::string_view output, std::string_view errors);
    // Exit status 0 and HTTP status 204 as the write-out's first field.
    static bool isNoContent(int status, std::string_view output);
    // The time-out as curl reads it: the shortest round-trip decimal with at least one digit after the point.
    static std::string secondsText(double seconds);
    // 32 to 128 ASCII letters, digits and hyphens: nothing that could break out of curl's configuration line.
    static bool isValidProbePassword(std::string_view password);
};

} // namespace quenvar
