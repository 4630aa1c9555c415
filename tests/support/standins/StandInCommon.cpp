#include "tests/support/standins/StandInCommon.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/if_tun.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quenvar::standin {
namespace {

using nlohmann::json;

// The steady clock does not jump when the wall clock is set, so differences between stamps are
// real durations. Its zero point is arbitrary, so one value means nothing as a date.
std::int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The time stamps of this start so far, as "<name>.times.json" holds them.
json& timeStamps() {
    // Built on first use and kept until the process ends, so each later stamp joins the earlier
    // ones. No lock guards it: captureStart and recordTime have to run on one thread.
    static json stamps = json::object();
    return stamps;
}

// A stream may hand over a message in pieces, so this loops until size bytes are there. False
// covers both an error and a peer that closed early; bytes read until then stay in the buffer but
// are not counted for the caller. A size of 0 succeeds without touching the socket.
bool readExactly(int socket, void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = ::recv(socket, bytes, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Sends the rest after a partial send. MSG_NOSIGNAL turns a write to a closed peer into a plain
// failure; without it SIGPIPE could end the whole process because one client left. It needs a
// socket, which is why printLine has its own loop around write.
bool writeAll(int socket, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// readlink adds no terminating zero, so the text is built from the returned length. A target
// longer than 511 bytes is cut, and a descriptor that cannot be read gives an empty string.
std::string descriptorTarget(int fd) {
    std::array<char, 512> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    return length < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(length));
}

// A "Sig…:" mask of /proc/self/status (16 hexadecimal digits, bit n - 1 for signal n).
std::optional<std::uint64_t> statusMask(std::string_view name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon has to follow the name directly, so a longer field name with the same
        // beginning does not match. The size check comes first and keeps line[name.size()] inside
        // the line.
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            // stoull skips the tab after the colon and reads the digits as base 16.
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

// Bit 0 stands for signal 1, hence the shift by number - 1. The mask 0x4002 has bits 1 and 14 set
// and gives [2, 15], SIGINT and SIGTERM.
json signalList(std::uint64_t mask) {
    json list = json::array();
    for (int number = 1; number <= 64; ++number) {
        if ((mask >> (number - 1)) & 1) {
            list.push_back(number);
        }
    }
    return list;
}

// Parses "a.b.c.d/n" or "x::y/n" into the address text and the prefix length.
bool splitCidr(const std::string& cidr, std::string& address, int& prefix) {
    const auto slash = cidr.find('/');
    if (slash == std::string::npos || slash + 1 >= cidr.size()) {
        return false;
    }
    address = cidr.substr(0, slash);
    prefix = 0;
    for (char c : cidr.substr(slash + 1)) {
        // Testing the prefix before each further digit stops long input before the int can
        // overflow. It is no range check: "/999" passes through 9 and 99 and comes out as 999, so
        // createTunnel compares the result with 32 or 128 itself.
        if (c < '0' || c > '9' || prefix > 128) {
            return false;
        }
        prefix = prefix * 10 + (c - '0');
    }
    return true;
}

// One mutex serves every log file, since several inbounds may name the same one and each client
// has its own thread.
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

void appendLogLine(const std::filesystem::path& file, const json& entry) {
    // An empty path switches logging off.
    if (file.empty()) {
        return;
    }
    // The stream is declared after the lock and so destroyed before it: the line is flushed and
    // the file closed while the mutex is still held. Lines of two threads therefore do not mix,
    // and the entry can be read as soon as this returns.
    std::lock_guard lock(logMutex());
    std::ofstream out(file, std::ios::app);
    out << entry.dump() << '\n';
}

// Returns a bound descriptor, listening if it is a stream socket, or -1 with the reason in error.
// The listen text must be a numeric address; names are not resolved.
int listenOn(const std::string& listen, std::uint16_t port, int type, std::string& error) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // Without an address the listener is reachable from this host only.
    const std::string host = listen.empty() ? "127.0.0.1" : listen;
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        error = "invalid listen address " + host;
        return -1;
    }
    const int fd = ::socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Lets a restarted program bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Datagram sockets have no listen step, so for them bind alone decides.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        // The message is put together before close, which may change errno.
        error = "failed to listen on " + host + ":" + std::to_string(port) + " > " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns at once; one detached thread accepts and starts another for each client, so a slow
// client does not hold up the rest. The descriptor belongs to this function: serve must not close
// it, because that happens after it returns, on whichever path it left.
template <typename Serve>
void acceptForever(int listener, Serve serve) {
    std::thread([listener, serve] {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // These two errors concern a single call or a client that gave up while queued.
                // Other errors end the accepting thread, and connections already being served go
                // on.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            // client and serve are captured by value because this thread outlives the loop pass
            // that made it.
            std::thread([client, serve] {
                serve(client);
                ::close(client);
            }).detach();
        }
    }).detach();
}

// Copies both ways until either side closes or fails, then stops both directions, so a half-closed
// connection is not kept going. Neither descriptor is closed here; that stays with the callers.
void relay(int a, int b) {
    std::array<std::uint8_t, 16384> buffer{};
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error also leads to recv, which first delivers data still queued and
            // then reports the end. Skipping those events would make poll return at once, over and
            // over.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (got <= 0 || !writeAll(fds[1 - i].fd, buffer.data(), static_cast<std::size_t>(got))) {
                return;
            }
        }
    }
}

