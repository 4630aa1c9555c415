/*
 * Drives TunnelHealth::check against scripted curl runs on a fake clock, so that polling order,
 * deadlines and terminations can be asserted to the millisecond without real processes or waiting.
 * Tests of the check build a ScriptedRunner from a map of labels to scripts, pass it through
 * checkWith, then compare the returned Outcome with what the runner recorded. The label ties both
 * sides together: the runner derives it from the curl arguments, and the same text prefixes the
 * per-run lines in the outcome's details. The remaining tests call the static helpers of
 * TunnelHealth directly with tables of inputs. A runner's clock and log persist for its lifetime,
 * so table rows each construct their own.
 */
#include "helper/TunnelHealth.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Path = TunnelHealth::Path;
using Result = NativeDesktopCommand::Result;

// Two 36-character UUID texts joined by literal concatenation, 72 characters in all. The refusal
// test replaces the character at index 40, inside the second UUID, so an edit that shortens this
// string would change what those rows prove.
const std::string password72 = "0F8B3C1E-7A2D-4E5F-9B6C-1D2E3F4A5B6C"
                               "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

// These labels must equal what labelOf builds, a path prefix plus the endpoint's host. A misspelt
// key in a script map raises no error: the run falls back to the default script and never ends.
constexpr const char* captureFirst = "capture/www.gstatic.com";
constexpr const char* captureSecond = "capture/cp.cloudflare.com";
constexpr const char* transportFirst = "transport/www.gstatic.com";
constexpr const char* transportSecond = "transport/cp.cloudflare.com";

// Builds the result of a child that ended and was reaped. joined and failed are set explicitly so
// that the status and output alone decide how the check classifies it.
Result ended(int status, std::string output, std::string errors = {}) {
    Result result;
    result.status = status;
    result.output = std::move(output);
    result.errors = std::move(errors);
    result.joined = true;
    result.failed = false;
    return result;
}

// The five fields follow the --write-out format in argumentsFor: HTTP status, then the DNS,
// connect, TLS and total times in seconds.
const Result noContent = ended(0, "204 0.001 0.002 0.003 0.004");
const Result unresolved = ended(6, "000 0.000000 0.000000 0.000000 0.000150", "curl: (6) Could not resolve host");
// A name lookup time of zero together with the "Resolving timed out" message marks this exit 28 as
// a resolver failure.
const Result resolvingTimedOut =
    ended(28, "000 0.000000 0.000000 0.000000 2.000113", "curl: (28) Resolving timed out after 2000 milliseconds");
// Same exit code as resolvingTimedOut, but the lookup took 0.000412 s and the message names the
// connection, so it must not count as a resolver failure.
const Result connectTimedOut =
    ended(28, "000 0.000412 0.000000 0.000000 2.000204", "curl: (28) Connection timed out after 2000 milliseconds");

// What one run does: when it ends (never by default) and with what, whether it can be started and ended.
struct Script {
    // Measured from the runner's construction, not from the start of the run.
    std::optional<std::chrono::milliseconds> endsAt;
    Result result;
    // When false, start throws before recording anything, so the run is absent from started as
    // well as from the event log.
    bool launches = true;
    // What terminate returns. The attempt is logged either way, so a test can see that it was made
    // even when it did not succeed.
    bool terminates = true;
};

// A runner on a fake clock that advances only when the check sleeps. Runs are named by their check label, read back
// from the arguments, and every poll, termination and sleep is logged in order.
class ScriptedRunner final : public TunnelHealth::Runner {
public:
    // The exact parameters of one successful start call, kept so that a test can compare the whole
    // command line and standard input.
    struct Started {
        std::string label;
        std::string executable;
        std::vector<std::string> arguments;
        std::string input;
        std::map<std::string, std::string> environment;
        long long outputLimit;
        long long errorLimit;
    };

    // Labels without an entry get a default Script: the run launches, never ends by itself and can
    // be terminated. An empty map therefore describes a check that runs into its deadline.
    explicit ScriptedRunner(std::map<std::string, Script> scripts = {})
        : scripts_(std::move(scripts)) {}

