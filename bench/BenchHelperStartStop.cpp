// Starts and stops the installed helper daemon 20 times per backend against the stand-in cores, in one
// HelperDaemonWorld (root only), and splits the median start and stop into what the helper waits for and its own
// share. All times are steady_clock (CLOCK_MONOTONIC, one clock for every process here; the world has no time
// namespace):
// - total: around the socket exchange alone (connect to reply line), inside the client namespaces;
// - stand-ins: on start, from each core's first statement in main to its "ready" stamp (inbounds and tunnel up), as
//   the stand-in records it; on stop, from its "terminating" stamp (SIGTERM arrived) to the process being gone, seen
//   on a pidfd of our own, so the kernel's teardown of the tunnel counts as the core's. With sing-box both cores
//   count; the helper waits for them one after the other;
// - curl check: right after each start, the same check the helper ran (TunnelHealth::check: the same curl commands,
//   tunnel interface and session password) polled every 1 ms instead of 25 ms, so it times curl, not the poll;
// - helper: the rest. That is the socket round trip, the exec of each core until its main, the helper's files, route
//   look-ups, DNS lease and proxy settings (with the programs they run), and the overshoot of each poll.
// Each row prints the helper's share beside its bound: every stop within 20 ms beyond the cores' exit (which holds
// the kernel's removal of the tunnel device), the proxy start within 40 ms, a tunnel start within the granularity of
// the waits on its road plus 10 ms. The program fails only when a cycle fails.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/platform/Pidfd.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "helper/HelperSession.h"
#include "helper/LocalInbounds.h"
#include "helper/TunnelHealth.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/HelperDaemonWorld.h"
#include "tests/support/StandIns.h"
#include "tests/unit/config/LocationFixtures.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr int cyclesPerBackend = 20;
// TunnelHealth polls its curl runs every 25 ms.
constexpr Milliseconds checkPollInterval{25};
constexpr Milliseconds slack{10};
constexpr Milliseconds stopAim{20};
constexpr Milliseconds proxyStartAim{40};