// Takes one client through the SOCKS 5 steps in order: methods, password if accounts are set,
// request, upstream connection, relay. Each step reads exactly its own bytes, as a surplus or
// missing byte would shift all later fields. A plain return ends the connection, since
// acceptForever closes the client.
void serveSocks(int client, const SocksInbound& inbound) {
    std::uint8_t head[2];
    if (!readExactly(client, head, 2) || head[0] != 5) {
        return;
    }
    std::vector<std::uint8_t> methods(head[1]);
    if (!methods.empty() && !readExactly(client, methods.data(), methods.size())) {
        return;
    }
    // With accounts set the password method is demanded even from a client that also offers to go
    // without; with none set, a client offering only passwords is turned away.
    const std::uint8_t wanted = inbound.accounts.empty() ? 0x00 : 0x02;
    const bool offered = std::find(methods.begin(), methods.end(), wanted) != methods.end();
    const std::uint8_t choice[2] = {5, offered ? wanted : std::uint8_t(0xFF)};
    // The refusal 0xFF is still sent before leaving, so the client learns that no method fitted.
    if (!writeAll(client, choice, 2) || !offered) {
        return;
    }
    std::string user;
    if (wanted == 0x02) {
        std::uint8_t version = 0;
        std::uint8_t length = 0;
        // The version byte is read to move past it; its value plays no part.
        if (!readExactly(client, &version, 1) || !readExactly(client, &length, 1)) {
            return;
        }
        user.resize(length);
        std::uint8_t passwordLength = 0;
        // Each length is a single byte, so user name and password hold at most 255 bytes. Empty
        // ones are allowed and compared like any other.
        if ((length > 0 && !readExactly(client, user.data(), length)) || !readExactly(client, &passwordLength, 1)) {
            return;
        }
        std::string password(passwordLength, '\0');
        if (passwordLength > 0 && !readExactly(client, password.data(), passwordLength)) {
            return;
        }
        bool accepted = false;
        for (const SocksAccount& account : inbound.accounts) {
            // User and password have to match within the same account; once one matched, the later
            // ones cannot undo it.
            accepted = accepted || (account.user == user && account.password == password);
        }
        // Logged before the reply, so that a test reading the log after the reply finds the entry.
        if (!accepted) {
            // The name tried is logged, not the password. An accepted login gets no entry here,
            // because its entry is written later together with the target.
            appendLogLine(inbound.connectionLog, {{"inbound", inbound.tag}, {"user", user}, {"authenticated", false}});
        }
        const std::uint8_t status[2] = {1, std::uint8_t(accepted ? 0 : 1)};
        writeAll(client, status, 2);
        if (!accepted) {
            return;
        }
    }
    std::uint8_t request[4];
    if (!readExactly(client, request, 4) || request[0] != 5) {
        return;
    }
    // The address and port in a refusal are zeros in IPv4 form, which keeps the reply at a fixed
    // ten bytes.
    auto refuse = [&](std::uint8_t code) {
        const std::uint8_t reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        writeAll(client, reply, sizeof reply);
    };
    // The fourth request byte selects the form of the target: 1 for four raw bytes, 4 for sixteen,
    // 3 for a name behind a length byte. Numeric targets become text too, so the log and connectTo
    // handle one form.
    std::string host;
    if (request[3] == 1) {
        std::uint8_t address[4];
        char text[INET_ADDRSTRLEN] = {};
        if (!readExactly(client, address, 4) || ::inet_ntop(AF_INET, address, text, sizeof text) == nullptr) {
            return;
        }
        host = text;
    } else if (request[3] == 4) {
        std::uint8_t address[16];
        char text[INET6_ADDRSTRLEN] = {};
        if (!readExactly(client, address, 16) || ::inet_ntop(AF_INET6, address, text, sizeof text) == nullptr) {
            return;
        }
        host = text;
    } else if (request[3] == 3) {
        std::uint8_t length = 0;
        if (!readExactly(client, &length, 1)) {
            return;
        }
        host.resize(length);
        if (length > 0 && !readExactly(client, host.data(), length)) {
            return;
        }
    } else {
        // The length of an unknown address form is unknown as well, so the port cannot be found.
        // The client is refused without a log entry, as there is no target to name.
        refuse(8);
        return;
    }
    std::uint8_t portBytes[2];
    if (!readExactly(client, portBytes, 2)) {
        return;
    }
    // The high byte comes first: 0x01 and 0xBB give 1 * 256 + 187 = 443.
    const std::uint16_t port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
    json entry = {{"inbound", inbound.tag}, {"user", user}, {"authenticated", true},
                  {"target", host},         {"port", port}, {"interface", inbound.outboundInterface}};
    // Checked only after the whole request has been read, so that the entry for an unsupported
    // command still names its target. Command 1 is CONNECT, the one served here.
    if (request[1] != 1) {
        entry["result"] = "command-not-supported";
        appendLogLine(inbound.connectionLog, entry);
        refuse(7);
        return;
    }
    std::string address = host;
    if (request[3] == 3) {
        // Names come from the inbound's hosts file and not from the system resolver, so a test
        // decides what exists. An IPv4 entry wins over an IPv6 one wherever they stand in the
        // file.
        auto found = lookUpHost(inbound.hostsFile, host, AF_INET);
        if (!found) {
            found = lookUpHost(inbound.hostsFile, host, AF_INET6);
        }
        if (!found) {
            entry["result"] = "unknown-host";
            appendLogLine(inbound.connectionLog, entry);
            refuse(4);
            return;
        }
        address = *found;
    }
    const int upstream = connectTo(address, port, inbound.outboundInterface);
    if (upstream < 0) {
        // Relies on connectTo leaving errno as the failed step set it, even though it closes the
        // socket in between.
        entry["result"] = std::string("connect: ") + std::strerror(errno);
        appendLogLine(inbound.connectionLog, entry);
        refuse(5);
        return;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    char localText[INET6_ADDRSTRLEN] = {};
    // The local address shows which source address the kernel chose for the connection. If it
    // cannot be read, the entry holds an empty string and the connection goes on.
    if (::getsockname(upstream, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        const void* raw = local.ss_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
        ::inet_ntop(local.ss_family, raw, localText, sizeof localText);
    }
    entry["result"] = "connected";
    entry["localAddress"] = localText;
    appendLogLine(inbound.connectionLog, entry);
    // The reply carries zeros in place of the local address, which is found in the log. That entry
    // is already written here, for the same reason as with a failed login.
    const std::uint8_t reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (writeAll(client, reply, sizeof reply)) {
        relay(client, upstream);
    }
    ::close(upstream);
}

// The answer to one DNS message, or empty when it is no query we answer.
std::vector<std::uint8_t> dnsAnswer(const std::uint8_t* query, std::size_t size, const DnsInbound& inbound) {
    // A message needs the 12 header bytes, a clear response bit and exactly one question. Ignoring
    // responses also keeps two such servers from answering each other without end.
    if (size < 12 || (query[2] & 0x80) != 0 || (query[4] << 8 | query[5]) != 1) {
        return {};
    }
    std::size_t offset = 12;
    std::string name;
    while (offset < size && query[offset] != 0) {
        const std::size_t length = query[offset];
        // A length with either top bit set is no plain label but, for instance, a compression
        // pointer, and is not followed. The second test keeps the label inside the message before
        // it is copied.
        if ((length & 0xC0) != 0 || offset + 1 + length > size) {
            return {};
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(reinterpret_cast<const char*>(query + offset + 1), length);
        offset += 1 + length;
    }
    // Five bytes have to remain: the zero that ends the name, two for the type and two for the
    // class. This also catches a name that ran to the end of the message without its zero.
    if (offset + 5 > size) {
        return {};
    }
    const std::size_t questionEnd = offset + 5;
    const int type = query[offset + 1] << 8 | query[offset + 2];
    // The answer starts as a copy of the header and question, which keeps the query's ID. Whatever
    // followed the question is dropped, so the record counts are cleared below to match.
    std::vector<std::uint8_t> answer(query, query + questionEnd);
    answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01)); // a response; RD copied
    answer[3] = 0x80;                                                // RA, NOERROR
    answer[6] = answer[7] = answer[8] = answer[9] = answer[10] = answer[11] = 0;
    // Other types than A get a successful reply without records, whether or not the name exists,
    // since the lookup comes later. A client asking for AAAA is thus not told that the name is
    // missing.
    if (type != 1) {
        return answer;
    }
    const auto found = lookUpHost(inbound.hostsFile, name, AF_INET);
    in_addr address{};
    // The lookup is for IPv4 only, so a name that has just an IPv6 entry also ends as unknown
    // here.
    if (!found || ::inet_pton(AF_INET, found->c_str(), &address) != 1) {
        answer[3] = 0x83; // NXDOMAIN
        return answer;
    }
    answer[7] = 1;
    // The record refers back to offset 12, where the question's name starts, so the name need not
    // be repeated. The address bytes have to follow it directly.
    const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    answer.insert(answer.end(), std::begin(record), std::end(record));
    // inet_pton stores the address in network order already, so its bytes go out without swapping.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    answer.insert(answer.end(), bytes, bytes + 4);
    return answer;
}

} // namespace