    std::unique_ptr<TunnelHealth::Run> start(const std::string& executable, std::vector<std::string> arguments,
                                             std::string input, std::map<std::string, std::string> environment,
                                             long long outputLimit, long long errorLimit) override {
        // The label has to be read here, because the arguments are moved into the record below.
        const std::string label = labelOf(arguments);
        const Script script = scripts_.count(label) ? scripts_.at(label) : Script{};
        if (!script.launches) {
            throw std::runtime_error("cannot start");
        }
        started.push_back({label, executable, std::move(arguments), std::move(input), std::move(environment),
                           outputLimit, errorLimit});
        // The run keeps a reference to this runner for its log and clock, so the runner must
        // outlive the runs it hands out.
        return std::make_unique<ScriptedRun>(*this, label, script);
    }
    std::chrono::steady_clock::time_point now() override { return now_; }
    // The one place where time moves. Polling and terminating cost nothing on this clock, so
    // elapsed() is exactly the sum of the logged sleeps.
    void sleep(std::chrono::milliseconds duration) override {
        events.push_back("sleep " + std::to_string(duration.count()));
        now_ += duration;
    }

    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - origin_);
    }
    // Counts whole event strings. For a run that never ends by itself this equals the number of
    // polling passes, which is how the tests measure passes.
    int polls(const std::string& label) const {
        return static_cast<int>(std::count(events.begin(), events.end(), "poll " + label));
    }

    std::vector<Started> started;
    std::vector<std::string> events;

private:
    // Writes to its owner's log instead of one of its own, so that the order of events across
    // different runs can be asserted.
    class ScriptedRun final : public TunnelHealth::Run {
    public:
        ScriptedRun(ScriptedRunner& owner, std::string label, Script script)
            : owner_(owner)
            , label_(std::move(label))
            , script_(std::move(script)) {}
        std::optional<Result> poll() override {
            owner_.events.push_back("poll " + label_);
            // The comparison includes the exact moment: with passes every 25 ms, a script ending
            // at 50 ms is seen on the third pass, at 0, 25 and then 50. Nothing is consumed, so a
            // further poll would give the same result again.
            if (script_.endsAt && owner_.elapsed() >= *script_.endsAt) {
                return script_.result;
            }
            return std::nullopt;
        }
        // Logs the two arguments as "100/750" and leaves the script as it is. Clearing terminates
        // in a script stands for a child that could not be ended.
        bool terminate(int grace, int kill) override {
            owner_.events.push_back("terminate " + label_ + " " + std::to_string(grace) + "/" + std::to_string(kill));
            return script_.terminates;
        }

    private:
        ScriptedRunner& owner_;
        std::string label_;
        Script script_;
    };

    // Tells the paths apart by "--config", which transport runs carry and capture runs do not, and
    // finds the endpoint by an argument equal to its whole URL. Arguments that hold no known URL
    // give "unknown", which matches none of the expected labels.
    static std::string labelOf(const std::vector<std::string>& arguments) {
        const bool transport = std::find(arguments.begin(), arguments.end(), "--config") != arguments.end();
        for (const TunnelHealth::Endpoint& endpoint : TunnelHealth::endpoints) {
            if (std::find(arguments.begin(), arguments.end(), endpoint.url) != arguments.end()) {
                return (transport ? "transport/" : "capture/") + std::string(endpoint.host);
            }
        }
        return "unknown";
    }

    std::map<std::string, Script> scripts_;
    // An arbitrary fixed start well away from zero. It must stay declared before now_, since
    // members are initialised in declaration order and now_ copies it.
    std::chrono::steady_clock::time_point origin_{std::chrono::hours(1000)};
    std::chrono::steady_clock::time_point now_ = origin_;
};

const std::function<bool()> always = [] {
    return true;
};

// Fixes the two ports that the expected proxy arguments repeat: 10889 for capture through SOCKS
// and 10890 for transport. Passing no password means that no transport runs are started, which
// leaves capture as the only path to pass.
TunnelHealth::Outcome checkWith(ScriptedRunner& runner, const std::optional<std::string>& password,
                                double timeout = 1.0, const std::function<bool()>& shouldContinue = always,
                                const std::optional<std::string>& interfaceName = std::string("utun4")) {
    return TunnelHealth::check(interfaceName, 10889, 10890, password, timeout, shouldContinue, runner);
}

