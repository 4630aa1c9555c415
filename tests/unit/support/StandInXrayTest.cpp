#include "helper/CoreProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/StandIns.h"
#include "tests/support/TempDirectory.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::uint16_t freeLoopbackPort(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. For
// SOCK_DGRAM, connect only fixes the peer, so success there does not show that anything is
// listening.
int connectLoopback(std::uint16_t port, int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each blocking receive to two seconds, so a server that stays quiet cannot hang the
    // test.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Probes with full TCP connections every 10 ms for up to 10 seconds and closes each at once. The
// server therefore sees an accepted connection that carries no data.
bool waitForPort(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A SOCKS5 CONNECT to a domain name; the reply code, or -1 for a refused authentication, -2 for a broken exchange.
int socksConnect(int fd, const std::string& user, const std::string& password, const std::string& host,
                 std::uint16_t port) {
    // Offers exactly one method: 0 for no authentication, or 2 for user and password. The explicit
    // length keeps the zero byte, at which a plain C string would end.
    std::string greeting = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x01\x02", 3);
    std::uint8_t reply[10] = {};
    if (!writeAll(fd, greeting.data(), greeting.size()) || !readExactly(fd, reply, 2)) {
        return -2;
    }
    // The chosen method in the reply is not examined, so a server that turns down the offer and
    // closes shows up as a failed exchange further on, hence -2 and not -1.
    if (!user.empty()) {
        std::string auth = "\x01";
        // Each field is preceded by its length in a single byte, so user and password may have at
        // most 255 bytes each.
        auth += static_cast<char>(user.size()) + user + static_cast<char>(password.size()) + password;
        if (!writeAll(fd, auth.data(), auth.size()) || !readExactly(fd, reply, 2)) {
            return -2;
        }
        if (reply[1] != 0) {
            return -1;
        }
    }
    // Address type 3 is a domain name, which leaves name resolution to the proxy. The port follows
    // high byte first: 8080 goes out as 0x1F 0x90.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size()) + host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    // Ten bytes are a complete reply only when the bound address is IPv4: four of header, four of
    // address and two of port.
    if (!writeAll(fd, request.data(), request.size()) || !readExactly(fd, reply, 10)) {
        return -2;
    }
    return reply[1];
}

// Builds a query with the fixed id 0x1234, the recursion-desired flag and one question of class
// IN. Type 1 asks for A records and 28 for AAAA.
std::string dnsQuery(const std::string& name, std::uint16_t type) {
    std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::size_t start = 0;
    // Writes each label after its length, so "six.example" becomes 3 "six" 7 "example", and the
    // zero after the loop ends the name. For the last label find returns npos, which min clamps to
    // the name's size; start then passes the end and the loop stops.
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        query += static_cast<char>(dot - start);
        query += name.substr(start, dot - start);
        start = dot + 1;
    }
    query += '\0';
    query += static_cast<char>(type >> 8);
    query += static_cast<char>(type & 0xFF);
    query += std::string("\x00\x01", 2);
    return query;
}

struct DnsReply {
    // Stays -1 for a reply too short to parse, a value that no four-bit response code can equal.
    int rcode = -1;
    int answers = 0;
    std::string address; // of the first A record
};

// Reads the response code from the low four bits of byte 3 and the answer count from bytes 6 and
// 7, high byte first. Less than a 12-byte header, including the empty string of a failed ask,
// leaves the defaults.
DnsReply parseReply(const std::string& reply) {
    DnsReply parsed;
    if (reply.size() < 12) {
        return parsed;
    }
    parsed.rcode = reply[3] & 0x0F;
    parsed.answers = static_cast<std::uint8_t>(reply[6]) << 8 | static_cast<std::uint8_t>(reply[7]);
    // The address is taken from the last four bytes, without walking the records. That holds for a
    // reply whose final record is an A record, since its data ends the message.
    if (parsed.answers > 0 && reply.size() >= 4) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, reply.data() + reply.size() - 4, text, sizeof text);
        parsed.address = text;
    }
    return parsed;
}

