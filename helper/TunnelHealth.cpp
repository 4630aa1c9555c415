/*
 * Runs several curl children side by side and decides from their results whether HTTPS passes over
 * each requested path. A `Check` object lives for one call: it starts the runs, polls them until a
 * deadline, classifies each ended run and gathers everything in one outcome. The check succeeds as
 * soon as each requested path has one passing endpoint, and the runs still going are then
 * terminated. Processes, clock and sleep are reached through `Runner`, so the same logic works
 * with the system or with a substitute.
 */
#include "helper/TunnelHealth.h"

#include "QuenvarCore/base/Unicode.h"

#include <charconv>
#include <exception>
#include <thread>
#include <utility>

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between two passes over the runs; it bounds how late an ended child is noticed, apart from
// the time a pass takes.
constexpr auto pollPause = std::chrono::milliseconds(25);
// Milliseconds, like the kill wait below; both are handed to `terminate` as they stand.
constexpr int terminateGrace = 100;
constexpr int terminateKillWait = 750;
// Both password bounds are inclusive: 32 and 128 characters pass, 31 and 129 do not.
constexpr std::size_t minimumPasswordLength = 32;
constexpr std::size_t maximumPasswordLength = 128;
constexpr std::string_view writeOut =
    "%{http_code} %{time_namelookup} %{time_connect} %{time_appconnect} %{time_total}";
constexpr std::string_view joinUnavailable = "[Quenvar] check-owner-join-unavailable";
constexpr std::string_view systemDNSLine =
    "[Quenvar] transport-ready; system-dns-resolution-failed (not a VPN transport timeout)";

// Adapts a started command to the interface that the check polls, and shares ownership of the
// command for as long as the run is kept.
class SystemRun final : public TunnelHealth::Run {
public:
    explicit SystemRun(std::shared_ptr<NativeDesktopCommand> command)
        : command_(std::move(command)) {}
    std::optional<NativeDesktopCommand::Result> poll() override { return command_->poll(); }
    bool terminate(int grace, int kill) override { return command_->terminate(grace, kill); }

private:
    std::shared_ptr<NativeDesktopCommand> command_;
};

class SystemRunner final : public TunnelHealth::Runner {
public:
    std::unique_ptr<TunnelHealth::Run> start(const std::string& executable, std::vector<std::string> arguments,
                                             std::string input, std::map<std::string, std::string> environment,
                                             long long outputLimit, long long errorLimit) override {
        return std::make_unique<SystemRun>(NativeDesktopCommand::start(
            executable, std::move(arguments), std::move(input), std::move(environment), outputLimit, errorLimit));
    }
    Clock::time_point now() override { return Clock::now(); }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

struct PendingRun {
    TunnelHealth::Path path;
    std::string label;
    std::unique_ptr<TunnelHealth::Run> run;
};

std::string labelOf(TunnelHealth::Path path, const TunnelHealth::Endpoint& endpoint) {
    return std::string(path == TunnelHealth::Path::capture ? "capture/" : "transport/") + std::string(endpoint.host);
}

std::vector<std::string> argumentsOf(TunnelHealth::Path path, const std::optional<std::string>& interfaceName,
                                     std::uint16_t capturePort, std::uint16_t healthPort, const std::string& seconds,
                                     const TunnelHealth::Endpoint& endpoint) {
    // curl skips its default configuration file only when --disable is the first argument, so it
    // must stay in front. --show-error keeps error texts despite --silent, and `isResolverFailure`
    // searches those texts.
    std::vector<std::string> arguments = {"--disable", "--silent", "--show-error", "--fail"};
    if (path == TunnelHealth::Path::transport) {
        // With socks5h the proxy resolves the host name, so this path does not ask the local
        // resolver for it. "--config -" makes curl read the credentials from standard input.
        arguments.insert(arguments.end(), {"--noproxy", "", "--proxy",
                                           "socks5h://127.0.0.1:" + std::to_string(healthPort), "--config", "-"});
    } else if (interfaceName) {
        // A "*" turns off proxies for every host, so the request leaves directly through the named
        // interface.
        arguments.insert(arguments.end(), {"--noproxy", "*", "--interface", *interfaceName});
    } else {
        arguments.insert(arguments.end(),
                         {"--noproxy", "", "--proxy", "socks5h://127.0.0.1:" + std::to_string(capturePort)});
    }
    arguments.insert(arguments.end(), {"--max-time", seconds, "--connect-timeout", seconds, std::string(endpoint.url),
                                       "--output", "/dev/null", "--write-out", std::string(writeOut)});
    return arguments;
}

// Only a write-out of digits, points and spaces is read; anything else is not trusted as a status.
std::string outputText(const std::string& output) {
    // "204 0.012" is kept, while a single letter or line feed turns the whole text into
    // "invalid-response", which can match neither a 204 nor a resolver failure. Empty output stays
    // empty and is turned down later by `isNoContent`.
    for (const char byte : output) {
        if (!((byte >= '0' && byte <= '9') || byte == '.' || byte == ' ')) {
            return "invalid-response";
        }
    }
    return output;
}

// Good for one `run` only, because the outcome is moved out at the end. The callback and the
// runner are held by reference and must outlive the object.
class Check {
public:
    Check(const std::function<bool()>& shouldContinue, TunnelHealth::Runner& runner)
        : shouldContinue_(shouldContinue)
        , runner_(runner) {}

