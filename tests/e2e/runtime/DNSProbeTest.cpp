// The loopback DNS probe against a UDP stand-in on 127.0.0.1:10891, in a private network namespace so that the port
// is the test's own.
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/runtime/NativeDNSProof.h"
#include "QuenvarCore/runtime/NativeDesktopDNSProbe.h"
#include "tests/support/NamespaceWorld.h"
#include "tests/support/RequireRoot.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Every value but publicAddress spoils one property of an otherwise good answer, or withholds the
// answer.
enum class Reply { publicAddress, privateAddress, anotherId, truncated, silence };

// Two bytes in network order: 0x8180 becomes 81 80. The braces build the string from two
// characters, so a zero byte is kept, as in 00 01 for 1.
std::string word(unsigned value) {
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// Builds the 12-byte header with one question and one answer, repeats the question from the
// query's byte 12, and adds one A record. C0 0C points back to the name at offset 12, and 00 00 01
// 2C is a lifetime of 300 seconds. The query must hold at least a full header, which serve()
// checks first.
std::string answerTo(const std::string& query, Reply reply) {
    std::string id = query.substr(0, 2);
    if (reply == Reply::anotherId) {
        // Flipping one bit always gives a different id: BE EF becomes BF EF.
        id[0] = static_cast<char>(id[0] ^ 1);
    }
    // 0x8380 is the normal response 0x8180 with the truncation bit 0x0200 added.
    const unsigned flags = reply == Reply::truncated ? 0x8380 : 0x8180;
    const std::string address =
        reply == Reply::privateAddress ? std::string("\x0A\x00\x00\x01", 4) : std::string("\x08\x08\x08\x08", 4);
    return id + word(flags) + word(1) + word(1) + word(0) + word(0) + query.substr(12) + std::string("\xC0\x0C", 2) +
           word(1) + word(1) + std::string("\x00\x00\x01\x2C", 4) + word(4) + address;
}

// Answers one query on 127.0.0.1:10891 as told, and keeps the query it got.
class UdpResolverStandIn {
public:
    // The socket is bound in the calling thread, and so in its namespace, before the constructor
    // returns; a probe started afterwards cannot miss it. A failed bind throws before there is a
    // thread to join.
    explicit UdpResolverStandIn(Reply reply)
        : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(NativeDesktopDNSProbe::port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!socket_ || ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error(std::string("bind 127.0.0.1:10891: ") + std::strerror(errno));
        }
        server_ = std::thread([this, reply] { serve(reply); });
    }
    // The thread sees the flag within one poll round, about 10 ms. The socket closes only after
    // the join, when the members are destroyed.
    ~UdpResolverStandIn() {
        stop_ = true;
        server_.join();
    }

    // Returns a copy of the latest query, or none while no datagram with a full header has come.
    std::optional<std::string> query() {
        std::lock_guard guard(lock_);
        return query_;
    }

private:
    void serve(Reply reply) {
        while (!stop_) {
            pollfd entry{socket_.get(), POLLIN, 0};
            // The short timeout lets the loop look at the stop flag even when no datagram comes.
            if (::poll(&entry, 1, 10) != 1) {
                continue;
            }
            std::string datagram(4096, '\0');
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t got = ::recvfrom(socket_.get(), datagram.data(), datagram.size(), 0,
                                           reinterpret_cast<sockaddr*>(&peer), &length);
            // Drops a failed receive, which gives -1, along with datagrams too short for a DNS
            // header.
            if (got < 12) {
                continue;
            }
            datagram.resize(static_cast<std::size_t>(got));
            {
                // Stored before the answer goes out, so a test whose probe was answered finds the
                // query already here.
                std::lock_guard guard(lock_);
                query_ = datagram;
            }
            if (reply != Reply::silence) {
                const std::string answer = answerTo(datagram, reply);
                ::sendto(socket_.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                         length);
            }
        }
    }

    UniqueFd socket_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::optional<std::string> query_;
    std::thread server_;
};

// Hands out the given bytes, then zeros.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(std::string bytes)
        : bytes_(bytes.begin(), bytes.end()) {}
    void fill(unsigned char* out, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            // The cast keeps bytes such as 0xBE from turning negative where char is signed.
            out[i] = bytes_.empty() ? 0 : static_cast<unsigned char>(bytes_.front());
            if (!bytes_.empty()) {
                bytes_.pop_front();
            }
        }
    }