// The kernel's link names the file that is running, however it was called, so files beside it are
// found without relying on argv[0] or the working directory. A failure gives an empty path.
std::filesystem::path selfExecutable() {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return length < 0 ? std::filesystem::path() : std::filesystem::path(std::string(buffer.data(), length));
}

// Has to run before prepareSignals and before anything is opened; otherwise the record would mix
// this program's own masks and descriptors with those it was given. It throws if the signal masks
// cannot be read.
json captureStart(int argc, char** argv) {
    // Taken first so that the work below does not delay it. It stays in memory until recordTime
    // writes the file.
    timeStamps()["started"] = monotonicNanoseconds();
    json record;
    record["pid"] = ::getpid();
    json arguments = json::array();
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    record["arguments"] = arguments;
    json environment = json::array();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.push_back(*entry);
    }
    record["environment"] = environment;
    std::array<char, 4096> cwd{};
    record["workingDirectory"] = ::getcwd(cwd.data(), cwd.size()) != nullptr ? cwd.data() : "";

    json descriptors = json::array();
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        // Listing the directory opens a descriptor that shows up in its own listing; it was not
        // inherited, so it is left out.
        const int own = ::dirfd(directory);
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const int fd = std::atoi(entry->d_name);
            if (fd != own) {
                descriptors.push_back({{"fd", fd}, {"target", descriptorTarget(fd)}});
            }
        }
        ::closedir(directory);
    }
    record["descriptors"] = descriptors;

    // From the kernel's own view: sigaction and the C library's masks hide the library's internal signals.
    const std::optional<std::uint64_t> blocked = statusMask("SigBlk");
    const std::optional<std::uint64_t> ignored = statusMask("SigIgn");
    if (!blocked || !ignored) {
        throw std::runtime_error("no signal masks in /proc/self/status");
    }
    record["blockedSignals"] = signalList(*blocked);
    record["ignoredSignals"] = signalList(*ignored);

    // An option without a following value is ignored, and with several the last one wins. The
    // content is recorded rather than the path, so it outlasts the file. An unreadable file gives
    // an empty string, while without the option the key is absent.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "-c") {
            std::ifstream in(argv[i + 1], std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            record["configuration"] = in ? text.str() : std::string();
        }
    }
    return record;
}