// Over UDP; an empty reply when none comes within 300 ms.
std::string askUdp(std::uint16_t port, const std::string& query) {
    const int fd = connectLoopback(port, SOCK_DGRAM);
    ::send(fd, query.data(), query.size(), 0);
    pollfd wait = {fd, POLLIN, 0};
    std::string reply(512, '\0');
    // Starting from -1 lets a timeout and a failed receive end the same way, as an empty string.
    // An ICMP refusal also wakes the poll, and recv then returns the error.
    ssize_t got = -1;
    if (::poll(&wait, 1, 300) == 1) {
        got = ::recv(fd, reply.data(), reply.size(), 0);
    }
    ::close(fd);
    reply.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return reply;
}

// DNS over TCP puts a two-byte length, high byte first, before each message; the 33-byte query for
// service.example is preceded by 0 and 33. A failed connection or a reply cut short gives an empty
// string.
std::string askTcp(std::uint16_t port, const std::string& query) {
    const int fd = connectLoopback(port);
    const std::uint8_t length[2] = {std::uint8_t(query.size() >> 8), std::uint8_t(query.size())};
    std::uint8_t replyLength[2] = {};
    std::string reply;
    if (fd >= 0 && writeAll(fd, length, 2) && writeAll(fd, query.data(), query.size()) &&
        readExactly(fd, replyLength, 2)) {
        reply.resize(static_cast<std::size_t>(replyLength[0] << 8 | replyLength[1]));
        if (!readExactly(fd, reply.data(), reply.size())) {
            reply.clear();
        }
    }
    ::close(fd);
    return reply;
}

class StandInXrayTest : public ::testing::Test {
public:
    StandInXrayTest() {
        xray_ = installStandIn(StandInCore::xray, dir_.root());
        hosts_ = dir_.writeFile("hosts", "# test names\n127.0.0.1 service.example Alias.Example\n::1 six.example\n");
    }

    // Starts the stand-in on the document; standard output goes to /dev/null.
    std::unique_ptr<CoreProcess> start(const json& document, json scenario = json::object()) {
        // The scenario is a by-value copy, so adding the hosts file leaves the caller's table row
        // unchanged. Scenario and config are both on disk before the launch.
        scenario["hostsFile"] = hosts_.string();
        writeStandInScenario(xray_, scenario);
        const auto config = dir_.writeFile("runtime.json", document.dump());
        auto core = std::make_unique<CoreProcess>(CoreCommand{xray_, {"run", "-c", config.string()}, {}, {}});
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        core->launch(devNull);
        ::close(devNull);
        return core;
    }

    // Declared before the paths that point into it, and outlives the core each test holds as a
    // local, so the process object goes before its files do.
    TempDirectory dir_;
    std::filesystem::path xray_;
    std::filesystem::path hosts_;
};

