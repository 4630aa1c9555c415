/*
 * Turns an account-state document into a NativeAccountState, or throws at the first check that
 * fails. The exact key set is checked first, and the later lookups rely on it. Identity and shape
 * come next, then the time window against the caller's clock, then the optional reset time and the
 * byte counts. A stale document is therefore reported as expired even if its counts are malformed
 * too.
 */
#include "QuenvarVPN/subscription/NativeAccountState.h"

#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

constexpr std::array<std::string_view, 11> documentKeys = {
    "format",    "schemaVersion", "observedAt", "validUntil",  "refreshAfterSeconds",   "status",
    "usedBytes", "totalBytes",    "expiresAt",  "lastResetAt", "configurationRevision",
};
constexpr std::array<std::string_view, 4> statuses = {"active", "limited", "expired", "disabled"};
// With observedAt 1000 and validUntil 1060, a now of 1000 up to just under 1060 is accepted. A
// validUntil of 1061 is refused whatever now is.
constexpr double maximumWindowSeconds = 60;
constexpr std::int64_t refreshPeriodSeconds = 30;
constexpr std::size_t revisionBytes = 64;
constexpr std::size_t maximumCountDigits = 19;

[[noreturn]] void fail(Code code) {
    throw NativeRoutingError(code);
}

bool hasExactlyTheDocumentKeys(const StrictObject& object) {
    // The reader has refused duplicate keys, so equal sizes and every member known mean equal sets.
    return object.size() == documentKeys.size() &&
           std::all_of(object.members().begin(), object.members().end(), [](const StrictMember& member) {
               return std::find(documentKeys.begin(), documentKeys.end(), member.key) != documentKeys.end();
           });
}

// An absent member and one of another kind fail alike. The returned reference points into the
// object, which must outlive it.
const std::string& stringMember(const StrictObject& object, std::string_view key) {
    const StrictValue* value = object.find(key);
    if (value == nullptr || value->kind() != StrictValueKind::string) {
        fail(Code::format);
    }
    return value->asString();
}

} // namespace

NativeAccountState NativeAccountState::parse(std::string_view document, double now) {
    const StrictObject object = nativeJSONObject(document, maximumBytes);
    if (!hasExactlyTheDocumentKeys(object)) {
        fail(Code::format);
    }
    if (stringMember(object, "format") != "quenvar-account-state") {
        fail(Code::format);
    }
    // The reader for Unix seconds serves here as the reader for a plain integer.
    if (nativeUnixSeconds(object.find("schemaVersion")) != 1) {
        fail(Code::format);
    }
    NativeAccountState state;
    state.status = stringMember(object, "status");
    if (std::find(statuses.begin(), statuses.end(), state.status) == statuses.end()) {
        fail(Code::format);
    }
    state.configurationRevision = stringMember(object, "configurationRevision");
    // Both tests are needed: the digit test looks at the characters alone and says nothing about
    // how many there are.
    if (state.configurationRevision.size() != revisionBytes ||
        containsNonLowercaseHexDigit(state.configurationRevision)) {
        fail(Code::format);
    }
    state.observedAt = static_cast<double>(nativeUnixSeconds(object.find("observedAt")));
    state.validUntil = static_cast<double>(nativeUnixSeconds(object.find("validUntil")));
    state.expiresAt = static_cast<double>(nativeUnixSeconds(object.find("expiresAt")));
    // Written so that a `now` that is not a number fails every comparison and lands here too.
    if (!(state.observedAt <= now && now < state.validUntil &&
          state.validUntil <= state.observedAt + maximumWindowSeconds)) {
        fail(Code::expired);
    }
    if (nativeUnixSeconds(object.find("refreshAfterSeconds")) != refreshPeriodSeconds) {
        fail(Code::expired);
    }
    // The pointer is used without a null test because the key-set check has proved the member
    // present. JSON null means no reset is known, and a reset later than now is a format failure.
    if (const StrictValue* reset = object.find("lastResetAt"); !reset->isNull()) {
        const auto seconds = static_cast<double>(nativeUnixSeconds(reset));
        if (!(seconds <= now)) {
            fail(Code::format);
        }
        state.lastResetAt = seconds;
    }
    state.usedBytes = byteCount("usedBytes", object);
    state.totalBytes = byteCount("totalBytes", object);
    return state;
}

// Leading zeros are accepted, so "007" gives 7; a sign, a fraction or an exponent is not.
std::int64_t NativeAccountState::byteCount(std::string_view key, const StrictObject& object) {
    const std::string& text = stringMember(object, key);
    if (text.empty() || text.size() > maximumCountDigits || containsNonDecimalDigit(text)) {
        fail(Code::format);
    }
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    std::uint64_t value = 0; // 19 digits never overflow 64 unsigned bits
    for (char c : text) {
        // The digit test above keeps each step between 0 and 9: "120" goes 1, 12, 120.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length limit alone is not enough: 19 digits reach 9999999999999999999, while the signed
    // maximum is 9223372036854775807.
    if (value > largest) {
        fail(Code::format);
    }
    return static_cast<std::int64_t>(value);
}

} // namespace quenvar