// Splits at line feeds without hiding a trailing one: "a\n" gives "a" and an empty string, so a
// comparison of whole vectors notices a stray final line feed.
std::vector<std::string> lines(const std::string& details) {
    std::vector<std::string> result;
    std::size_t begin = 0;
    // The condition is there for empty details, which give no lines at all. Otherwise it stays
    // true and the loop leaves through the break after the last line.
    while (!details.empty()) {
        const std::size_t end = details.find('\n', begin);
        result.push_back(details.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return result;
}

// Rebuilds the expected command line in its exact order, with the routing between the common flags
// and the time-outs. The same seconds text serves as both the total and the connect limit.
std::vector<std::string> argumentsFor(std::vector<std::string> routing, const std::string& seconds,
                                      std::string_view url) {
    std::vector<std::string> arguments = {"--disable", "--silent", "--show-error", "--fail"};
    arguments.insert(arguments.end(), routing.begin(), routing.end());
    arguments.insert(arguments.end(),
                     {"--max-time", seconds, "--connect-timeout", seconds, std::string(url), "--output", "/dev/null",
                      "--write-out",
                      "%{http_code} %{time_namelookup} %{time_connect} %{time_appconnect} %{time_total}"});
    return arguments;
}

// Checks the complete command line, since the routing arguments are what decides which path a run
// measures. No run is scripted to end, so the check starts everything it intends to and then
// reaches its deadline.
TEST(TunnelHealthCheck, StartsCurlWithTheRoutingOfEachPath) {
    struct Row {
        const char* name;
        std::optional<std::string> interfaceName;
        std::optional<std::string> password;
        double timeout;
        std::vector<std::string> captureRouting;
        std::string seconds;
    };
    const std::vector<Row> rows = {
        {"capture out of the interface, with transport",
         "utun4",
         password72,
         6.0,
         {"--noproxy", "*", "--interface", "utun4"},
         "6.0"},
        {"capture through the local SOCKS port, with transport",
         std::nullopt,
         password72,
         5.75,
         {"--noproxy", "", "--proxy", "socks5h://127.0.0.1:10889"},
         "5.75"},
        {"capture only", "utun7", std::nullopt, 0.3, {"--noproxy", "*", "--interface", "utun7"}, "0.3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRunner runner;
        checkWith(runner, row.password, row.timeout, always, row.interfaceName);
        std::vector<std::string> expectedLabels = {captureFirst, captureSecond};
        if (row.password) {
            expectedLabels.insert(expectedLabels.end(), {transportFirst, transportSecond});
        }
        // Stops the test on a mismatch, because the loop below indexes expectedLabels by the
        // position in started.
        ASSERT_EQ(runner.started.size(), expectedLabels.size());
        for (std::size_t index = 0; index < runner.started.size(); ++index) {
            const ScriptedRunner::Started& started = runner.started[index];
            SCOPED_TRACE(started.label);
            EXPECT_EQ(started.label, expectedLabels[index]);
            EXPECT_EQ(started.executable, "/usr/bin/curl");
            EXPECT_TRUE(started.environment.empty());
            EXPECT_EQ(started.outputLimit, 512);
            EXPECT_EQ(started.errorLimit, 4096);
            // Both paths visit the endpoints in table order, so start indexes 0 and 2 share the
            // first URL, and 1 and 3 the second.
            const std::string_view url = TunnelHealth::endpoints[index % 2].url;
            if (index < 2) {
                EXPECT_EQ(started.arguments, argumentsFor(row.captureRouting, row.seconds, url));
                EXPECT_EQ(started.input, "");
            } else {
                // "--config -" makes curl read its configuration from standard input. That is how
                // the password reaches it without appearing among the process arguments.
                EXPECT_EQ(started.arguments,
                          argumentsFor({"--noproxy", "", "--proxy", "socks5h://127.0.0.1:10890", "--config", "-"},
                                       row.seconds, url));
                EXPECT_EQ(started.input, "proxy-user = \"quenvar-health:" + password72 + "\"\n");
            }
        }
    }
}

// Pins plain decimal notation: 1e-7 must come out as 0.0000001 with no exponent, whole numbers
// keep ".0", and 0.1 or 2.0000000001 must show no binary rounding digits.
TEST(TunnelHealthCheck, WritesTheTimeOutAsCurlReadsIt) {
    const std::vector<std::pair<double, const char*>> rows = {
        {6.0, "6.0"},        {4.0, "4.0"},     {5.75, "5.75"},
        {0.1, "0.1"},        {0.3, "0.3"},     {2.0000000001, "2.0000000001"},
        {1e-7, "0.0000001"}, {120.0, "120.0"},
    };
    for (const auto& [seconds, text] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TunnelHealth::secondsText(seconds), text);
    }
}

// The password is written between double quotes on one configuration line, so a quote or a line
// feed in it would end the value early. The rows bound the length at 32 to 128 characters and show
// that a hyphen is accepted while other punctuation, spaces and non-ASCII bytes are refused.
TEST(TunnelHealthCheck, RefusesProbePasswordsThatCouldLeaveTheConfigurationLine) {
    struct Row {
        const char* name;
        std::string password;
        bool accepted;
    };
    // Each row with a bad character keeps the total at 72 bytes, so the length cannot be the
    // reason for refusal. The accented letter takes two bytes in UTF-8 and therefore replaces two
    // characters: 40 + 2 + 30.
    const std::vector<Row> rows = {
        {"two upper-case UUID texts (72)", password72, true},
        {"32 characters", std::string(32, 'a'), true},
        {"128 characters", std::string(128, 'Z'), true},
        {"31 characters", std::string(31, 'a'), false},
        {"129 characters", std::string(129, '7'), false},
        {"empty", "", false},
        {"a colon", password72.substr(0, 40) + ":" + password72.substr(41), false},
        {"a space", password72.substr(0, 40) + " " + password72.substr(41), false},
        {"a double quote", password72.substr(0, 40) + "\"" + password72.substr(41), false},
        {"a line feed", password72.substr(0, 40) + "\n" + password72.substr(41), false},
        {"an underscore", password72.substr(0, 40) + "_" + password72.substr(41), false},
        {"a non-ASCII letter", password72.substr(0, 40) + "\xc3\xa9" + password72.substr(42), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRunner runner;
        const TunnelHealth::Outcome outcome = checkWith(runner, row.password, 0.1);
        const auto transportRuns = std::count_if(runner.started.begin(), runner.started.end(),
                                                 [](const auto& run) { return run.label.rfind("transport/", 0) == 0; });
        EXPECT_EQ(transportRuns, row.accepted ? 2 : 0);
        const std::vector<std::string> recorded = lines(outcome.details);
        // A refused password is reported once per endpoint, hence 2 lines, and no transport run is
        // started in its place.
        const auto refusals = std::count(recorded.begin(), recorded.end(), "transport: invalid probe credentials");
        EXPECT_EQ(refusals, row.accepted ? 0 : 2);
        // False even for accepted passwords, as no run here is scripted to answer.
        EXPECT_FALSE(outcome.ok);
    }
}

// The first field must equal 204 as a whole, so 2040 and 204.0 are not enough. Exit 22 shows that
// the printed status does not outweigh a failing exit code.
TEST(TunnelHealthCheck, NoContentNeedsExitZeroAndStatus204First) {
    struct Row {
        const char* name;
        int status;
        std::string_view output;
        bool noContent;
    };
    const Row rows[] = {
        {"204 with exit 0", 0, "204 0.001 0.002 0.003 0.004", true},
        {"204 alone", 0, "204", true},
        {"leading and doubled spaces", 0, "  204  0.001", true},
        {"204 with exit 22", 22, "204 0.001 0.002 0.003 0.004", false},
        {"200", 0, "200 0.001 0.002 0.003 0.004", false},
        {"2040", 0, "2040 0.001", false},
        {"204.0", 0, "204.0 0.001", false},
        {"empty", 0, "", false},
        {"spaces only", 0, "   ", false},
        {"replaced output", 0, "invalid-response", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TunnelHealth::isNoContent(row.status, row.output), row.noContent);
    }
}

// Exit 6 suffices whatever was printed. Exit 28 also occurs after resolving, so it needs three
// more signs together: HTTP status 000, a lookup time of zero and the resolving message. The
// negative rows with exit 28 each spoil one of these or cut the output short.
TEST(TunnelHealthCheck, ResolverFailuresAreExit6OrATimeOutStillResolving) {
    struct Row {
        const char* name;
        int status;
        std::string_view output;
        std::string_view errors;
        bool resolver;
    };
    const Row rows[] = {
        {"exit 6", 6, "000 0.000000 0.000000 0.000000 0.000150", "curl: (6) Could not resolve host: a", true},
        {"exit 6 with any output", 6, "invalid-response", "", true},
        {"exit 28 while resolving", 28, "000 0.000000 0.000000 0.000000 2.000113",
         "curl: (28) Resolving timed out after 2000 milliseconds", true},
        {"exit 28 after the name was resolved", 28, "000 0.000412 0.000000 0.000000 2.000204",
         "curl: (28) Resolving timed out after 2000 milliseconds", false},
        {"exit 28 connecting", 28, "000 0.000000 0.000000 0.000000 2.000204",
         "curl: (28) Connection timed out after 2000 milliseconds", false},
        {"exit 28 with an HTTP status", 28, "204 0.000000 0.000000 0.000000 2.000204",
         "curl: (28) Resolving timed out after 2000 milliseconds", false},
        {"exit 28 with a short output", 28, "000 0.0000", "curl: (28) Resolving timed out", false},
        {"exit 7", 7, "000 0.000000 0.000000 0.000000 0.000204", "curl: (7) Resolving timed out", false},
        {"exit 0", 0, "000 0.000000", "Resolving timed out", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TunnelHealth::isResolverFailure(row.status, row.output, row.errors), row.resolver);
    }
}

TEST(TunnelHealthCheck, ClassifiesWhatAnEndedRunAnswered) {
    struct Row {
        const char* name;
        Result result;
        const char* line;
        bool passes;
    };
    // Output that would pass, with the failure flag set. The recorded line is identical to that of
    // a pass, so the flag alone has to stop this run from counting.
    Result capped = noContent;
    capped.failed = true;
    // Output holding letters or a line feed is recorded as invalid-response. This also keeps each
    // run to one line of the details, and "204 ok" does not pass although it starts with 204 and
    // exits with 0.
    const std::vector<Row> rows = {
        {"204", noContent, "capture/www.gstatic.com: curl=0, HTTP/DNS/connect/TLS/total=204 0.001 0.002 0.003 0.004",
         true},
        {"204 under exit 22", ended(22, "204 0.001 0.002 0.003 0.004"),
         "capture/www.gstatic.com: curl=22, HTTP/DNS/connect/TLS/total=204 0.001 0.002 0.003 0.004", false},
        {"letters in the output", ended(0, "204 ok"),
         "capture/www.gstatic.com: curl=0, HTTP/DNS/connect/TLS/total=invalid-response", false},
        {"a line feed in the output", ended(0, "204 0.1\n"),
         "capture/www.gstatic.com: curl=0, HTTP/DNS/connect/TLS/total=invalid-response", false},
        {"an output over the cap", capped,
         "capture/www.gstatic.com: curl=0, HTTP/DNS/connect/TLS/total=204 0.001 0.002 0.003 0.004", false},
        {"a child killed by a signal", ended(137, ""),
         "capture/www.gstatic.com: curl=137, HTTP/DNS/connect/TLS/total=", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the first capture run ends, at time zero. The second never does, so rows that do
        // not pass last until the deadline of 0.1 s + 0.5 s = 600 ms.
        ScriptedRunner runner({{captureFirst, {0ms, row.result}}});
        const TunnelHealth::Outcome outcome = checkWith(runner, std::nullopt, 0.1);
        const std::vector<std::string> recorded = lines(outcome.details);
        ASSERT_FALSE(recorded.empty());
        // The line of an ended run is recorded when it is seen, ahead of the deadline line for the
        // other run.
        EXPECT_EQ(recorded.front(), row.line);
        EXPECT_EQ(outcome.ok, row.passes);
        EXPECT_EQ(outcome.passedPaths, row.passes ? std::set<Path>{Path::capture} : std::set<Path>{});
        EXPECT_TRUE(outcome.joined);
        // A pass returns at once; anything else polls the other run until the deadline.
        EXPECT_EQ(runner.elapsed(), row.passes ? 0ms : 600ms);
    }
}

TEST(TunnelHealthCheck, PollsTheLastStartedFirstUntilTheDeadline) {
    ScriptedRunner runner;
    const TunnelHealth::Outcome outcome = checkWith(runner, password72, 1.0);

    // Runs are started capture first but polled in reverse, followed by one 25 ms sleep per pass.
    const std::vector<std::string> firstPass = {
        "poll " + std::string(transportSecond), "poll " + std::string(transportFirst),
        "poll " + std::string(captureSecond), "poll " + std::string(captureFirst), "sleep 25"};
    ASSERT_GE(runner.events.size(), firstPass.size());
    EXPECT_EQ(std::vector<std::string>(runner.events.begin(), runner.events.begin() + 5), firstPass);
    // Passes at 0, 25, ... 1475 ms: the deadline is the time-out plus 0.5 s.
    EXPECT_EQ(runner.polls(captureFirst), 60);
    EXPECT_EQ(runner.polls(transportSecond), 60);
    EXPECT_EQ(runner.elapsed(), 1500ms);
    // Terminations go in start order, the opposite of polling, and nothing is polled or slept
    // after them.
    const std::vector<std::string> lastEvents(runner.events.end() - 4, runner.events.end());
    EXPECT_EQ(lastEvents, (std::vector<std::string>{"terminate capture/www.gstatic.com 100/750",
                                                    "terminate capture/cp.cloudflare.com 100/750",
                                                    "terminate transport/www.gstatic.com 100/750",
                                                    "terminate transport/cp.cloudflare.com 100/750"}));
    EXPECT_EQ(lines(outcome.details),
              (std::vector<std::string>{"capture/www.gstatic.com: check deadline exceeded",
                                        "capture/cp.cloudflare.com: check deadline exceeded",
                                        "transport/www.gstatic.com: check deadline exceeded",
                                        "transport/cp.cloudflare.com: check deadline exceeded"}));
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.joined);
    EXPECT_TRUE(outcome.passedPaths.empty());
}

// One good endpoint is enough for its path, and the check returns in the pass where the last
// outstanding path passes rather than waiting for the other endpoints. In the third row capture
// passes at 0 ms and transport at 100 ms, so the check returns at 100 ms.
TEST(TunnelHealthCheck, OneEndpointPassesItsPathAndTheLastPathEndsTheCheck) {
    struct Row {
        const char* name;
        std::optional<std::string> password;
        std::map<std::string, Script> scripts;
        std::chrono::milliseconds returnsAt;
        std::vector<std::string> terminated;
    };
    const std::vector<Row> rows = {
        {"capture only: its first endpoint",
         std::nullopt,
         {{captureFirst, {50ms, noContent}}},
         50ms,
         {"terminate capture/cp.cloudflare.com 100/750"}},
        {"capture only: its second endpoint",
         std::nullopt,
         {{captureSecond, {75ms, noContent}}},
         75ms,
         {"terminate capture/www.gstatic.com 100/750"}},
        {"both paths, one endpoint each",
         password72,
         {{captureFirst, {0ms, noContent}}, {transportSecond, {100ms, noContent}}},
         100ms,
         {"terminate capture/cp.cloudflare.com 100/750", "terminate transport/www.gstatic.com 100/750"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRunner runner(row.scripts);
        const TunnelHealth::Outcome outcome = checkWith(runner, row.password, 6.0);
        EXPECT_TRUE(outcome.ok);
        EXPECT_TRUE(outcome.joined);
        EXPECT_FALSE(outcome.systemDNSFailed);
        EXPECT_EQ(outcome.passedPaths.size(), row.password ? 2u : 1u);
        EXPECT_EQ(runner.elapsed(), row.returnsAt);
        // Keeps just the terminations, in order: the runs that had already ended must not appear
        // among them.
        std::vector<std::string> terminations;
        std::copy_if(runner.events.begin(), runner.events.end(), std::back_inserter(terminations),
                     [](const std::string& event) { return event.rfind("terminate ", 0) == 0; });
        EXPECT_EQ(terminations, row.terminated);
        // Runs ended because their result was no longer needed must not be reported as having
        // missed the deadline.
        EXPECT_EQ(outcome.details.find("deadline"), std::string::npos);
    }
}

// The first question comes before polling and is answered true; the second comes once the last
// path has passed and is answered false. That late refusal clears ok but leaves the passed path in
// place.
TEST(TunnelHealthCheck, OkIsTheContinueTestsAnswerWhenTheLastPathPasses) {
    ScriptedRunner runner({{captureFirst, {0ms, noContent}}});
    int asked = 0;
    const TunnelHealth::Outcome outcome = checkWith(runner, std::nullopt, 6.0, [&asked] { return ++asked == 1; });
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.passedPaths, std::set<Path>{Path::capture});
    EXPECT_TRUE(outcome.joined);
}

// Blames the system resolver when neither capture run could resolve a name while transport worked.
// A 503 answer or a connect time-out proves that a name was resolved, and without a transport pass
// the fault could lie elsewhere.
TEST(TunnelHealthCheck, SystemDNSFailsOnlyWhenBothCaptureRunsFailedResolvingAndTransportPassed) {
    struct Row {
        const char* name;
        Result captureFirstResult;
        Result captureSecondResult;
        bool transportPasses;
        bool systemDNSFailed;
        // Defaulted so that just the last row sets it. There a transport run fails to resolve
        // beside a single capture failure, and must not be counted as the second one.
        std::optional<Result> transportFirstResult = std::nullopt;
    };
    const std::vector<Row> rows = {
        {"exit 6 twice", unresolved, unresolved, true, true},
        {"exit 6 and a time-out while resolving", unresolved, resolvingTimedOut, true, true},
        {"a time-out after the name was resolved", unresolved, connectTimedOut, true, false},
        {"a refused HTTPS answer", resolvingTimedOut, ended(22, "503 0.001 0.002 0.003 0.004"), true, false},
        {"transport did not pass", unresolved, unresolved, false, false},
        {"a transport run that failed resolving does not count", unresolved, connectTimedOut, true, false, unresolved},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The staggered times put both capture results, at 0 and 25 ms, before the transport pass
        // at 50 ms.
        std::map<std::string, Script> scripts = {{captureFirst, {0ms, row.captureFirstResult}},
                                                 {captureSecond, {25ms, row.captureSecondResult}}};
        if (row.transportPasses) {
            scripts[transportSecond] = {50ms, noContent};
        }
        if (row.transportFirstResult) {
            scripts[transportFirst] = {0ms, *row.transportFirstResult};
        }
        ScriptedRunner runner(scripts);
        const TunnelHealth::Outcome outcome = checkWith(runner, password72, 2.0);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.systemDNSFailed, row.systemDNSFailed);
        EXPECT_TRUE(outcome.joined);
        EXPECT_EQ(outcome.passedPaths, row.transportPasses ? std::set<Path>{Path::transport} : std::set<Path>{});
        const std::vector<std::string> recorded = lines(outcome.details);
        ASSERT_FALSE(recorded.empty());
        // Compares two booleans, so the closing line must be present when the flag is set and
        // absent when it is not.
        EXPECT_EQ(recorded.back() == "[Quenvar] transport-ready; system-dns-resolution-failed (not a VPN transport "
                                     "timeout)",
                  row.systemDNSFailed);
    }
}

// A child that could not be reaped overrides everything else: the check stops in the same pass and
// drops even a path that had already passed.
TEST(TunnelHealthCheck, AnUnreapedChildEndsTheCheckWithoutPassedPaths) {
    Result unreaped;
    unreaped.joined = false;
    struct Row {
        const char* name;
        bool othersTerminate;
        std::vector<std::string> lastLines;
    };
    const std::vector<Row> rows = {
        {"the others end", true, {"[Quenvar] check-owner-join-unavailable"}},
        {"another cannot be ended",
         false,
         {"[Quenvar] check-owner-join-unavailable", "[Quenvar] check-owner-join-unavailable"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // transport/cp.cloudflare.com is polled first and passes before the unreaped capture run is seen.
        ScriptedRunner runner({{transportSecond, {0ms, noContent}},
                               {captureFirst, {0ms, unreaped}},
                               {transportFirst, {std::nullopt, {}, true, row.othersTerminate}}});
        const TunnelHealth::Outcome outcome = checkWith(runner, password72, 6.0);
        EXPECT_FALSE(outcome.ok);
        EXPECT_FALSE(outcome.joined);
        EXPECT_TRUE(outcome.passedPaths.empty());
        EXPECT_FALSE(outcome.systemDNSFailed);
        const std::vector<std::string> recorded = lines(outcome.details);
        ASSERT_GE(recorded.size(), row.lastLines.size());
        // Compares only the tail, since the line of the transport run that passed comes earlier in
        // the details.
        EXPECT_EQ(std::vector<std::string>(recorded.end() - static_cast<std::ptrdiff_t>(row.lastLines.size()),
                                           recorded.end()),
                  row.lastLines);
        EXPECT_EQ(runner.events.back(), "terminate transport/www.gstatic.com 100/750");
        EXPECT_EQ(runner.elapsed(), 0ms);
    }
}

// Failing to end a leftover run turns a passing check into a failed one and empties passedPaths.
// The join line comes last, after the pass line or after both deadline lines.
TEST(TunnelHealthCheck, ARunThatCannotBeEndedIsReportedAsUnjoined) {
    struct Row {
        const char* name;
        std::map<std::string, Script> scripts;
        std::vector<std::string> expectedLines;
    };
    const std::vector<Row> rows = {
        {"after the last path passed",
         {{captureFirst, {0ms, noContent}}, {captureSecond, {std::nullopt, {}, true, false}}},
         {"capture/www.gstatic.com: curl=0, HTTP/DNS/connect/TLS/total=204 0.001 0.002 0.003 0.004",
          "[Quenvar] check-owner-join-unavailable"}},
        {"at the deadline",
         {{captureSecond, {std::nullopt, {}, true, false}}},
         {"capture/www.gstatic.com: check deadline exceeded", "capture/cp.cloudflare.com: check deadline exceeded",
          "[Quenvar] check-owner-join-unavailable"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRunner runner(row.scripts);
        const TunnelHealth::Outcome outcome = checkWith(runner, std::nullopt, 0.5);
        EXPECT_FALSE(outcome.ok);
        EXPECT_FALSE(outcome.joined);
        EXPECT_TRUE(outcome.passedPaths.empty());
        EXPECT_EQ(lines(outcome.details), row.expectedLines);
    }
}

// The test is asked once at entry and once after each pass. With four true answers there are four
// passes, and the fifth answer stops the check, hence answersTrue + 1 questions.
TEST(TunnelHealthCheck, TheContinueTestStopsTheCheck) {
    struct Row {
        const char* name;
        int answersTrue; // the test answers true this many times, then false
        int passes;
    };
    const std::vector<Row> rows = {
        {"false at entry: nothing is polled", 0, 0},
        {"false after the first pass", 1, 1},
        {"false after the fourth pass", 4, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The transport path passes early: a stopped check still reports it, and is not ok.
        ScriptedRunner runner({{transportFirst, {0ms, noContent}}});
        int asked = 0;
        const TunnelHealth::Outcome outcome =
            checkWith(runner, password72, 6.0, [&] { return asked++ < row.answersTrue; });
        // This capture run never ends, so it is polled once per pass and its poll count is the
        // number of passes.
        EXPECT_EQ(runner.polls(captureFirst), row.passes);
        EXPECT_EQ(asked, row.answersTrue + 1);
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.joined);
        // A stopped check reports its unfinished runs with the same deadline line as one that ran
        // out of time.
        std::vector<std::string> expected = {"capture/www.gstatic.com: check deadline exceeded",
                                             "capture/cp.cloudflare.com: check deadline exceeded",
                                             "transport/www.gstatic.com: check deadline exceeded",
                                             "transport/cp.cloudflare.com: check deadline exceeded"};
        // After at least one pass the transport run at index 2 has ended. Its deadline line gives
        // way to a result line, which comes first because it was recorded during polling.
        if (row.passes > 0) {
            expected.erase(expected.begin() + 2);
            expected.insert(
                expected.begin(),
                "transport/www.gstatic.com: curl=0, HTTP/DNS/connect/TLS/total=204 0.001 0.002 0.003 0.004");
        }
        EXPECT_EQ(lines(outcome.details), expected);
        EXPECT_EQ(outcome.passedPaths, row.passes > 0 ? std::set<Path>{Path::transport} : std::set<Path>{});
        const auto terminations = std::count_if(runner.events.begin(), runner.events.end(),
                                                [](const std::string& e) { return e.rfind("terminate ", 0) == 0; });
        // The transport run that ended needs no termination, which leaves 3. With no pass its end
        // was never seen, so all 4 are terminated.
        EXPECT_EQ(terminations, row.passes > 0 ? 3 : 4);
    }
}

// A failed launch is recorded as a line instead of ending the check, and the second endpoint then
// passes the path at 25 ms.
TEST(TunnelHealthCheck, ARunThatCannotStartIsALineAndTheOtherEndpointStillCounts) {
    ScriptedRunner runner({{captureFirst, {std::nullopt, {}, false, true}}, {captureSecond, {25ms, noContent}}});
    const TunnelHealth::Outcome outcome = checkWith(runner, std::nullopt, 6.0);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(lines(outcome.details),
              (std::vector<std::string>{
                  "capture/www.gstatic.com: unable to launch check",
                  "capture/cp.cloudflare.com: curl=0, HTTP/DNS/connect/TLS/total=204 0.001 0.002 0.003 0.004"}));
    // The runner throws before recording, so only the second capture run is listed.
    ASSERT_EQ(runner.started.size(), 1u);
}

} // namespace
} // namespace quenvar