    TunnelHealth::Outcome run(const std::optional<std::string>& interfaceName, std::uint16_t capturePort,
                              std::uint16_t healthPort, const std::optional<std::string>& password,
                              double timeoutSeconds) {
        // Read before the children are started, so the time spent launching them counts against
        // the limit.
        const Clock::time_point entered = runner_.now();
        paths_.insert(TunnelHealth::Path::capture);
        if (password) {
            paths_.insert(TunnelHealth::Path::transport);
        }
        const std::string seconds = TunnelHealth::secondsText(timeoutSeconds);
        // The set is ordered by the enum, so the capture runs start first: two runs without a
        // password, up to four with one.
        for (const TunnelHealth::Path path : paths_) {
            for (const TunnelHealth::Endpoint& endpoint : TunnelHealth::endpoints) {
                startRun(path, endpoint, interfaceName, capturePort, healthPort, password, seconds);
            }
        }

        // Half a second more than curl's own limit, so that a child which times out by itself can
        // still be collected with its result. A time-out of 6 s gives a loop limit of 6.5 s.
        const auto limit =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds + 0.5));
        // If the result is already unwanted, polling is skipped, but the runs started above are
        // still terminated by `endWithoutSuccess`.
        if (wanted()) {
            while (!runs_.empty() && runner_.now() - entered < limit) {
                if (std::optional<TunnelHealth::Outcome> finished = pollPass()) {
                    return std::move(*finished);
                }
                if (!wanted()) {
                    break;
                }
                // When the last run has ended there is nothing to wait for, and the loop condition
                // ends the check without a pause.
                if (!runs_.empty()) {
                    runner_.sleep(pollPause);
                }
            }
        }
        return endWithoutSuccess();
    }

