/*
 * Follows a log line from DebugLog::log or DebugLog::error to the one sink installed for the whole
 * process. The message is built by a callable that runs only if there is a sink, and it arrives
 * there unaltered; an exception is first turned into one line, its nested causes joined from the
 * outermost inwards. RecordingSink keeps what arrives for later comparison. The last cases cover
 * failures in builder or sink, a sink that logs and replaces itself, and sinks swapped while eight
 * threads log.
 */
#include "QuenvarCore/diagnostics/DebugLog.h"

#include "QuenvarCore/base/Error.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Component = DebugLog::Component;

// The sink is process-wide: every test starts and ends without one.
class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override { DebugLog::setSink(nullptr); }
    // The sinks installed here refer to local variables of the tests, so one left in place would
    // touch dead objects as soon as another test logged.
    void TearDown() override { DebugLog::setSink(nullptr); }
};

struct Line {
    Component component;
    std::string message;
};

class RecordingSink {
public:
    // The closure holds a bare pointer to this object, which therefore has to live until the sink
    // is replaced. The message is copied because a string_view owns nothing.
    DebugLog::Sink sink() {
        return [this](Component component, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({component, std::string(message)});
        };
    }
    // Returns a copy taken under the lock, so the caller can look through it while lines still
    // arrive.
    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// An error whose description counts how often it was read.
class CountingError : public std::exception {
public:
    explicit CountingError(int& reads)
        : reads_(&reads) {}
    const char* what() const noexcept override {
        ++*reads_;
        return "counted";
    }

private:
    // A pointer, so that copies of the exception share one counter and what, though const, can
    // still raise it.
    int* reads_;
};

// "request\rfailed" <- "read\nfailed" <- "socket\r\nclosed", built the way callers attach causes.
std::exception_ptr threeLevelChain() {
    // Builds the chain from the inside out: throw_with_nested stores the exception being handled
    // as the cause of the new one, so it has to be called from within a catch block.
    try {
        try {
            try {
                throw std::runtime_error("socket\r\nclosed");
            } catch (...) {
                std::throw_with_nested(SystemError(errorDomain::quenvar, 5, "read\nfailed"));
            }
        } catch (...) {
            std::throw_with_nested(Error("request\rfailed"));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST_F(DebugLogTest, BuilderRunsOnlyWhileASinkIsInstalled) {
    int built = 0;
    auto builder = [&] {
        ++built;
        return std::string("tunnel.stopped; user-or-cleanup=true");
    };
    DebugLog::log(Component::mac, builder);
    EXPECT_EQ(built, 0);

    RecordingSink recording;
    DebugLog::setSink(recording.sink());
    DebugLog::log(Component::helper, builder);
    EXPECT_EQ(built, 1);

    DebugLog::setSink(nullptr);
    DebugLog::log(Component::mac, builder);
    EXPECT_EQ(built, 1);

    // One line in all: nothing logged before the sink came or after it went is delivered late.
    auto lines = recording.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].component, Component::helper);
    EXPECT_EQ(lines[0].message, "tunnel.stopped; user-or-cleanup=true");
}

TEST_F(DebugLogTest, MessageReachesTheSinkUnchanged) {
    RecordingSink recording;
    DebugLog::setSink(recording.sink());
    // No trimming, no line-break folding and no redaction happen here: that is the sink's business.
    const std::string message = " selection.ready; role=\r\nordinary\t";
    DebugLog::log(Component::native, [&] { return message; });
    // A builder may return a string literal as well as a std::string.
    DebugLog::log(Component::native, [] { return "literal"; });
    auto lines = recording.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, message);
    EXPECT_EQ(lines[1].message, "literal");
}

TEST_F(DebugLogTest, ComponentRawValues) {
    // Written out in full because the text does not follow from the enumerator: mac gives "macOS"
    // and helper "HelperIPC".
    const std::pair<Component, std::string_view> rows[] = {
        {Component::ios, "iOS"},   {Component::vpn, "VPN"},           {Component::packetTunnel, "PacketTunnel"},
        {Component::xray, "Xray"}, {Component::keychain, "Keychain"}, {Component::native, "Native"},
        {Component::mac, "macOS"}, {Component::helper, "HelperIPC"},  {Component::subscription, "Subscription"},
    };
    for (const auto& [component, raw] : rows) {
        SCOPED_TRACE(std::string(raw));
        EXPECT_EQ(rawValue(component), raw);
    }
}

TEST_F(DebugLogTest, ErrorLineJoinsTheChainOnOneLine) {
    RecordingSink recording;
    DebugLog::setSink(recording.sink());
    std::exception_ptr chain = threeLevelChain();
    DebugLog::error(Component::helper, "request", chain);
    try {
        std::rethrow_exception(chain);
    } catch (const std::exception& error) {
        DebugLog::error(Component::mac, "subscription.refresh", error);
    }
    auto lines = recording.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].component, Component::helper);
    EXPECT_EQ(lines[0].message, "error; stage=request; request failed: read failed: socket closed");
    EXPECT_EQ(lines[1].component, Component::mac);
    EXPECT_EQ(lines[1].message, "error; stage=subscription.refresh; request failed: read failed: socket closed");
}