void writeJSONFile(const std::filesystem::path& file, const json& value) {
    // Written beside the target and then renamed over it, so a test polling the file finds the old
    // content or the new, not half of it.
    const std::filesystem::path temporary = file.string() + ".tmp";
    {
        // The enclosing block closes the stream, and with it flushes the data, before the rename
        // makes the file visible under its final name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << value.dump();
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, file, ignored);
}

// Uses up one step of the scenario, so call it once per start. No file, invalid JSON or a value
// other than an object gives an empty object, which the readers of single keys treat as nothing
// set.
json readScenario() {
    const std::filesystem::path self = selfExecutable();
    const std::filesystem::path file = self.parent_path() / (self.filename().string() + ".scenario.json");
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return json::object();
    }
    // The false argument turns off exceptions; invalid text gives a discarded value, which the
    // object test then rejects.
    json scenario = json::parse(in, nullptr, false);
    if (!scenario.is_object()) {
        return json::object();
    }
    // A scenario for this start only: the next start finds the one it names.
    if (scenario.contains("next") && scenario["next"].is_object()) {
        // From {"exitCode": 1, "next": {"exitCode": 2}} this start gets {"exitCode": 1} and the
        // file then holds {"exitCode": 2}. A scenario without "next" stays in place and applies to
        // later starts too.
        writeJSONFile(file, scenario["next"]);
        scenario.erase("next");
    }
    return scenario;
}