private:
    void record(std::string_view line) {
        if (!outcome_.details.empty()) {
            outcome_.details += '\n';
        }
        outcome_.details += line;
    }

    // A missing callback counts as "not wanted", so a check without one cannot succeed.
    bool wanted() { return shouldContinue_ && shouldContinue_(); }

    void startRun(TunnelHealth::Path path, const TunnelHealth::Endpoint& endpoint,
                  const std::optional<std::string>& interfaceName, std::uint16_t capturePort, std::uint16_t healthPort,
                  const std::optional<std::string>& password, const std::string& seconds) {
        std::string label = labelOf(path, endpoint);
        std::string input;
        if (path == TunnelHealth::Path::transport) {
            // The path stays in `paths_` although nothing is started, so a bad password makes the
            // whole check fail rather than shrink to the capture path. The test comes before the
            // password is placed between quotes, which its permitted characters cannot close.
            if (!password || !TunnelHealth::isValidProbePassword(*password)) {
                record("transport: invalid probe credentials");
                return;
            }
            // On standard input, never on the command line that other users can read.
            input = "proxy-user = \"" + std::string(TunnelHealth::healthUser) + ":" + *password + "\"\n";
        }
        try {
            // `label` is copied, not moved, because the handler below still needs it when the
            // start throws. A failed launch costs only this endpoint; the other one can still
            // prove the path.
            runs_.push_back(
                PendingRun{path, label,
                           runner_.start(NativeDesktopCommand::curlExecutable,
                                         argumentsOf(path, interfaceName, capturePort, healthPort, seconds, endpoint),
                                         std::move(input), {}, TunnelHealth::outputCap, TunnelHealth::errorCap)});
        } catch (const std::exception&) {
            record(label + ": unable to launch check");
        }
    }

    // Terminates every run still in the list; true when each end was confirmed.
    bool terminateRemaining() {
        // One unconfirmed end does not stop the loop: the remaining runs are still asked to
        // terminate. The list is emptied in either case, so no run is terminated twice.
        bool confirmed = true;
        for (PendingRun& pending : runs_) {
            if (!pending.run->terminate(terminateGrace, terminateKillWait)) {
                confirmed = false;
            }
        }
        runs_.clear();
        return confirmed;
    }

    // One pass over the runs, the last started first. An outcome when classification ended the check.
    std::optional<TunnelHealth::Outcome> pollPass() {
        // Counting down keeps the indexes still to be visited valid when the current entry is
        // erased.
        for (std::size_t index = runs_.size(); index-- > 0;) {
            std::optional<NativeDesktopCommand::Result> result = runs_[index].run->poll();
            if (!result) {
                continue;
            }
            // Taken out of the list before it is classified, because `classify` may terminate
            // everything left in the list and this child has already ended.
            PendingRun ended = std::move(runs_[index]);
            runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(index));
            if (std::optional<TunnelHealth::Outcome> finished = classify(ended, *result)) {
                return finished;
            }
        }
        return std::nullopt;
    }

    std::optional<TunnelHealth::Outcome> classify(const PendingRun& ended, const NativeDesktopCommand::Result& result) {
        // Without a confirmed join the rest of the result is not read, and the check ends at once.
        // The line appears a second time if terminating the other runs is not confirmed either.
        if (!result.joined) {
            record(joinUnavailable);
            if (!terminateRemaining()) {
                record(joinUnavailable);
            }
            return unjoined();
        }
        const std::string output = outputText(result.output);
        const std::string errors = unicode::repairedUtf8(result.errors);
        record(ended.label + ": curl=" + std::to_string(result.status) + ", HTTP/DNS/connect/TLS/total=" + output);
        // Counted before the tests below, which leave early for a run that did not pass. Transport
        // runs are left out because this number stands for the system's resolver on the capture
        // path.
        if (ended.path == TunnelHealth::Path::capture &&
            TunnelHealth::isResolverFailure(result.status, output, errors)) {
            ++resolverFailures_;
        }
        if (result.failed) {
            return std::nullopt;
        }
        if (!TunnelHealth::isNoContent(result.status, output)) {
            return std::nullopt;
        }
        // One endpoint is enough for a path. With a password, a first capture success gives
        // {capture}, which differs from {capture, transport}, so polling goes on until a transport
        // run passes too.
        outcome_.passedPaths.insert(ended.path);
        if (outcome_.passedPaths != paths_) {
            return std::nullopt;
        }
        if (!terminateRemaining()) {
            record(joinUnavailable);
            return unjoined();
        }
        // Asked again after the other children have been ended. If the caller has lost interest by
        // then, `ok` is false although the passed paths stay listed.
        outcome_.ok = wanted();
        outcome_.joined = true;
        return std::move(outcome_);
    }

    // Withdraws the passes found so far, so a check with an unconfirmed child cannot look like a
    // partial success. The detail lines are kept.
    TunnelHealth::Outcome unjoined() {
        outcome_.ok = false;
        outcome_.systemDNSFailed = false;
        outcome_.passedPaths.clear();
        outcome_.joined = false;
        return std::move(outcome_);
    }

    // Reached at the deadline, when no run is left, and when the caller no longer wants the
    // result.
    TunnelHealth::Outcome endWithoutSuccess() {
        for (const PendingRun& pending : runs_) {
            record(pending.label + ": check deadline exceeded");
        }
        // Two is the number of endpoints, and each capture run adds at most one failure, so both
        // must have failed to resolve. The number has to change along with `endpoints`.
        if (outcome_.passedPaths.count(TunnelHealth::Path::transport) != 0 && resolverFailures_ == 2) {
            record(systemDNSLine);
            outcome_.systemDNSFailed = true;
        }
        outcome_.ok = false;
        if (!terminateRemaining()) {
            record(joinUnavailable);
            outcome_.passedPaths.clear();
            outcome_.joined = false;
            return std::move(outcome_);
        }
        outcome_.joined = true;
        return std::move(outcome_);
    }

    const std::function<bool()>& shouldContinue_;
    TunnelHealth::Runner& runner_;
    std::set<TunnelHealth::Path> paths_;
    std::vector<PendingRun> runs_; // in start order
    int resolverFailures_ = 0;
    TunnelHealth::Outcome outcome_;
};

} // namespace

