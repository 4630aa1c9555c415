// Checks validateJSONStructure against nlohmann's parser, and the strict reader against validateJSONStructure.
//
// An independent oracle runs nlohmann's SAX parser over the input and records the first problem in document
// order: more than 32 open containers (depth), a member name repeated under the fold (format), or a parse error
// (format); nlohmann::json::accept must agree with that SAX pass on well-formedness. The scan must then report
// exactly the oracle's outcome, with two refusals of nlohmann's leniencies where the scan is stricter: nlohmann
// skips a leading byte-order mark (the scan refuses it: format at the first byte) and reads a NUL byte as the end
// of the input (a document the oracle accepts is format for the scan when it holds a NUL byte).
// The strict reader, with the fold and the scan's limits, must accept exactly what the scan accepts, refuse with
// depth where the scan says depth and with format or duplicateKey where the scan says format; what it accepts
// must convert to the same value nlohmann parses.

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/StrictJSON.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using quenvar::ClientFailure;
using quenvar::ClientFailureCode;

enum class Outcome { accepted, size, depth, format };

const char* name(Outcome outcome) {
    switch (outcome) {
    case Outcome::accepted:
        return "accepted";
    case Outcome::size:
        return "size";
    case Outcome::depth:
        return "depth";
    case Outcome::format:
        return "format";
    }
    return "?";
}

[[noreturn]] void disagree(const char* what, Outcome expected, Outcome actual) {
    std::fprintf(stderr, "%s: expected %s, got %s\n", what, name(expected), name(actual));
    std::abort();
}

// Written apart from the scan's fold on purpose.
std::string fold(const std::string& key) {
    std::string folded;
    for (std::size_t index = 0; index < key.size(); ++index) {
        if (key.compare(index, 3, "\u212A") == 0) {
            folded += 'k';
            index += 2;
        } else if (key.compare(index, 2, "\u017F") == 0) {
            folded += 's';
            index += 1;
        } else {
            const char c = key[index];
            folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
    }
    return folded;
}

struct Oracle {
    enum class Problem { none, depth, duplicate, malformed };
    Problem problem = Problem::none;
    std::vector<std::optional<std::set<std::string>>> open;

    bool stop(Problem found) {
        problem = found;
        return false;
    }
    bool push(bool object) {
        if (open.size() == 32) {
            return stop(Problem::depth);
        }
        open.emplace_back();
        if (object) {
            open.back().emplace();
        }
        return true;
    }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return push(true); }
    bool start_array(std::size_t) { return push(false); }
    bool key(Json::string_t& key) { return open.back()->insert(fold(key)).second || stop(Problem::duplicate); }
    bool end_object() {
        open.pop_back();
        return true;
    }
    bool end_array() {
        open.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return stop(Problem::malformed);
    }
};

Outcome expectedOutcome(std::string_view bytes) {
    if (bytes.size() > 10'000'000) {
        return Outcome::size;
    }
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        return Outcome::format;
    }
    Oracle oracle;
    Json::sax_parse(bytes.begin(), bytes.end(), &oracle);
    const bool accepted = Json::accept(bytes.begin(), bytes.end());
    if (oracle.problem == Oracle::Problem::none && !accepted) {
        disagree("nlohmann accept and SAX", Outcome::format, Outcome::accepted);
    }
    if (oracle.problem == Oracle::Problem::malformed && accepted) {
        disagree("nlohmann accept and SAX", Outcome::accepted, Outcome::format);
    }
    switch (oracle.problem) {
    case Oracle::Problem::none:
        return bytes.find('\0') == std::string_view::npos ? Outcome::accepted : Outcome::format;
    case Oracle::Problem::depth:
        return Outcome::depth;
    case Oracle::Problem::duplicate:
    case Oracle::Problem::malformed:
        return Outcome::format;
    }
    return Outcome::format;
}

Outcome scanOutcome(std::string_view bytes) {
    try {
        quenvar::validateJSONStructure(bytes);
        return Outcome::accepted;
    } catch (const ClientFailure& failure) {
        switch (failure.code()) {
        case ClientFailureCode::size:
            return Outcome::size;
        case ClientFailureCode::depth:
            return Outcome::depth;
        case ClientFailureCode::format:
            return Outcome::format;
        default:
            std::fprintf(stderr, "unexpected failure %s\n", failure.what());
            std::abort();
        }
    }
}

Outcome readerOutcome(std::string_view bytes) {
    quenvar::StrictJSONOptions options;
    options.keys = quenvar::StrictKeyEquality::folded();
    options.limits.maxContainerEntries = options.limits.maxBytes;
    options.limits.maxTotalValues = options.limits.maxBytes;
    options.limits.maxStringBytes = options.limits.maxBytes;
    try {
        const quenvar::StrictValue value = quenvar::readStrictJSON(bytes, options);
        if (value.toJSON() != Json::parse(bytes.begin(), bytes.end())) {
            std::fprintf(stderr, "strict value differs from nlohmann's\n");
            std::abort();
        }
        return Outcome::accepted;
    } catch (const quenvar::StrictJSONError& error) {
        switch (error.code()) {
        case quenvar::StrictJSONErrorCode::size:
            return Outcome::size;
        case quenvar::StrictJSONErrorCode::depth:
            return Outcome::depth;
        case quenvar::StrictJSONErrorCode::format:
        case quenvar::StrictJSONErrorCode::duplicateKey:
            return Outcome::format;
        default:
            std::fprintf(stderr, "unexpected reader failure %s\n", error.what());
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Outcome expected = expectedOutcome(bytes);
    const Outcome scanned = scanOutcome(bytes);
    if (scanned != expected) {
        disagree("validateJSONStructure", expected, scanned);
    }
    const Outcome read = readerOutcome(bytes);
    if (read != scanned) {
        disagree("readStrictJSON", scanned, read);
    }
    return 0;
}