// Rewrites the file with all stamps so far, including "started" from captureStart. An event
// recorded again replaces its earlier time, and the pid tells a reader which start wrote the file.
void recordTime(std::string_view event) {
    json& stamps = timeStamps();
    stamps["pid"] = ::getpid();
    stamps[std::string(event)] = monotonicNanoseconds();
    const std::filesystem::path self = selfExecutable();
    writeJSONFile(self.parent_path() / (self.filename().string() + ".times.json"), stamps);
}

void printLine(std::string_view line) {
    std::string text(line);
    // The newline joins the text before writing, so line and ending normally go out in one call.
    // Nothing is buffered in the process, so the line is not lost when finish skips the usual
    // flushing. If the output fails, the rest is dropped silently.
    text += '\n';
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void finish(int status) {
    ::_exit(status);
}

// Call it before starting threads, because they inherit the mask; a signal left unblocked in one
// of them would be delivered there and end the process instead of waiting for waitForTermination.
// An ignored SIGTERM is discarded, while SIGINT still ends the wait.
void prepareSignals(bool ignoreSigterm) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (ignoreSigterm) {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        sigaddset(&set, SIGTERM);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Returns 0 for SIGINT or SIGTERM and timeoutStatus once the time is up; without a time it waits
// for a signal without limit. Both signals have to be blocked beforehand so that they stay pending
// for sigtimedwait.
int waitForTermination(std::optional<double> exitAfterSeconds, int timeoutStatus, std::string_view exitLine) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(exitAfterSeconds.value_or(0)));
    for (;;) {
        // Without a deadline the wait runs in slices of one second, and a slice that ends without
        // a signal just starts the next.
        timespec wait{1, 0};
        if (exitAfterSeconds) {
            const auto left = deadline - std::chrono::steady_clock::now();
            // Tested before the wait, so a time of zero or less returns timeoutStatus at once,
            // even if a signal is already pending.
            if (left <= std::chrono::steady_clock::duration::zero()) {
                if (!exitLine.empty()) {
                    printLine(exitLine);
                }
                return timeoutStatus;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // sigtimedwait wants seconds and nanoseconds apart: 2.5 seconds left become 2 and
            // 500000000. The remainder is computed anew on each pass, so interruptions do not
            // extend the total.
            wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        const int received = ::sigtimedwait(&set, nullptr, &wait);
        if (received == SIGTERM || received == SIGINT) {
            recordTime("terminating");
            return 0;
        }
    }
}

// Does not return, as both branches end in finish. "exitAfterOpening" takes precedence and makes
// "exitAfterSeconds" and "exitCode" irrelevant.
void runOpened(const json& scenario) {
    const std::string exitLine = stringAt(scenario, "exitLine");
    if (const auto code = integerAt(scenario, "exitAfterOpening")) {
        if (!exitLine.empty()) {
            printLine(exitLine);
        }
        finish(static_cast<int>(*code));
    }
    std::optional<double> exitAfter;
    if (scenario.contains("exitAfterSeconds") && scenario["exitAfterSeconds"].is_number()) {
        exitAfter = scenario["exitAfterSeconds"].get<double>();
    }
    // The exit code applies to the deadline only. With "exitAfterSeconds": 2 and "exitCode": 3 the
    // status is 3 after two seconds, but 0 if a signal comes first; without "exitCode" it is 1.
    finish(waitForTermination(exitAfter, static_cast<int>(integerAt(scenario, "exitCode").value_or(1)), exitLine));
}

void waitBeforeOpening(std::int64_t milliseconds) {
    // The status -1 tells a delay that ran out from a signal, which gives 0. After 1500
    // milliseconds this returns and the caller goes on to open; a signal before that ends the
    // process with 0.
    if (waitForTermination(static_cast<double>(milliseconds) / 1000.0, -1) == 0) {
        finish(0);
    }
}

// Reads the file anew for each lookup, so a test can change it while the program runs. The first
// matching line wins, and a missing file is the same as an unknown name.
std::optional<std::string> lookUpHost(const std::filesystem::path& hostsFile, std::string_view name, int family) {
    std::ifstream in(hostsFile);
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#' find gives npos, and substr then keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address;
        if (!(fields >> address)) {
            continue;
        }
        std::array<std::uint8_t, 16> raw{};
        // Also serves as the family filter: an address of the other family does not parse and its
        // line is skipped. Sixteen bytes are room enough for either family.
        if (::inet_pton(family, address.c_str(), raw.data()) != 1) {
            continue;
        }
        for (std::string alias; fields >> alias;) {
            // The equal length is needed because strncasecmp looks at name.size() characters only;
            // otherwise "host" would match the alias "hosting". Case is ignored.
            if (alias.size() == name.size() && ::strncasecmp(alias.c_str(), name.data(), name.size()) == 0) {
                return address;
            }
        }
    }
    return std::nullopt;
}

// Returns nothing on success and the error text on failure. The socket is listening before this
// returns, so a client may connect straight away even if the accepting thread has not run yet.
std::optional<std::string> openSocksInbound(const SocksInbound& inbound) {
    std::string error;
    const int listener = listenOn(inbound.listen, inbound.port, SOCK_STREAM, error);
    if (listener < 0) {
        return error;
    }
    acceptForever(listener, [inbound](int client) { serveSocks(client, inbound); });
    return std::nullopt;
}

// UDP and TCP are opened on the same address and port, each if asked for. The result follows
// openSocksInbound: no value means success.
std::optional<std::string> openDnsInbound(const DnsInbound& inbound) {
    std::string error;
    if (inbound.udp) {
        const int socket = listenOn(inbound.listen, inbound.port, SOCK_DGRAM, error);
        if (socket < 0) {
            return error;
        }
        std::thread([socket, inbound] {
            std::array<std::uint8_t, 4096> buffer{};
            for (;;) {
                sockaddr_storage peer{};
                socklen_t peerLength = sizeof peer;
                const ssize_t got = ::recvfrom(socket, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&peer), &peerLength);
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return;
                }
                // The query is taken and dropped with the socket still open, so the client runs
                // into its own timeout and is not told that the port is closed.
                if (inbound.silent) {
                    continue;
                }
                const auto answer = dnsAnswer(buffer.data(), static_cast<std::size_t>(got), inbound);
                if (!answer.empty()) {
                    ::sendto(socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
                }
            }
        }).detach();
    }
    if (inbound.tcp) {
        const int listener = listenOn(inbound.listen, inbound.port, SOCK_STREAM, error);
        if (listener < 0) {
            return error;
        }
        acceptForever(listener, [inbound](int client) {
            // One connection may carry several queries in turn, each behind a two-byte length with
            // the high byte first: 0x01 and 0x2C announce 300 bytes.
            for (;;) {
                std::uint8_t lengthBytes[2];
                if (!readExactly(client, lengthBytes, 2)) {
                    return;
                }
                std::vector<std::uint8_t> query(static_cast<std::size_t>(lengthBytes[0] << 8 | lengthBytes[1]));
                if (query.empty() || !readExactly(client, query.data(), query.size())) {
                    return;
                }
                if (inbound.silent) {
                    continue;
                }
                const auto answer = dnsAnswer(query.data(), query.size(), inbound);
                const std::uint8_t prefix[2] = {std::uint8_t(answer.size() >> 8), std::uint8_t(answer.size())};
                // Over TCP a message without an answer closes the connection, whereas over UDP it
                // is merely passed over.
                if (answer.empty() || !writeAll(client, prefix, 2) || !writeAll(client, answer.data(), answer.size())) {
                    return;
                }
            }
        });
    }
    return std::nullopt;
}

