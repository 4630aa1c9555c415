/*
 * Turns link text into a Url, or throws the same ClientFailure code whatever the reason for
 * refusal. validate bounds the trimmed text before parsing it, then checks the URL's parts, and
 * looks at the host last. The host has to lie on the service domain and also consist of
 * well-formed labels.
 */
#include "QuenvarCore/subscription/SubscriptionAddress.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Unicode.h"

#include <string>

namespace quenvar {
namespace {

bool isLabelCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isValidLabel(std::string_view label) noexcept {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (const char c : label) {
        if (!isLabelCharacter(c)) {
            return false;
        }
    }
    return true;
}

// The domain itself or a name below it; "evil" + the domain is neither.
bool isOnDomain(std::string_view host, std::string_view domain) noexcept {
    if (host == domain) {
        return true;
    }
    // With the domain "example.org", "a.example.org" has its dot at 13 - 11 - 1 = 1 and passes,
    // while "evilexample.org" has "l" at 3. The size test keeps that index from wrapping below
    // zero.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool isPermittedHost(std::string_view host, std::string_view domain) {
    if (host.empty() || host.back() == '.' || host.find('%') != std::string_view::npos || !isOnDomain(host, domain)) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        // Without a further dot the rest of the host is the last label; "a..b" gives an empty
        // label and is refused.
        if (!isValidLabel(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

[[noreturn]] void refuse() {
    throw ClientFailure(ClientFailureCode::address);
}

} // namespace

Url SubscriptionAddress::validate(std::string_view text) {
    const std::string_view trimmed = unicode::trimmed(text);
    if (trimmed.size() > maximumBytes) {
        refuse();
    }
    auto url = Url::parse(trimmed);
    if (!url || url->scheme() != "https" || url->hasUserInfo() || url->fragment() ||
        (url->port() && *url->port() != 443)) {
        refuse();
    }
    // Lower-cased first, because the domain is compared exactly and isLabelCharacter takes no
    // capitals.
    if (!isPermittedHost(asciiLowercased(url->host()), ServiceEndpoints::standard().serviceDomain)) {
        refuse();
    }
    return *url;
}

} // namespace quenvar
