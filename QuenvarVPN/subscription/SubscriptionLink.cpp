/*
 * Turns a link handed to the application into the text of an accepted subscription URL, or throws
 * a ClientError. Text that starts with the import scheme is unwrapped to the URL in its query;
 * other text is taken as the URL itself. Both ways then meet in one parse and one address check,
 * so wrapping a link does not exempt its URL from that check. The functions share no state.
 */
#include "QuenvarVPN/subscription/SubscriptionLink.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/subscription/SubscriptionAddress.h"

#include <optional>

namespace quenvar {
namespace {

constexpr std::size_t maximumLinkBytes = 8192;
constexpr std::string_view malformedLink = "Некорректная ссылка подписки.";
constexpr std::string_view malformedImportLink = "Поддерживается только ссылка quenvar://import?url=…";

[[noreturn]] void refuseImportLink() {
    throw ClientError::message(std::string(malformedImportLink));
}

// Takes both letter cases. The -1 for other characters lets percentDecoded tell a broken escape
// from a genuine zero digit.
int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent-decoding as URL components give query values: a broken escape makes the components unformable.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            decoded.push_back(text[index]);
            continue;
        }
        // Both digits must lie inside the text: "%41" has 0 + 2 < 3 and decodes to 'A', while "%4"
        // has 2 >= 2 and is refused before the reads below could pass the end.
        if (index + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexDigitValue(text[index + 1]);
        const int low = hexDigitValue(text[index + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded.push_back(static_cast<char>(high * 16 + low));
        index += 2;
    }
    return decoded;
}

// The subscription URL inside an import link (the text after its "quenvar:" scheme), by the import link's rules.
std::string unwrapImportLink(std::string_view rest) {
    if (!rest.starts_with("//")) {
        refuseImportLink(); // no host
    }
    rest.remove_prefix(2);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    const bool hasUser = authority.find('@') != std::string_view::npos;
    const bool hasPort = authority.find(':') != std::string_view::npos;
    const auto host =
        percentDecoded(authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1));
    if (!host) {
        refuseImportLink();
    }
    // The host is compared decoded and exactly, so "%69mport" is accepted as well and "Import" is
    // not.
    if (!hasUser && !hasPort && *host != "import") {
        refuseImportLink();
    }
    const auto pathEnd = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, pathEnd);
    rest = pathEnd == std::string_view::npos ? std::string_view() : rest.substr(pathEnd);
    if (!(path.empty() || path == "/")) {
        refuseImportLink();
    }
    if (hasUser || hasPort || rest.find('#') != std::string_view::npos) {
        refuseImportLink();
    }
    if (!rest.starts_with("?")) {
        refuseImportLink(); // no query items
    }
    const std::string_view query = rest.substr(1);
    // An '&' belonging to the inner URL must arrive as "%26"; a bare one would start a second
    // query item.
    if (query.find('&') != std::string_view::npos) {
        refuseImportLink(); // more than one item
    }
    // Splits at the first '=', so later ones stay in the value. Without any '=' the whole query is
    // taken as the name, and the test below refuses it before `equals + 1` could wrap round to 0.
    const auto equals = query.find('=');
    const auto name = percentDecoded(query.substr(0, equals));
    if (!name || *name != "url" || equals == std::string_view::npos) {
        refuseImportLink();
    }
    const auto value = percentDecoded(query.substr(equals + 1));
    if (!value || !Url::parse(*value)) {
        refuseImportLink();
    }
    return *value;
}

} // namespace

// Any exception of the address check becomes false, so a caller gets a plain answer and not the
// reason for the refusal.
bool isPermittedSubscriptionURL(const Url& url) {
    try {
        SubscriptionAddress::validate(url.text());
        return true;
    } catch (...) {
        return false;
    }
}

std::string normalizeSubscriptionLink(std::string_view text) {
    const std::string_view trimmed = unicode::trimmed(text);
    // Measured after trimming and before unwrapping. Percent-decoding never lengthens text, so the
    // URL inside an import link keeps to the same limit.
    if (trimmed.size() > maximumLinkBytes) {
        throw ClientError::message(std::string(malformedLink));
    }
    constexpr std::string_view scheme = "quenvar:";
    std::string target;
    if (trimmed.size() >= scheme.size() && asciiLowercased(trimmed.substr(0, scheme.size())) == scheme) {
        target = unwrapImportLink(trimmed.substr(scheme.size()));
    } else {
        target = std::string(trimmed);
    }
    const auto url = Url::parse(target);
    if (!url) {
        // An import link's value has parsed already; only a plain link can fail here.
        throw ClientError::message(std::string(malformedLink));
    }
    if (isPermittedSubscriptionURL(*url)) {
        return url->text();
    }
    throw ClientError::message("Нужна HTTPS-ссылка подписки на домене " + ServiceEndpoints::standard().serviceDomain +
                               ".");
}

} // namespace quenvar
