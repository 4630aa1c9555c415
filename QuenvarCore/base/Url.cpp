/*
 * Parses absolute URLs and resolves references against them with libcurl. Parsing reads the text
 * twice: libcurl decides on acceptance and gives the normalized form, scheme and port, while a
 * split by hand takes the written host, path, query and fragment. The text is refused when the two
 * readings differ on scheme or host. Resolving lets libcurl join base and reference, then parses
 * the result, so the parts it reports are those of libcurl's output.
 */
#include "QuenvarCore/base/Url.h"

#include "QuenvarCore/base/Ascii.h"

#include <memory>
#include <new>

#include <curl/curl.h>

namespace quenvar {
namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Absent both for a part the URL lacks and for a failed call. With no flags set, libcurl does not
// fill in a scheme's default port. It allocates the string, which is copied and then released with
// curl_free.
std::optional<std::string> curlPart(CURLU* handle, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string copy(value);
    curl_free(value);
    return copy;
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // curl reads a C string: a NUL would silently end the URL early.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    CurlUrl handle(curl_url());
    // libcurl returns no handle only when memory runs out, so this is thrown rather than reported
    // as a bad URL.
    if (!handle) {
        throw std::bad_alloc();
    }
    const std::string terminated(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, terminated.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto normalized = curlPart(handle.get(), CURLUPART_URL);
    auto scheme = curlPart(handle.get(), CURLUPART_SCHEME);
    auto curlHost = curlPart(handle.get(), CURLUPART_HOST);
    if (!normalized || !scheme || !curlHost) {
        return std::nullopt;
    }

    Url url;
    url.text_ = std::move(*normalized);
    url.scheme_ = asciiLowercased(*scheme);

    // The written parts, split the way RFC 3986 does: fragment, then query, then authority and path.
    std::string_view rest = text;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query_ = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || asciiLowercased(rest.substr(0, colon)) != url.scheme_ ||
        rest.substr(colon + 1, 2) != "//") {
        return std::nullopt;
    }
    rest = rest.substr(colon + 3);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path_ = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

    // The last "@" ends the user part, so an earlier one belongs to it and not to the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.hasUserInfo_ = true;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // The colons inside brackets belong to the address: "[::1]:8080" gives the host "[::1]".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    // Letter case is ignored for this comparison only; the host is stored as written.
    if (host.empty() || asciiLowercased(host) != asciiLowercased(*curlHost)) {
        return std::nullopt;
    }
    url.host_ = std::string(host);

    if (const auto port = curlPart(handle.get(), CURLUPART_PORT)) {
        // curl has already refused anything but 0...65535.
        url.port_ = static_cast<std::uint16_t>(std::stoul(*port));
    }
    return url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
    if (reference.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    CurlUrl handle(curl_url());
    if (!handle) {
        throw std::bad_alloc();
    }
    const std::string terminated(reference);
    // Setting a URL on a handle that holds one resolves a relative reference against it.
    if (curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, terminated.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto resolved = curlPart(handle.get(), CURLUPART_URL);
    return resolved ? parse(*resolved) : std::nullopt;
}

} // namespace quenvar