// Opens one inbound with an account and one without, then compares both the SOCKS reply codes and
// the recorded connections. The blackhole outbound comes first with another interface name, so the
// "lo" check fails if the first outbound is used regardless of its protocol.
TEST_F(StandInXrayTest, SocksInboundsCheckTheirAccountsAndRelayThroughTheOutboundInterface) {
    // Echoes one byte at a time until the client closes or a read or write fails.
    LoopbackServer echo([](int socket, std::stop_token) {
        char byte = 0;
        while (readExactly(socket, &byte, 1) && writeAll(socket, &byte, 1)) {
        }
    });
    const std::uint16_t health = freeLoopbackPort(SOCK_STREAM);
    const std::uint16_t open = freeLoopbackPort(SOCK_STREAM);
    const json document = {
        {"inbounds",
         {{{"tag", "quenvar-health"},
           {"protocol", "socks"},
           {"listen", "127.0.0.1"},
           {"port", health},
           {"settings", {{"auth", "password"}, {"accounts", {{{"user", "quenvar-health"}, {"pass", "secret"}}}}}}},
          {{"tag", "quenvar-tun"},
           {"protocol", "socks"},
           {"listen", "127.0.0.1"},
           {"port", open},
           {"settings", {{"auth", "noauth"}, {"udp", true}}}}}},
        {"outbounds",
         {{{"protocol", "blackhole"}, {"streamSettings", {{"sockopt", {{"interface", "not-this"}}}}}},
          {{"protocol", "freedom"}, {"streamSettings", {{"sockopt", {{"interface", "lo"}}}}}}}}};
    const auto core = start(document);
    ASSERT_TRUE(waitForPort(health));
    ASSERT_TRUE(waitForPort(open));

    struct Case {
        const char* name;
        std::uint16_t port;
        std::string user, password, host;
        int expected;
    };
    const std::vector<Case> cases = {
        {"health with its password", health, "quenvar-health", "secret", "service.example", 0},
        {"a name in another letter case", health, "quenvar-health", "secret", "alias.example", 0},
        {"health with a wrong password", health, "quenvar-health", "wrong", "service.example", -1},
        {"health without authentication", health, "", "", "service.example", -2},
        {"noauth inbound", open, "", "", "service.example", 0},
        {"a name outside the hosts file", open, "", "", "elsewhere.example", 4},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const int fd = connectLoopback(row.port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(socksConnect(fd, row.user, row.password, row.host, echo.port()), row.expected);
        if (row.expected == 0) {
            // A reply code of 0 alone does not show that data flows; the byte has to travel to the
            // echo server and back.
            char byte = 'q';
            EXPECT_TRUE(writeAll(fd, &byte, 1) && readExactly(fd, &byte, 1));
            EXPECT_EQ(byte, 'q');
        }
        ::close(fd);
    }
    const auto connections = readStandInConnections(xray_);
    std::vector<std::string> results;
    for (const json& connection : connections) {
        // A record without a result counts as "refused". Six cases give five entries, because the
        // attempt without authentication is expected to leave no record.
        results.push_back(connection.value("result", std::string("refused")));
        if (connection.value("result", std::string()) == "connected") {
            EXPECT_EQ(connection.at("interface"), "lo") << "the freedom outbound's sockopt.interface";
            EXPECT_EQ(connection.at("localAddress"), "127.0.0.1");
            EXPECT_EQ(connection.at("port"), echo.port());
        }
    }
    EXPECT_EQ(results, (std::vector<std::string>{"connected", "connected", "refused", "connected", "unknown-host"}));
    ASSERT_TRUE(core->signal(SIGTERM));
    EXPECT_TRUE(core->waitForExit(5s));
}

// Runs the same DNS inbound twice. The TCP port must open in the silent round too, which shows
// that the missing answer comes from silence and not from a server that never started.
TEST_F(StandInXrayTest, TheDnsInboundAnswersAQueriesFromTheHostsFileUnlessSilent) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "answering");
        const std::uint16_t port = freeLoopbackPort(SOCK_STREAM);
        const json document = {{"inbounds",
                                {{{"tag", "quenvar-system-dns"},
                                  {"protocol", "dokodemo-door"},
                                  {"listen", "127.0.0.1"},
                                  {"port", port},
                                  {"settings", {{"address", "169.254.77.1"}, {"port", 53}, {"network", "tcp,udp"}}}}}},
                               {"outbounds", json::array()}};
        const auto core = start(document, {{"silentDns", silent}});
        ASSERT_TRUE(waitForPort(port));
        if (silent) {
            EXPECT_EQ(askUdp(port, dnsQuery("service.example", 1)), "");
        } else {
            // Both functions have the same signature, so the same expectations run over UDP and
            // then TCP.
            for (auto ask : {askUdp, askTcp}) {
                const DnsReply known = parseReply(ask(port, dnsQuery("service.example", 1)));
                EXPECT_EQ(known.rcode, 0);
                EXPECT_EQ(known.answers, 1);
                EXPECT_EQ(known.address, "127.0.0.1");
                const DnsReply unknown = parseReply(ask(port, dnsQuery("elsewhere.example", 1)));
                EXPECT_EQ(unknown.rcode, 3) << "NXDOMAIN";
                EXPECT_EQ(unknown.answers, 0);
                // The name is in the hosts file, but only with an IPv6 address. The expected reply
                // is success with no answers, unlike the NXDOMAIN for an unknown name.
                const DnsReply otherType = parseReply(ask(port, dnsQuery("six.example", 28)));
                EXPECT_EQ(otherType.rcode, 0);
                EXPECT_EQ(otherType.answers, 0) << "only A queries are answered";
            }
        }
        ASSERT_TRUE(core->signal(SIGTERM));
        EXPECT_TRUE(core->waitForExit(5s));
    }
}