private:
    std::deque<char> bytes_;
};

class DNSProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("a private network namespace with its own 127.0.0.1:10891");
        world_ = std::make_unique<NamespaceWorld>();
    }

    std::unique_ptr<NamespaceWorld> world_;
};

TEST_F(DNSProbeTest, OnlyAPublicAnswerToThisQueryInTimeProvesTheResolver) {
    struct Row {
        const char* name;
        Reply reply;
        bool proven;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    };
    // A wrong answer must fail within a second, so the probe does not wait on for a better one.
    // Only silence uses up the wait of about two seconds, with 100 ms allowed below it.
    const Row rows[] = {
        {"a public address", Reply::publicAddress, true, 0ms, 1000ms},
        {"a private address", Reply::privateAddress, false, 0ms, 1000ms},
        {"another id", Reply::anotherId, false, 0ms, 1000ms},
        {"the truncation bit", Reply::truncated, false, 0ms, 1000ms},
        {"silence", Reply::silence, false, 1900ms, 3000ms},
    };
    world_->runInClient([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Made anew for each row; the one before was destroyed at the end of its pass, which
            // freed the port.
            UdpResolverStandIn resolver(row.reply);
            const auto started = SteadyClock::now();
            EXPECT_EQ(NativeDesktopDNSProbe::probe([] { return true; }), row.proven);
            const auto took = SteadyClock::now() - started;
            EXPECT_GE(took, row.atLeast);
            EXPECT_LE(took, row.atMost);
            const std::optional<std::string> query = resolver.query();
            ASSERT_TRUE(query) << "no query arrived";
            // The first two bytes are the id, which is drawn for each probe, so only the rest can
            // be compared.
            EXPECT_EQ(query->substr(2), NativeDNSProof::query(NativeDesktopDNSProbe::host, 1)->substr(2));
        }
    });
}

TEST_F(DNSProbeTest, APredicateTurningFalseEndsTheWaitAtOnce) {
    world_->runInClient([&] {
        {
            // The inner block ends this resolver before the next one binds the same port.
            UdpResolverStandIn resolver(Reply::silence);
            const auto started = SteadyClock::now();
            // The predicate holds for 200 ms, long enough for the probe to be waiting on a silent
            // resolver. It must then return well before the two seconds that silence would take.
            EXPECT_FALSE(NativeDesktopDNSProbe::probe([&] { return SteadyClock::now() - started < 200ms; }));
            const auto took = SteadyClock::now() - started;
            EXPECT_GE(took, 200ms);
            EXPECT_LT(took, 1000ms);
        }

        // Asked first: nothing is sent when the caller no longer wants the answer.
        UdpResolverStandIn unasked(Reply::publicAddress);
        EXPECT_FALSE(NativeDesktopDNSProbe::probe([] { return false; }));
        // Gives the resolver's thread several poll rounds to record a stray query, so finding none
        // means that none was sent.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(unasked.query());
    });
}

TEST_F(DNSProbeTest, TheIdIsDrawnFromOneTo65535AndNoListenerFailsAtOnce) {
    world_->runInClient([&] {
        UdpResolverStandIn resolver(Reply::publicAddress);
        // The first two bytes draw the id 0, which is out of range, and the next two give BE EF,
        // the id expected on the wire.
        ScriptedRandom random(std::string("\x00\x00\xBE\xEF", 4));
        EXPECT_TRUE(NativeDesktopDNSProbe::probe([] { return true; }, random));
        ASSERT_TRUE(resolver.query());
        EXPECT_EQ(resolver.query()->substr(0, 2), "\xBE\xEF") << "a drawn 0 is drawn again";
    });
    // The resolver ended with the first block, so nothing listens on the port. The kernel reports
    // the refusal over loopback, and the probe must take it as a failure instead of waiting as it
    // does for silence.
    world_->runInClient([&] {
        const auto started = SteadyClock::now();
        EXPECT_FALSE(NativeDesktopDNSProbe::probe([] { return true; }));
        EXPECT_LT(SteadyClock::now() - started, 1s) << "a refused port ends the probe";
    });
}

} // namespace
} // namespace quenvar::test
