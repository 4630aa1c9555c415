/*
 * Builds the byte string that stands for an identity when it is signed or checked, refusing one
 * whose fields break the rules before any byte is joined.
 */
#include "QuenvarCore/platform/SignedIdentity.h"

#include "QuenvarCore/base/Ascii.h"

#include <algorithm>

namespace quenvar {
namespace {

constexpr std::size_t cdhashDigits = 40;

bool isField(std::string_view text) noexcept {
    return !text.empty() && text.find('\0') == std::string_view::npos;
}

bool isCDHash(std::string_view text) noexcept {
    return text.size() == cdhashDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); });
}

} // namespace

// Without the NUL ban, identifier "a" with team "b\0c" and identifier "a\0b" with team "c" would
// join to the same bytes.
std::optional<std::string> signedIdentityMessage(const SignedIdentity& identity) {
    if (!isField(identity.identifier) || !isField(identity.team) || !isCDHash(identity.cdhash)) {
        return std::nullopt;
    }
    std::string message(signedIdentityDomain);
    for (const std::string* field : {&identity.identifier, &identity.team, &identity.cdhash}) {
        message += '\0';
        message += *field;
    }
    return message;
}

} // namespace quenvar
