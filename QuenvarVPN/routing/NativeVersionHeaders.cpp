/*
 * Checks the application's version, build and platform, and puts them on a request as three
 * headers. Small hand-written scanners validate the texts, nativeVersionHeaders builds the
 * complete set or an empty map, and applyNativeVersionHeaders takes the empty map as the sign to
 * leave the request alone.
 */
#include "QuenvarVPN/routing/NativeVersionHeaders.h"

#include "QuenvarCore/base/Ascii.h"

#include <cstdint>
#include <vector>

namespace quenvar {
namespace {

constexpr std::size_t maxVersionBytes = 96;
constexpr std::int64_t maxBuild = 2147483647;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isIdentifierCharacter(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// Advances past one or more characters of the class; false when there is none.
template <typename Predicate>
bool skipSome(std::string_view text, std::size_t& position, Predicate predicate) {
    // Remembering the start lets an empty run be told from a match.
    const std::size_t begin = position;
    while (position < text.size() && predicate(text[position])) {
        ++position;
    }
    return position > begin;
}

// ^[0-9]+\.[0-9]+\.[0-9]+(?:-[A-Za-z0-9.-]+)?(?:\+[A-Za-z0-9.-]+)?$ over the whole text. Nothing may follow, not
// even a line break: the value goes into a header.
bool isSemanticVersion(std::string_view text) {
    std::size_t position = 0;
    for (int part = 0; part < 3; ++part) {
        // The bounds test comes first, so the dot is read and consumed only when a character is
        // left.
        if (part > 0 && (position >= text.size() || text[position++] != '.')) {
            return false;
        }
        if (!skipSome(text, position, isDigit)) {
            return false;
        }
    }
    // The order of the introducers matters. In "1.2.0-beta.1+7" the first run takes "beta.1" and
    // stops at "+", which is outside the class, and the second takes "7". "1.2.0-" fails because
    // its run is empty.
    for (char introducer : {'-', '+'}) {
        if (position < text.size() && text[position] == introducer) {
            ++position;
            if (!skipSome(text, position, isIdentifierCharacter)) {
                return false;
            }
        }
    }
    return position == text.size();
}

// ^[1-9][0-9]{0,9}$ and at most 2147483647.
bool isBuildNumber(std::string_view text) {
    // Ten digits at most keep the sum below at 9999999999 or less, so it cannot overflow 64 bits.
    if (text.empty() || text.size() > 10 || text[0] == '0') {
        return false;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    // Ten digits can still exceed the limit: 2147483648 gets this far and is refused here.
    return value <= maxBuild;
}

} // namespace

std::map<std::string, std::string> nativeVersionHeaders(std::optional<std::string_view> version,
                                                        std::optional<std::string_view> build,
                                                        std::string_view platform) {
    if ((platform != "macos" && platform != "ios") || !version || version->size() > maxVersionBytes ||
        !isSemanticVersion(*version) || !build || !isBuildNumber(*build)) {
        return {};
    }
    return {{"X-Quenvar-Platform", std::string(platform)},
            {"X-App-Version", std::string(*version)},
            {"X-App-Build", std::string(*build)}};
}

HTTPSRequest applyNativeVersionHeaders(HTTPSRequest request, const BundleInfo& bundle) {
    // The bundle's shortVersion is the dotted version, while its version field supplies the build
    // number.
    const auto headers = nativeVersionHeaders(bundle.shortVersion, bundle.version, "macos");
    if (headers.empty()) {
        return request;
    }
    // The list is rebuilt instead of edited, which drops repeated fields of these names as well
    // and keeps the remaining ones in their order.
    std::vector<HTTPSHeaders::Field> fields;
    for (const auto& field : request.headers.fields()) {
        bool replaced = false;
        for (const auto& [name, value] : headers) {
            // HTTP field names ignore case, so an existing "x-app-build" must give way too.
            replaced = replaced || asciiLowercased(field.first) == asciiLowercased(name);
        }
        if (!replaced) {
            fields.push_back(field);
        }
    }
    // Appended in the map's key order: X-App-Build, X-App-Version, X-Quenvar-Platform.
    for (const auto& [name, value] : headers) {
        fields.emplace_back(name, value);
    }
    request.headers = HTTPSHeaders(std::move(fields));
    return request;
}

} // namespace quenvar