TunnelHealth::Runner& TunnelHealth::Runner::system() {
    // Built on the first call and shared afterwards; it has no fields, so checks do not affect
    // each other through it.
    static SystemRunner runner;
    return runner;
}

TunnelHealth::Outcome TunnelHealth::check(const std::optional<std::string>& interfaceName, std::uint16_t capturePort,
                                          std::uint16_t healthPort, const std::optional<std::string>& password,
                                          double timeoutSeconds, const std::function<bool()>& shouldContinue) {
    return check(interfaceName, capturePort, healthPort, password, timeoutSeconds, shouldContinue, Runner::system());
}

TunnelHealth::Outcome TunnelHealth::check(const std::optional<std::string>& interfaceName, std::uint16_t capturePort,
                                          std::uint16_t healthPort, const std::optional<std::string>& password,
                                          double timeoutSeconds, const std::function<bool()>& shouldContinue,
                                          Runner& runner) {
    return Check(shouldContinue, runner).run(interfaceName, capturePort, healthPort, password, timeoutSeconds);
}

bool TunnelHealth::isResolverFailure(int status, std::string_view output, std::string_view errors) {
    if (status == 6) {
        return true;
    }
    // "000 0.000000" means no HTTP status and no look-up time. An output such as "000 0.004512
    // ..." had already resolved the name, so its time-out lies elsewhere. Shorter output simply
    // fails to match.
    return status == 28 && output.substr(0, 12) == "000 0.000000" &&
           errors.find("Resolving timed out") != std::string_view::npos;
}

bool TunnelHealth::isNoContent(int status, std::string_view output) {
    if (status != 0) {
        return false;
    }
    // Skips leading spaces and compares the first field as a whole: "204 0.01" passes, "2040 0.01"
    // does not, and empty or blank output is refused. An exit status of 0 alone would also admit
    // other successful HTTP answers, such as 200.
    const std::size_t begin = output.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        return false;
    }
    const std::size_t end = output.find(' ', begin);
    return output.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin) == "204";
}

std::string TunnelHealth::secondsText(double seconds) {
    char buffer[1100]; // room for any double in fixed notation
    // to_chars ignores the locale, so the decimal sign is a point whatever the process has set.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc()) {
        return "0.0";
    }
    std::string text(buffer, end);
    // A whole number comes out without a point, so 6 becomes "6.0" while 2.5 stays "2.5". The
    // second test leaves texts with letters, such as "inf", unchanged.
    if (text.find('.') == std::string::npos && text.find_first_not_of("-0123456789") == std::string::npos) {
        text += ".0";
    }
    return text;
}

bool TunnelHealth::isValidProbePassword(std::string_view password) {
    if (password.size() < minimumPasswordLength || password.size() > maximumPasswordLength) {
        return false;
    }
    // Plain character ranges are used instead of the locale-dependent character functions, so
    // accented letters are refused everywhere.
    for (const char c : password) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

} // namespace quenvar