double milliseconds(SteadyClock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The start configuration the application sends for a location of the service, with this backend.
std::string startConfiguration(ConnectionBackend backend) {
    HelperBackendSettings settings;
    settings.mode = backend;
    return makeRuntimeConfiguration(fixtures::routeConfiguration().dump(), settings, {});
}

struct Wait {
    const char* name;
    Milliseconds interval;
};

// The waits on each road and how often each polls.
std::vector<Wait> startWaits(ConnectionBackend backend) {
    std::vector<Wait> waits = {{"port 10890", HelperSession::portPollInterval}};
    if (backend != ConnectionBackend::xrayTUN) {
        waits.push_back({"port 10889", HelperSession::portPollInterval});
    }
    if (backend != ConnectionBackend::systemProxy) {
        waits.push_back({"tunnel", HelperSession::tunnelPollInterval});
        waits.push_back({"port 10891", HelperSession::portPollInterval});
    }
    waits.push_back({"curl check", checkPollInterval});
    return waits;
}

Milliseconds bound(const std::vector<Wait>& waits) {
    Milliseconds sum = slack;
    for (const Wait& wait : waits) {
        sum += wait.interval;
    }
    return sum;
}

std::string describe(const std::vector<Wait>& waits) {
    std::string text;
    for (const Wait& wait : waits) {
        text += std::string(wait.name) + " " + std::to_string(wait.interval.count()) + ", ";
    }
    return "waits: " + text + "+ " + std::to_string(slack.count());
}

struct Bound {
    Milliseconds limit;
    std::string reason;
};

Bound startBound(ConnectionBackend backend) {
    if (backend == ConnectionBackend::systemProxy) {
        return {proxyStartAim, "the aim for the proxy start"};
    }
    const std::vector<Wait> waits = startWaits(backend);
    return {bound(waits), describe(waits)};
}

Bound stopBound() {
    return {stopAim, "the aim for every stop, beyond the cores' exit"};
}

// The check of the helper with a 1 ms poll instead of its 25 ms.
class PromptRunner final : public TunnelHealth::Runner {
public:
    std::unique_ptr<TunnelHealth::Run> start(const std::string& executable, std::vector<std::string> arguments,
                                             std::string input, std::map<std::string, std::string> environment,
                                             long long outputLimit, long long errorLimit) override {
        return Runner::system().start(executable, std::move(arguments), std::move(input), std::move(environment),
                                      outputLimit, errorLimit);
    }
    SteadyClock::time_point now() override { return SteadyClock::now(); }
    void sleep(Milliseconds) override { std::this_thread::sleep_for(1ms); }
};

class Bench {
public:
    Bench() { daemon_.startHelper(); }

    void run(ConnectionBackend backend) {
        const std::string name(displayName(backend));
        const std::string configuration = startConfiguration(backend);
        std::vector<double> startTotal, startCores, startCurl, startHelper;
        std::vector<std::pair<std::string, std::vector<double>>> timeline;
        std::vector<double> stopTotal, stopCores, stopHelper;
        for (int cycle = 1; cycle <= cyclesPerBackend; ++cycle) {
            const std::string where = name + ", cycle " + std::to_string(cycle) + ": ";
            const std::vector<StandInCore> cores = backend == ConnectionBackend::singBoxTUN
                                                       ? std::vector{StandInCore::singBox, StandInCore::xray}
                                                       : std::vector{StandInCore::xray};
            daemon_.inClient([&] {
                for (StandInCore core : {StandInCore::xray, StandInCore::singBox}) {
                    std::filesystem::remove(daemon_.coreExecutable(core).string() + ".times.json");
                }
            });

            const SteadyClock::time_point startSent = SteadyClock::now();
            const Exchange started = exchange({"start", encodeBase64(configuration)});
            if (!started.reply.ok) {
                throw std::runtime_error(where + "the start failed: " + started.reply.message + "\n" + journal());
            }
            std::vector<StandInTimes> times;
            SteadyClock::duration readiness{};
            for (StandInCore core : cores) {
                const std::optional<StandInTimes> record = coreTimes(core);
                if (!record || record->started < startSent) {
                    throw std::runtime_error(where + "no ready stamp of this start from " +
                                             daemon_.coreExecutable(core).filename().string());
                }
                readiness += record->ready - record->started;
                times.push_back(*record);
            }
            const SteadyClock::duration curl = timeCheck(backend, where);
            startTotal.push_back(milliseconds(started.elapsed));
            startCores.push_back(milliseconds(readiness));
            startCurl.push_back(milliseconds(curl));
            startHelper.push_back(milliseconds(started.elapsed - readiness - curl));
            addTimeline(started.reply.message, timeline);

            std::vector<std::unique_ptr<GoneWatch>> watches;
            for (const StandInTimes& record : times) {
                watches.push_back(std::make_unique<GoneWatch>(record.pid));
            }
            const Exchange stopped = exchange({"stop", std::nullopt});
            if (!stopped.reply.ok || stopped.reply.running || stopped.reply.message != SessionMessages::stopped) {
                throw std::runtime_error(where + "the stop failed: " + stopped.reply.message + "\n" + journal());
            }
            SteadyClock::duration exits{};
            for (std::size_t index = 0; index < cores.size(); ++index) {
                const std::optional<SteadyClock::time_point> gone = watches[index]->gone();
                const std::optional<StandInTimes> record = coreTimes(cores[index]);
                if (!gone || !record || !record->terminating) {
                    throw std::runtime_error(where + daemon_.coreExecutable(cores[index]).filename().string() +
                                             " did not end on SIGTERM");
                }
                exits += *gone - *record->terminating;
            }
            stopTotal.push_back(milliseconds(stopped.elapsed));
            stopCores.push_back(milliseconds(exits));
            stopHelper.push_back(milliseconds(stopped.elapsed - exits));
        }

        std::printf("\n%s (%d cycles; ms, the median of each figure on its own)\n", name.c_str(), cyclesPerBackend);
        std::printf("  start %6.1f = stand-ins' readiness %5.1f + curl check %5.1f + helper %5.1f\n",
                    median(startTotal), median(startCores), median(startCurl), median(startHelper));
        std::string events;
        for (const auto& [event, values] : timeline) {
            events += (events.empty() ? "" : ", ") + event + " " + std::to_string(std::lround(median(values)));
        }
        std::printf("        the daemon's own timeline: %s\n", events.c_str());
        verdict(median(startHelper), startBound(backend));
        std::printf("  stop  %6.1f = stand-ins' exit %5.1f + helper %5.1f\n", median(stopTotal), median(stopCores),
                    median(stopHelper));
        verdict(median(stopHelper), stopBound());
    }

private:
    struct Exchange {
        HelperResponse reply;
        SteadyClock::duration elapsed{};
    };

    // Waits on a pidfd of its own for the core to be gone.
    class GoneWatch {
    public:
        explicit GoneWatch(int pid)
            : pidfd_(openPidfd(pid)) {
            if (!pidfd_) {
                return;
            }
            thread_ = std::thread([this] {
                pollfd entry{pidfd_.get(), POLLIN, 0};
                int ready;
                do {
                    ready = ::poll(&entry, 1, 15'000);
                } while (ready < 0 && errno == EINTR);
                if (ready > 0) {
                    gone_ = SteadyClock::now();
                }
            });
        }
        GoneWatch(const GoneWatch&) = delete;
        GoneWatch& operator=(const GoneWatch&) = delete;
        ~GoneWatch() {
            if (thread_.joinable()) {
                thread_.join();
            }
        }
        std::optional<SteadyClock::time_point> gone() {
            if (thread_.joinable()) {
                thread_.join();
            }
            return gone_;
        }

    private:
        UniqueFd pidfd_;
        std::thread thread_;
        std::optional<SteadyClock::time_point> gone_;
    };

    // One request over the daemon's socket, timed from the connect until the daemon closed after its reply.
    Exchange exchange(const HelperRequest& request) {
        Exchange result;
        const SteadyClock::time_point began = SteadyClock::now();
        DaemonConnection connection(daemon_);
        connection.send(request);
        // The daemon answers each request within a minute.
        const std::string received = connection.readToEnd(std::chrono::seconds(60));
        const std::size_t end = received.find('\n');
        if (end == std::string::npos) {
            throw std::runtime_error("no reply line to " + request.command +
                                     "; daemon output: " + daemon_.helperOutput());
        }
        result.elapsed = connection.finished() - began;
        result.reply = HelperResponse::decode(std::string_view(received).substr(0, end + 1));
        return result;
    }

    std::optional<StandInTimes> coreTimes(StandInCore core) {
        std::optional<StandInTimes> times;
        daemon_.inClient([&] { times = readStandInTimes(daemon_.coreExecutable(core)); });
        return times;
    }

    std::string journal() const {
        return daemon_.readClientFile(std::filesystem::path(HelperDaemonWorld::stateDirectory) / "xray.log");
    }

    // The helper's check once more, as the start ran it: curl's time for it.
    SteadyClock::duration timeCheck(ConnectionBackend backend, const std::string& where) {
        const nlohmann::json runtime = nlohmann::json::parse(
            daemon_.readClientFile(std::filesystem::path(HelperDaemonWorld::stateDirectory) / "runtime.json"));
        std::optional<std::string> password;
        for (const nlohmann::json& inbound : runtime.at("inbounds")) {
            if (inbound.value("port", 0) == healthPort) {
                password = inbound.at("settings").at("accounts").at(0).at("pass").get<std::string>();
            }
        }
        if (!password) {
            throw std::runtime_error(where + "runtime.json has no health inbound");
        }
        SteadyClock::duration elapsed{};
        std::optional<std::string> interfaceName;
        TunnelHealth::Outcome outcome;
        daemon_.inClient([&] {
            if (backend != ConnectionBackend::systemProxy) {
                if (struct if_nameindex* links = ::if_nameindex()) {
                    for (struct if_nameindex* entry = links; entry->if_index != 0; ++entry) {
                        if (std::string_view(entry->if_name).substr(0, 4) == "utun") {
                            interfaceName = entry->if_name;
                        }
                    }
                    ::if_freenameindex(links);
                }
            }
            PromptRunner runner;
            const SteadyClock::time_point began = SteadyClock::now();
            outcome = TunnelHealth::check(
                interfaceName, localSocksPort, healthPort, password, 6.0, [] { return true; }, runner);
            elapsed = SteadyClock::now() - began;
        });
        if (!outcome.ok) {
            throw std::runtime_error(where + "the check after the start failed:\n" + outcome.details);
        }
        return elapsed;
    }

    // The entries "event=NNms" of the start reply's timeline line, added to `timeline` in their order.
    static void addTimeline(const std::string& message,
                            std::vector<std::pair<std::string, std::vector<double>>>& timeline) {
        constexpr std::string_view marker = "[Quenvar] ";
        const std::size_t line = message.find(marker);
        if (line == std::string::npos) {
            return;
        }
        std::size_t index = 0;
        for (std::size_t at = line + marker.size(); at < message.size();) {
            const std::size_t end = std::min(message.find(", ", at), message.size());
            const std::string entry = message.substr(at, end - at);
            at = end + 2;
            const std::size_t equals = entry.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            if (timeline.size() <= index) {
                timeline.push_back({entry.substr(0, equals), {}});
            }
            timeline[index++].second.push_back(std::atof(entry.c_str() + equals + 1));
        }
    }

    static void verdict(double helper, const Bound& bound) {
        std::printf("        helper %5.1f, bound %lld (%s): %s\n", helper, static_cast<long long>(bound.limit.count()),
                    bound.reason.c_str(), helper <= static_cast<double>(bound.limit.count()) ? "within" : "OVER");
    }

    HelperDaemonWorld daemon_;
};

} // namespace
} // namespace quenvar::test

int main() {
    using namespace quenvar;
    if (::geteuid() != 0) {
        std::printf("bench_HelperStartStop needs root: it runs the helper daemon in network namespaces of its own, "
                    "with tunnel devices and bind mounts. Run it as root to get its figures.\n");
        return 0;
    }
    std::printf("The helper daemon's start and stop against the stand-in cores, %d cycles per backend.\n"
                "Bounds of the helper's own share: 20 ms for every stop beyond the cores' exit, 40 ms for the proxy "
                "start, and for a tunnel start the polling granularity of the waits on its road (25 to 50 ms per "
                "wait) plus 10 ms. Its share also holds the programs it runs for the GNOME proxy: a gsettings read, "
                "a dconf write and a gsettings read back.\n",
                test::cyclesPerBackend);
    try {
        test::Bench bench;
        for (ConnectionBackend backend : allConnectionBackends) {
            bench.run(backend);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_HelperStartStop: %s\n", failure.what());
        return 1;
    }
    return 0;
}