// Creates the device, sets IPv4, brings it up and then sets IPv6; a failed step throws with its
// name and the system's reason. The device is not made persistent, so it exists only while a
// descriptor for it is open, and the caller has to keep the returned one.
TunnelDevice createTunnel(const std::string& nameTemplate, const std::optional<std::string>& ipv4Cidr,
                          const std::optional<std::string>& ipv6Cidr) {
    auto fail = [](const std::string& step) {
        throw std::runtime_error(step + ": " + std::strerror(errno));
    };
    TunnelDevice device;
    device.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (device.fd < 0) {
        fail("open /dev/net/tun");
    }
    ifreq request{};
    // IFF_NO_PI leaves out the extra header before each packet, so what is read from one device
    // can be written to another unchanged.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated; longer names are
    // cut.
    std::strncpy(request.ifr_name, nameTemplate.c_str(), IFNAMSIZ - 1);
    if (::ioctl(device.fd, TUNSETIFF, &request) != 0) {
        fail("TUNSETIFF " + nameTemplate);
    }
    // The kernel writes the real name back: "peer%d" becomes "peer0" if that is free. The steps
    // below need this name, not the template.
    device.name = request.ifr_name;

    // This socket carries no traffic; it is merely the handle through which the interface requests
    // go.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        fail("socket");
    }
    std::string address;
    int prefix = 0;
    if (ipv4Cidr && splitCidr(*ipv4Cidr, address, prefix) && prefix <= 32) {
        ifreq addressRequest{};
        std::strncpy(addressRequest.ifr_name, device.name.c_str(), IFNAMSIZ - 1);
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addressRequest.ifr_addr);
        v4->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1 ||
            ::ioctl(control, SIOCSIFADDR, &addressRequest) != 0) {
            fail("SIOCSIFADDR " + *ipv4Cidr);
        }
        v4->sin_addr.s_addr = prefix == 0 ? 0 : htonl(~std::uint32_t(0) << (32 - prefix));
        if (::ioctl(control, SIOCSIFNETMASK, &addressRequest) != 0) {
            fail("SIOCSIFNETMASK " + *ipv4Cidr);
        }
    }
    ifreq flags{};
    std::strncpy(flags.ifr_name, device.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(control, SIOCGIFFLAGS, &flags) != 0) {
        fail("SIOCGIFFLAGS");
    }
    // Added to the flags just read, since the request sets them as a whole and would otherwise
    // clear the others.
    flags.ifr_flags |= IFF_UP;
    if (::ioctl(control, SIOCSIFFLAGS, &flags) != 0) {
        fail("SIOCSIFFLAGS");
    }
    if (ipv6Cidr && splitCidr(*ipv6Cidr, address, prefix) && prefix <= 128) {
        // Has the layout the kernel expects for IPv6 address requests, so order and sizes of the
        // members must not change.
        struct {
            in6_addr address;
            std::uint32_t prefixLength;
            int index;
        } request6{};
        const int control6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        request6.prefixLength = static_cast<std::uint32_t>(prefix);
        // The IPv6 request names the interface by index, unlike the IPv4 one above.
        request6.index = static_cast<int>(::if_nametoindex(device.name.c_str()));
        if (control6 < 0 || ::inet_pton(AF_INET6, address.c_str(), &request6.address) != 1 ||
            ::ioctl(control6, SIOCSIFADDR, &request6) != 0) {
            fail("SIOCSIFADDR " + *ipv6Cidr);
        }
        ::close(control6);
    }
    ::close(control);
    return device;
}

