/*
 * Lets a test install a scripted program in place of a real core, tell it how to behave and read
 * what it recorded. All exchange goes through files next to the installed executable, named after
 * it, so the path returned by installStandIn() is the key for the other calls. The scenario is
 * written for the program to use; the readers parse its JSON records of start, connections,
 * requests and times. Only readStandInStart() waits for its file, the others take what is there
 * now.
 */
#include "tests/support/StandIns.h"

#include "QuenvarCore/base/Base64.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace quenvar::test {
namespace {

// Appends to the whole file name and replaces no extension: "dir/xray" with ".start.json" gives
// "dir/xray.start.json". Programs with different names can therefore share a directory.
std::filesystem::path sibling(const std::filesystem::path& executable, std::string_view suffix) {
    return executable.parent_path() / (executable.filename().string() + std::string(suffix));
}

} // namespace

std::filesystem::path installStandIn(StandInCore core, const std::filesystem::path& directory) {
    std::filesystem::path source;
    std::filesystem::path target;
    switch (core) {
    case StandInCore::xray:
        source = QUENVAR_STANDIN_XRAY;
        target = directory / "xray";
        break;
    case StandInCore::singBox:
        source = QUENVAR_STANDIN_SING_BOX;
        target = directory / "sing-box";
        break;
    case StandInCore::runtime:
        source = QUENVAR_STANDIN_RUNTIME;
        target = directory / "QuenvarProtectedRuntime";
        break;
    }
    // An earlier copy is overwritten, so a test may install again into the same directory.
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    // Sets the mode outright, so the copy can be executed whatever mode the source file has.
    if (::chmod(target.c_str(), 0755) != 0) {
        throw std::runtime_error("chmod " + target.string());
    }
    return target;
}

// Replaces an earlier scenario as a whole; nothing is merged.
void writeStandInScenario(const std::filesystem::path& executable, const nlohmann::json& scenario) {
    std::ofstream out(sibling(executable, ".scenario.json"), std::ios::binary | std::ios::trunc);
    out << scenario.dump();
    if (!out) {
        throw std::runtime_error("cannot write the scenario of " + executable.string());
    }
}

std::optional<StandInStart> readStandInStart(const std::filesystem::path& executable,
                                             std::chrono::milliseconds timeout) {
    const std::filesystem::path file = sibling(executable, ".start.json");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The file is looked for before the clock is checked, so even a timeout of 0 finds a record
    // that already exists. The steady clock keeps the wait unaffected by changes of the system
    // time.
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(file, std::ios::binary);
    const nlohmann::json record = nlohmann::json::parse(in);
    StandInStart start;
    // at() throws when a field is missing, so an incomplete record fails the test here and does
    // not pass as empty values.
    start.pid = record.at("pid").get<int>();
    start.arguments = record.at("arguments").get<std::vector<std::string>>();
    start.environment = record.at("environment").get<std::vector<std::string>>();
    start.workingDirectory = record.at("workingDirectory").get<std::string>();
    for (const auto& descriptor : record.at("descriptors")) {
        start.descriptors[descriptor.at("fd").get<int>()] = descriptor.at("target").get<std::string>();
    }
    start.blockedSignals = record.at("blockedSignals").get<std::vector<int>>();
    start.ignoredSignals = record.at("ignoredSignals").get<std::vector<int>>();
    // The one optional field: a record without it gives an empty string.
    start.configuration = record.value("configuration", std::string());
    return start;
}

// One JSON object per line, returned in file order. A missing file gives an empty list, the same
// as no connections, while a line that is not JSON throws.
std::vector<nlohmann::json> readStandInConnections(const std::filesystem::path& executable) {
    std::vector<nlohmann::json> connections;
    std::ifstream in(sibling(executable, ".connections.jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            connections.push_back(nlohmann::json::parse(line));
        }
    }
    return connections;
}

std::vector<RuntimeStandInRequest> readRuntimeStandInRequests(const std::filesystem::path& executable) {
    std::vector<RuntimeStandInRequest> requests;
    std::ifstream in(sibling(executable, ".requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        const nlohmann::json record = nlohmann::json::parse(line);
        // The body is base64 in the record because a JSON string cannot carry arbitrary bytes;
        // callers get it decoded.
        const std::optional<std::string> body = decodeBase64(record.at("body").get<std::string>());
        if (!body) {
            throw std::runtime_error("the scripted runtime recorded a body that is not base64");
        }
        requests.push_back({record.at("pid").get<int>(), *body});
    }
    return requests;
}

// Does not wait: an empty result means that no complete record with a "ready" time is there yet,
// and the caller may ask again.
std::optional<StandInTimes> readStandInTimes(const std::filesystem::path& executable) {
    std::ifstream in(sibling(executable, ".times.json"), std::ios::binary);
    // The `false` turns off parse exceptions. A missing, empty or cut-off file gives a discarded
    // value, which is_object() then rejects.
    const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
    if (!in || !record.is_object() || !record.contains("ready")) {
        return std::nullopt;
    }
    // Reads the number as nanoseconds since the steady clock's epoch, so results compare with the
    // test's own steady_clock times only if the program recorded that clock.
    const auto at = [&](const char* key) {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(record.at(key).get<std::int64_t>()));
    };
    StandInTimes times;
    times.pid = record.at("pid").get<int>();
    times.started = at("started");
    times.ready = at("ready");
    // Absent from a record without a termination time, so the field then stays empty.
    if (record.contains("terminating")) {
        times.terminating = at("terminating");
    }
    return times;
}

} // namespace quenvar::test