TEST_F(DebugLogTest, DescriptionEdgeCases) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::string expected;
    };
    auto nestedNonStandard = [] {
        try {
            try {
                throw 42;
            } catch (...) {
                std::throw_with_nested(std::runtime_error("outer"));
            }
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    // Every break turns into one space, with CR LF counted as a single break. In "b\r\r\nc" there
    // is a CR and then a CR LF, hence two spaces; "\n\r" is not a pair and gives two as well.
    const Row rows[] = {
        {"line breaks in a row", std::make_exception_ptr(std::runtime_error("a\n\nb\r\r\nc\n\rd")), "a  b  c  d"},
        {"empty description", std::make_exception_ptr(std::runtime_error("")), ""},
        {"cause that is no std::exception", nestedNonStandard(), "outer: unknown error"},
        {"not a std::exception", std::make_exception_ptr(7), "unknown error"},
        {"empty pointer", nullptr, "unknown error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DebugLog::describe(row.error), row.expected);
    }
}

TEST_F(DebugLogTest, ErrorWithoutASinkReadsNothing) {
    int reads = 0;
    CountingError error(reads);
    DebugLog::error(Component::native, "selection.probe", error);
    // make_exception_ptr copies the error, but the copy counts into the same variable, so reading
    // either would show.
    DebugLog::error(Component::native, "selection.probe", std::make_exception_ptr(error));
    EXPECT_EQ(reads, 0);
}

TEST_F(DebugLogTest, ThrowingBuilderOrSinkStaysInsideTheLog) {
    DebugLog::setSink([](Component, std::string_view message) {
        if (message == "sink-throws") {
            throw std::runtime_error("disk full");
        }
    });
    // The return type has to be spelled out, since a lambda that only throws would be deduced to
    // return void.
    EXPECT_NO_THROW(DebugLog::log(Component::mac, []() -> std::string { throw std::bad_alloc(); }));
    EXPECT_NO_THROW(DebugLog::log(Component::mac, [] { return "sink-throws"; }));
}

TEST_F(DebugLogTest, SinkMayLogAndReplaceItselfWhileRunning) {
    RecordingSink later;
    auto owned = std::make_shared<std::string>("still alive");
    std::vector<std::string> seen;
    DebugLog::setSink([&, owned](Component, std::string_view message) {
        seen.emplace_back(message);
        if (message == "outer") {
            // Would deadlock if the sink ran under the log's lock.
            DebugLog::log(Component::mac, [] { return "inner"; });
            // Would free this closure (and `owned`) mid-call if the log did not hold its own reference.
            DebugLog::setSink(later.sink());
            seen.push_back(*owned);
        }
    });
    // Gives up the test's own reference, so that only the sink's closure keeps the string alive
    // when it replaces itself.
    owned.reset();
    DebugLog::log(Component::mac, [] { return "outer"; });
    DebugLog::log(Component::mac, [] { return "after"; });

    // "inner" comes before "still alive" because the nested call runs to its end within the outer
    // one. "after" is missing since the sink has been replaced by then.
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "still alive"}));
    auto lines = later.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "after");
}

TEST_F(DebugLogTest, EveryLineReachesExactlyOneSinkWhileSinksSwap) {
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 2000;
    std::atomic<long> first{0};
    std::atomic<long> second{0};
    std::atomic<long> malformed{0};
    auto countingSink = [&](std::atomic<long>& counter) {
        // The closures refer to counters on this test's stack, so the sink has to be removed
        // before they go out of scope.
        return [&counter, &malformed](Component component, std::string_view message) {
            if (component != Component::native || message.rfind("probe.line; n=", 0) != 0) {
                malformed.fetch_add(1);
            }
            // Malformed lines are counted here too, so the total measures delivery alone.
            counter.fetch_add(1);
        };
    };
    // Installed before any line is logged and never cleared during the run.
    DebugLog::setSink(countingSink(first));

    std::atomic<bool> loggersDone{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        // Starts with the second sink because the first is already installed.
        bool useSecond = true;
        while (!loggersDone.load()) {
            DebugLog::setSink(useSecond ? DebugLog::Sink(countingSink(second)) : DebugLog::Sink(countingSink(first)));
            useSecond = !useSecond;
            swaps.fetch_add(1);
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < threadCount; ++t) {
        loggers.emplace_back([] {
            for (int n = 0; n < linesPerThread; ++n) {
                DebugLog::log(Component::native, [n] { return "probe.line; n=" + std::to_string(n); });
            }
        });
    }
    for (auto& logger : loggers) {
        logger.join();
    }
    // Set only after all loggers are joined, so that swapping goes on for as long as lines are
    // logged.
    loggersDone.store(true);
    swapper.join();
    DebugLog::setSink(nullptr);

    // Without a single swap the total below would prove nothing about swapping.
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(malformed.load(), 0);
    // 8 threads times 2000 lines make 16000. A smaller sum means a line was lost during a swap, a
    // larger one that it reached both sinks.
    EXPECT_EQ(first.load() + second.load(), long(threadCount) * linesPerThread);
}

} // namespace
} // namespace quenvar
