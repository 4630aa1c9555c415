// The scripted protected runtime: reads length-framed requests on standard input and answers each on standard output
// as its scenario says, and records every request body exactly as received. The scenario
// ("QuenvarProtectedRuntime.scenario.json" beside the executable):
//   ignoreSigterm   SIGTERM ignored, so only SIGKILL ends it
//   exitAtStart     exit with this status before reading anything
//   closeInput      close standard input at start and wait to be killed
//   requests        [step, ...] by the number of the request within this process, first 0
//   operations      {"<operation>" or "control/<op>": step or [step, ...]}: the n-th request of that key in this
//                   process takes element n (the last one repeats)
// A step: delayMs before answering; status (default 0); payload (text) or payloadBase64; freezeInto, a cgroup-v1
// freezer directory the process moves itself into and freezes right after answering; or a fault instead of the
// answer: "exit" (with exitCode, default 3), "hang", "header" (announces `length` bytes and sends that many),
// "garbage" (a frame that is not JSON), "wrongOwner", "wrongSequence". Without a step the answer is status 0 and an
// empty payload. Requests are appended to "QuenvarProtectedRuntime.requests.jsonl" as {"pid", "body" (base64)}.
#include "tests/support/standins/StandInCommon.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using namespace quenvar::standin;

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

// Lenient: the stand-in decodes only what tests and the helper give it.
std::string decodeBase64(std::string_view text) {
    std::string out;
    std::uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string_view::npos) {
            continue;
        }
        group = group << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return out;
}

bool readExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::read(fd, data, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            finish(4);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

[[noreturn]] void hang() {
    for (;;) {
        ::pause();
    }
}

std::string header(std::uint64_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

// The runtime's writer: sorted keys, no spaces, "/" as "\/".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '/') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string responseBody(const std::string& owner, std::uint64_t sequence, const std::string& operation,
                         std::int64_t status, const std::string& payload) {
    return "{\"api\":1,\"operation\":" + quoted(operation) + ",\"owner\":" + quoted(owner) +
           ",\"payload\":" + quoted(encodeBase64(payload)) + ",\"sequence\":" + std::to_string(sequence) +
           ",\"status\":" + std::to_string(status) + "}";
}

void recordRequest(const std::string& body) {
    const std::filesystem::path self = selfExecutable();
    const std::filesystem::path file = self.parent_path() / (self.filename().string() + ".requests.jsonl");
    const std::string line = json{{"pid", ::getpid()}, {"body", encodeBase64(body)}}.dump() + "\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        finish(5);
    }
    writeAll(fd, line);
    ::close(fd);
}

void writeControl(const std::filesystem::path& file, const std::string& value) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, value.data(), value.size());
        ::close(fd);
    }
}

json stepFor(const json& scenario, std::size_t index, const std::string& key,
             std::map<std::string, std::size_t>& seen) {
    const json requests = scenario.value("requests", json::array());
    if (requests.is_array() && index < requests.size() && requests[index].is_object()) {
        return requests[index];
    }
    const json operations = scenario.value("operations", json::object());
    if (!operations.is_object() || !operations.contains(key)) {
        return json::object();
    }
    const json& entry = operations[key];
    if (!entry.is_array()) {
        return entry;
    }
    if (entry.empty()) {
        return json::object();
    }
    const std::size_t occurrence = seen[key]++;
    return entry[std::min(occurrence, entry.size() - 1)];
}

std::string controlOp(const std::string& payload) {
    const json control = json::parse(payload, nullptr, false);
    return control.is_object() ? stringAt(control, "op") : std::string();
}

} // namespace

int main() {
    const json scenario = readScenario();
    if (scenario.value("ignoreSigterm", false)) {
        std::signal(SIGTERM, SIG_IGN);
    }
    if (const auto status = integerAt(scenario, "exitAtStart")) {
        finish(static_cast<int>(*status));
    }
    if (scenario.value("closeInput", false)) {
        ::close(0);
        hang();
    }
    std::map<std::string, std::size_t> seen;
    for (std::size_t index = 0;; ++index) {
        std::array<char, 4> head{};
        if (!readExactly(0, head.data(), head.size())) {
            finish(0);
        }
        const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(head[0])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 8 |
                                     static_cast<unsigned char>(head[3]);
        if (length == 0 || length > 16 * 1024 * 1024) {
            finish(2);
        }
        std::string body(length, '\0');
        if (!readExactly(0, body.data(), body.size())) {
            finish(0);
        }
        recordRequest(body);

        const json request = json::parse(body, nullptr, false);
        std::string owner = request.is_object() ? stringAt(request, "owner") : "";
        std::uint64_t sequence =
            request.is_object() && request.contains("sequence") && request["sequence"].is_number_unsigned()
                ? request["sequence"].get<std::uint64_t>()
                : 0;
        const std::string operation = request.is_object() ? stringAt(request, "operation") : "";
        const std::string payload = decodeBase64(request.is_object() ? stringAt(request, "payload") : "");
        const std::string key = operation == "control" ? "control/" + controlOp(payload) : operation;
        json step = stepFor(scenario, index, key, seen);
        if (step.empty() && operation == "control") {
            step = stepFor(scenario, index, "control", seen);
        }

        if (const auto delay = integerAt(step, "delayMs")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
        }
        const std::string fault = stringAt(step, "fault");
        if (fault == "exit") {
            finish(static_cast<int>(integerAt(step, "exitCode").value_or(3)));
        }
        if (fault == "hang") {
            hang();
        }
        if (fault == "header") {
            const std::uint64_t announced = static_cast<std::uint64_t>(integerAt(step, "length").value_or(0));
            writeAll(1, header(announced) + std::string(announced, 'x'));
            continue;
        }
        if (fault == "garbage") {
            writeAll(1, header(7) + "garbage");
            continue;
        }
        if (fault == "wrongOwner" && !owner.empty()) {
            owner[0] = owner[0] == 'A' ? 'B' : 'A';
        }
        if (fault == "wrongSequence") {
            ++sequence;
        }
        const std::string reply =
            step.contains("payloadBase64") ? decodeBase64(stringAt(step, "payloadBase64")) : stringAt(step, "payload");
        const std::string response =
            responseBody(owner, sequence, operation, integerAt(step, "status").value_or(0), reply);
        writeAll(1, header(response.size()) + response);

        if (const std::string group = stringAt(step, "freezeInto"); !group.empty()) {
            writeControl(std::filesystem::path(group) / "cgroup.procs", std::to_string(::getpid()));
            writeControl(std::filesystem::path(group) / "freezer.state", "FROZEN");
        }
    }
}