// Takes each scenario through a fresh process on the same port, so every row must end its process
// before the next begins.
TEST_F(StandInXrayTest, ScenariosShapeTheStart) {
    const std::uint16_t port = freeLoopbackPort(SOCK_STREAM);
    const json document = {
        {"inbounds",
         {{{"tag", "quenvar-health"}, {"protocol", "socks"}, {"port", port}, {"settings", {{"auth", "noauth"}}}}}}};
    struct Case {
        const char* name;
        json scenario;
        std::optional<CoreExit> exit; // empty: runs until SIGTERM (or, ignoring it, until SIGKILL)
        bool closedAtFirst;           // the port is still closed 150 ms after the start record
    };
    // The row that never opens its port gives no exitCode and expects 1, while the timed exit
    // above it sets 6 explicitly.
    const std::vector<Case> cases = {
        {"exit at start", {{"exitAtStart", 4}}, CoreExit{false, 4}, false},
        {"exit after opening", {{"exitAfterOpening", 5}}, CoreExit{false, 5}, false},
        {"exit after a time", {{"exitAfterSeconds", 0.2}, {"exitCode", 6}}, CoreExit{false, 6}, false},
        {"ignore SIGTERM", {{"ignoreSigterm", true}}, std::nullopt, false},
        {"never open the port", {{"neverOpen", {port}}, {"exitAfterSeconds", 0.6}}, CoreExit{false, 1}, true},
        {"open the port late", {{"openLateMs", 600}}, std::nullopt, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's start record, so the one read after the launch can only come
        // from this process.
        std::filesystem::remove(dir_.root() / "xray.start.json");
        auto core = start(document, row.scenario);
        ASSERT_TRUE(readStandInStart(xray_).has_value());
        if (row.closedAtFirst) {
            // Both closed rows hold for 600 ms, so a probe at about 150 ms falls well before the
            // late opening or the exit.
            std::this_thread::sleep_for(150ms);
            const int fd = connectLoopback(port);
            EXPECT_LT(fd, 0);
            if (fd >= 0) {
                ::close(fd);
            }
        }
        // Waiting for the port first also covers the late opening, since the 600 ms delay is far
        // inside waitForPort's 10 seconds.
        if (!row.exit) {
            ASSERT_TRUE(waitForPort(port));
            ASSERT_TRUE(core->signal(SIGTERM));
            const bool ignoresSigterm = row.scenario.value("ignoreSigterm", false);
            if (ignoresSigterm) {
                EXPECT_FALSE(core->waitForExit(300ms));
            } else {
                EXPECT_TRUE(core->waitForExit(5s));
            }
            // Needed to end the row that ignores SIGTERM. For the other rows the process has
            // already exited, so the result of this signal is not checked.
            core->signal(SIGKILL);
            ASSERT_TRUE(core->waitForExit(5s));
            continue;
        }
        ASSERT_TRUE(core->waitForExit(10s));
        EXPECT_EQ(core->exitStatus(), row.exit);
    }
}

// Its signals are blocked once /proc shows SIGTERM in the mask; a stop from then on is handled, not fatal.
bool blocksSigterm(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            // The mask is hexadecimal with signal n at bit n - 1, so SIGTERM, 15 on Linux, is
            // 0x4000. stoull skips the tab after the label. A process whose status file cannot be
            // opened counts as not blocking.
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
        }
    }
    return false;
}

// A stop while the core still holds its opening back ends it at once, as a stop after opening does.
TEST_F(StandInXrayTest, SigtermWhileOpeningLateEndsItAtOnce) {
    // With no inbounds there is no port to wait on, and the 60-second delay is far beyond the
    // 5-second wait below, so a timely exit must come from the signal.
    auto core = start({{"inbounds", json::array()}}, {{"openLateMs", 60000}});
    const std::optional<StandInStart> started = readStandInStart(xray_);
    ASSERT_TRUE(started.has_value());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Sending SIGTERM before the mask is set could kill the process by default action, which would
    // not give the plain exit code 0 expected at the end.
    while (!blocksSigterm(started->pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(core->signal(SIGTERM));
    ASSERT_TRUE(core->waitForExit(5s));
    EXPECT_EQ(core->exitStatus(), (CoreExit{false, 0}));
}

} // namespace
} // namespace quenvar::test