void routeIntoTunnel(const TunnelDevice& tunnel, const std::vector<std::string>& cidrs) {
    for (const std::string& cidr : cidrs) {
        std::vector<std::string> routes = {cidr};
        // The two halves cover the same addresses but are more specific than a default route, so
        // they win over an existing one without replacing it or clashing with it.
        if (cidr == "0.0.0.0/0") {
            routes = {"0.0.0.0/1", "128.0.0.0/1"};
        } else if (cidr == "::/0") {
            routes = {"::/1", "8000::/1"};
        }
        for (const std::string& route : routes) {
            const std::string family = route.find(':') == std::string::npos ? "-4" : "-6";
            const char* argv[] = {"ip",  family.c_str(),      "route", "add", route.c_str(),
                                  "dev", tunnel.name.c_str(), nullptr};
            char* const environment[] = {nullptr};
            pid_t pid = -1;
            int status = -1;
            // The tests run left to right, so waitpid sees a pid only after a successful spawn,
            // and the exit status is read only after a normal exit. Each command ends before the
            // next starts; if one fails, routes added earlier stay.
            if (::posix_spawn(&pid, "/bin/ip", nullptr, nullptr, const_cast<char* const*>(argv), environment) != 0 ||
                ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                throw std::runtime_error("ip route add " + route + " dev " + tunnel.name + " failed");
            }
        }
    }
}

namespace {

// The other end of a point-to-point subnet: the address with its last two bits flipped, prefix kept.
std::optional<std::string> otherEnd(const std::optional<std::string>& cidr, int family) {
    std::string address;
    int prefix = 0;
    if (!cidr || !splitCidr(*cidr, address, prefix)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> raw{};
    const std::size_t size = family == AF_INET ? 4 : 16;
    char text[INET6_ADDRSTRLEN] = {};
    // An address of the other family fails here and gives no value, so createTunnel leaves that
    // family out on the peer.
    if (::inet_pton(family, address.c_str(), raw.data()) != 1) {
        return std::nullopt;
    }
    raw[size - 1] ^= 3;
    ::inet_ntop(family, raw.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix);
}

// On a TUN descriptor one read yields one packet and one write sends one, so there is no loop for
// the rest of a partial write. The buffer exceeds the largest IP packet, which keeps packets from
// being cut.
void copyPackets(int from, int to) {
    std::array<std::uint8_t, 65536> packet{};
    for (;;) {
        const ssize_t got = ::read(from, packet.data(), packet.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        // A packet the other side refuses is lost, as on any link.
        [[maybe_unused]] const ssize_t written = ::write(to, packet.data(), static_cast<std::size_t>(got));
    }
}

// Both directions in one thread: what a forked child of a threaded process may do.
void relayBetween(int first, int second) {
    std::array<std::uint8_t, 65536> packet{};
    pollfd ends[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    for (;;) {
        if (::poll(ends, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int index = 0; index < 2; ++index) {
            // An error on either end stops both directions, and the child in relayToPeer then
            // exits.
            if ((ends[index].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return;
            }
            if ((ends[index].revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t got = ::read(ends[index].fd, packet.data(), packet.size());
            if (got <= 0) {
                if (got < 0 && errno == EINTR) {
                    // Continues with the other end; poll reports this one again if its packet is
                    // still waiting.
                    continue;
                }
                return;
            }
            [[maybe_unused]] const ssize_t written =
                ::write(ends[1 - index].fd, packet.data(), static_cast<std::size_t>(got));
        }
    }
}

} // namespace

std::string relayToPeer(const TunnelDevice& tunnel, const std::filesystem::path& peerNamespace,
                        const std::optional<std::string>& ipv4Cidr, const std::optional<std::string>& ipv6Cidr,
                        bool inChild) {
    // A tunnel device belongs to the namespace of the thread that opens /dev/net/tun, so the peer is made on a
    // thread of its own that enters the peer namespace and ends with it; the process stays where it was.
    TunnelDevice peer;
    // Carries an error out of the thread as text, because an exception leaving the thread function
    // would terminate the process. The immediate join is what lets the lambda use the locals by
    // reference.
    std::string failure;
    std::thread([&] {
        const int namespaceFd = ::open(peerNamespace.c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves the calling thread alone, so the namespace has to be entered before
        // createTunnel opens its descriptor on that same thread.
        if (namespaceFd < 0 || ::setns(namespaceFd, CLONE_NEWNET) != 0) {
            failure = "enter " + peerNamespace.string() + ": " + std::strerror(errno);
        } else {
            try {
                // The peer gets the opposite address of each subnet, so the two devices face each
                // other as the ends of one link.
                peer = createTunnel("peer%d", otherEnd(ipv4Cidr, AF_INET), otherEnd(ipv6Cidr, AF_INET6));
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
        if (namespaceFd >= 0) {
            ::close(namespaceFd);
        }
    }).join();
    if (!failure.empty()) {
        throw std::runtime_error("peer tunnel: " + failure);
    }
    if (inChild) {
        // Only this process's own tunnel stays among its descriptors, as with a real core: the peer is held by a
        // relay child that dies with this process.
        const pid_t parent = ::getpid();
        const pid_t relay = ::fork();
        if (relay < 0) {
            throw std::runtime_error(std::string("peer relay: fork: ") + std::strerror(errno));
        }
        if (relay == 0) {
            // The parent may have died before the request took effect, and then no signal would
            // come; the changed parent pid reveals that. The signal is tied to the thread that
            // forked, so call this from one that lives as long as the relay is needed.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
                ::_exit(0);
            }
            relayBetween(tunnel.fd, peer.fd);
            ::_exit(0);
        }
        ::close(peer.fd);
        // Closing this copy does not remove the peer device, because the child still holds its
        // own.
        return peer.name;
    }
    // One thread for each direction, both on the same two descriptors. peer.fd stays open here,
    // since the threads use it and the device would vanish with it.
    std::thread(copyPackets, tunnel.fd, peer.fd).detach();
    std::thread(copyPackets, peer.fd, tunnel.fd).detach();
    return peer.name;
}

// Returns a connected descriptor, or -1 with errno describing the step that failed. The host must
// be a numeric address; serveSocks turns names into one beforehand.
int connectTo(const std::string& host, std::uint16_t port, const std::string& interface) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        // No system call has failed at this point, so errno is set by hand to keep the caller's
        // message meaningful.
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // The binding has to come before connect, which picks the route and the source address. With
    // an empty name the routing table decides alone.
    if (!interface.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                                           static_cast<socklen_t>(interface.size())) != 0) {
        // close may overwrite errno, so it is saved and put back for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A missing key, a value of another type and a non-object all give an empty string, so callers
// cannot tell these from a key set to "".
std::string stringAt(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(std::string(key));
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::int64_t> integerAt(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto found = object.find(std::string(key));
    // Numbers with a fraction part, even 3.0, count as floating point and give no value. Unlike
    // stringAt this keeps absent apart from zero, which runOpened needs: "exitAfterOpening": 0 is
    // a request to exit with status 0.
    if (found == object.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

} // namespace quenvar::standin
