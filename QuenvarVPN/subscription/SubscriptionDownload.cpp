/*
 * Fetches a subscription over HTTPS, trying several candidate requests in turn. download splits
 * the time among the candidates, run carries one of them through its redirects, and exchange
 * performs a single request. The checks run in the header callback and leave it by throwing, so a
 * redirect or a refusal ends the exchange before its body is read. Failures of the transport and
 * of the HTTP status share one type, which download inspects to decide whether the next candidate
 * may be tried; access, device-limit and size errors have other types and end the whole download.
 * A requested stop takes precedence over a transport or HTTP failure.
 */
#include "QuenvarVPN/subscription/SubscriptionDownload.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/SmallFile.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"
#include "QuenvarCore/subscription/SubscriptionAccessPolicy.h"
#include "QuenvarVPN/shell/Localization.h"
#include "QuenvarVPN/subscription/SubscriptionLink.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/utsname.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

// Where a followable redirect points; thrown out of the header callback so that no body of it is read.
struct FollowRedirect {
    Url target;
};

// Other 3xx statuses, such as 300 and 304, are not followed and go on to checkResponse.
bool isRedirectStatus(int status) noexcept {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect rule: never for a POST, only to a permitted subscription URL on the same host.
std::optional<Url> followableRedirect(const HTTPSRequest& request, const Url& current, int status,
                                      const HTTPSHeaders& headers) {
    if (!isRedirectStatus(status) || asciiLowercased(request.method) == "post") {
        return std::nullopt;
    }
    const auto location = headers.first("location");
    if (!location) {
        return std::nullopt;
    }
    // The location may be relative, so it is resolved against the URL of the current hop. Requests
    // built by getRequest carry the device identifier in their headers, and the host comparison
    // keeps a redirect from taking them to another host name.
    auto target = current.resolve(*location);
    if (!target || !isPermittedSubscriptionURL(*target) ||
        asciiLowercased(target->host()) != asciiLowercased(current.host())) {
        return std::nullopt;
    }
    return target;
}

// A missing, empty, non-numeric or overlong value counts as undeclared, and the size is then
// limited by the transport's body cap. Nineteen digits stay below the unsigned 64-bit maximum of
// 18446744073709551615, so the sum cannot overflow.
std::optional<std::uint64_t> declaredLength(const HTTPSHeaders& headers) {
    const auto value = headers.first("content-length");
    if (!value || value->empty() || value->size() > 19) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

// The response checks, in their order; returns normally only for a response whose body may be read.
void checkResponse(int status, const HTTPSHeaders& headers) {
    // The service's own access state is asked first because it can name a more precise reason. If
    // it yields none, the general policy below decides.
    if (status == 401 || status == 403) {
        if (const auto failure = ClientFailure::fromAccessState(headers.first("X-Quenvar-Access"))) {
            throw ClientFailure(*failure);
        }
    }
    const auto maxDevices = headers.first("x-hwid-max-devices-reached");
    if (const auto failure = SubscriptionAccessPolicy::failure(
            status, maxDevices ? std::optional<std::string_view>(*maxDevices) : std::nullopt)) {
        if (*failure == ClientFailureCode::deviceLimit) {
            throw ClientError::deviceLimit();
        }
        throw ClientError::accessDenied();
    }
    const auto length = declaredLength(headers);
    // A declared length equal to the cap still passes.
    const bool oversized = length && *length > SubscriptionDownload::bodyCap;
    if (status >= 200 && status <= 299 && !oversized) {
        return;
    }
    // Size goes before status: a 404 that declares an oversized body is reported with the size
    // text, not as an HTTP failure.
    if (oversized) {
        throw ClientError::message(std::string(SubscriptionDownload::sizeText));
    }
    throw SubscriptionDownloadFailure::http(status);
}

// With limits of 1 and 30 seconds, 500 ms becomes 1000 ms and 45 s becomes 30000 ms. Fractions of
// a millisecond are cut off.
template <typename Duration>
std::chrono::milliseconds clampedSeconds(Duration value, std::chrono::seconds low, std::chrono::seconds high) {
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(value),
                      std::chrono::duration_cast<std::chrono::milliseconds>(low),
                      std::chrono::duration_cast<std::chrono::milliseconds>(high));
}

// One exchange without redirects: the checks run on the final header block, before any body byte.
HTTPSResponse exchange(HTTPSTransport& transport, HTTPSRequest request, const Url& current, std::stop_token stop) {
    // The request is this function's own copy, so the callback set here, which refers to locals,
    // never reaches the request that run uses again for the next hop.
    request.url = current.text();
    request.onHeaders = [&request, &current](int status, const HTTPSHeaders& headers) {
        // Redirects are looked at first, because checkResponse lets nothing outside 200 to 299
        // through. One that may not be followed falls to it and fails there, normally as an HTTP
        // failure with its 3xx status.
        if (auto target = followableRedirect(request, current, status, headers)) {
            throw FollowRedirect{std::move(*target)};
        }
        checkResponse(status, headers);
    };
    return transport.perform(request, stop);
}

std::string processLocaleIdentifier() {
    std::string value;
    // The first variable that is set and not empty wins, which is the usual order of precedence
    // for messages.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* set = std::getenv(name); set != nullptr && *set != '\0') {
            value = set;
            break;
        }
    }
    // Encoding and modifier are cut off: "de_DE.UTF-8" becomes "de_DE". With neither present the
    // text stays whole.
    value = value.substr(0, value.find_first_of(".@"));
    // Letters and underscores alone pass, which also keeps the value fit for a header. A name with
    // a digit, such as "es_419", gets the fallback.
    const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    if (!plain || value == "C" || value == "POSIX") {
        return "en_US_POSIX";
    }
    return value;
}

// A header value from outside text: no control characters, so nothing can end the field early.
std::string headerSafe(std::string_view text) {
    std::string safe;
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
        // dropped, breaking UTF-8 text. Carriage returns and line feeds go: "a\r\nb" becomes "ab".
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            safe.push_back(c);
        }
    }
    return safe;
}

// The second path is used when the first cannot be read or has no such line, and "Linux" when
// neither helps.
std::string prettyName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const SmallFileRead read = readSmallRegularFile(path, 65'536);
        if (!read.bytes) {
            continue;
        }
        std::string_view rest = *read.bytes;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // A last line without a newline is still read, and the empty rest then ends the loop.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            constexpr std::string_view key = "PRETTY_NAME=";
            if (!line.starts_with(key)) {
                continue;
            }
            line.remove_prefix(key.size());
            // The minimum of two keeps a lone quote from counting as both the opening and the
            // closing one.
            if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
                line = line.substr(1, line.size() - 2);
            }
            return std::string(line);
        }
    }
    return "Linux";
}

} // namespace

// Look at the kind before the other fields: a transport failure carries status 0, and an HTTP
// failure carries TransportError::other as a filler.
SubscriptionDownloadFailure::SubscriptionDownloadFailure(Kind kind, TransportError error, int status,
                                                         std::string description)
    : Error(std::move(description))
    , kind_(kind)
    , transportError_(error)
    , status_(status) {}

SubscriptionDownloadFailure SubscriptionDownloadFailure::transport(TransportError error) {
    return SubscriptionDownloadFailure(Kind::transport, error, 0, "Не удалось загрузить подписку. Повторите позже.");
}

SubscriptionDownloadFailure SubscriptionDownloadFailure::http(int status) {
    return SubscriptionDownloadFailure(Kind::http, TransportError::other, status,
                                       formatLocalized("ui.subscriptionHTTPError", {std::to_string(status)}));
}

// The version text is the distribution's name followed by "; kernel " and the release. If uname
// fails, the name stands alone. The filter runs last, over both parts.
SubscriptionIdentity SubscriptionIdentity::system(std::string applicationVersion) {
    SubscriptionIdentity identity;
    identity.applicationVersion = std::move(applicationVersion);
    identity.localeIdentifier = processLocaleIdentifier();
    std::string version = prettyName();
    utsname names{};
    if (::uname(&names) == 0) {
        version += "; kernel ";
        version += names.release;
    }
    identity.operatingSystemVersion = headerSafe(version);
    return identity;
}

HTTPSRequest SubscriptionDownload::getRequest(const Url& url, std::string_view installationID,
                                              const SubscriptionIdentity& identity) {
    HTTPSRequest request;
    request.url = url.text();
    request.headers = HTTPSHeaders{
        {"Accept", "application/json, text/plain;q=0.9, */*;q=0.8"},
        {"Accept-Language", identity.localeIdentifier},
        {"User-Agent", "QuenvarVPN/" + identity.applicationVersion + "/macOS"},
        {"X-Client", "QuenvarVPN"},
        {"X-App-Version", identity.applicationVersion},
        {"X-Device-OS", "macOS"},
        {"X-Ver-OS", identity.operatingSystemVersion},
        {"X-Device-model", "Mac"},
        {"X-Device-Locale", identity.localeIdentifier},
        {"X-HWID", std::string(installationID)},
        {"X-Device-ID", std::string(installationID)},
    };
    // The time allowed for the whole download when this request is passed to download, which
    // divides it among the candidates.
    request.totalTimeout = getTimeout;
    return request;
}

// Follows redirects for one request until a response passes the checks. Its transport and HTTP
// failures come out as SubscriptionDownloadFailure, a stop as CancellationError, and the errors of
// checkResponse pass through unchanged.
HTTPSResponse SubscriptionDownload::run(HTTPSTransport& transport, const HTTPSRequest& original, std::stop_token stop) {
    if (stop.stop_requested()) {
        throw CancellationError();
    }
    auto current = Url::parse(original.url);
    if (!current) {
        throw SubscriptionDownloadFailure::transport(TransportError::other);
    }
    HTTPSRequest request = original;
    request.bodyCap = bodyCap;
    // The caller's timeout bounds the stall time for any method but the total time just for a
    // POST. A GET given 5 seconds may stall for 5 and run for 30, and each redirect hop starts
    // with these values anew.
    request.stallTimeout = clampedSeconds(original.totalTimeout, 1s, 20s);
    request.totalTimeout = asciiLowercased(original.method) == "post" ? clampedSeconds(original.totalTimeout, 1s, 30s)
                                                                      : std::chrono::milliseconds(30s);
    for (int redirects = 0;; ++redirects) {
        try {
            HTTPSResponse response = exchange(transport, request, *current, stop);
            // A response that arrives after a stop was requested is discarded.
            if (stop.stop_requested()) {
                throw CancellationError();
            }
            return response;
        } catch (FollowRedirect& redirect) {
            // The counter holds the redirects already followed, so at most maximumRedirects + 1
            // exchanges take place.
            if (redirects == maximumRedirects) {
                throw SubscriptionDownloadFailure::transport(TransportError::other);
            }
            // Assigned once the exchange has ended, so its callback no longer refers to the old
            // URL. Method and headers stay the same for the next hop.
            current = std::move(redirect.target);
        } catch (const HTTPSTransportError& error) {
            // Once a stop is requested, any transport error counts as its consequence, so the user
            // sees a cancellation and not a network failure.
            if (error.error() == TransportError::cancelled || stop.stop_requested()) {
                throw CancellationError();
            }
            // Covers a body that outgrows the cap without having declared it, with the same text
            // checkResponse uses for a declared length.
            if (error.error() == TransportError::bodyTooLarge) {
                throw ClientError::message(std::string(sizeText));
            }
            throw SubscriptionDownloadFailure::transport(error.error());
        }
    }
}

HTTPSResponse SubscriptionDownload::download(HTTPSTransport& transport, const HTTPSRequest& request,
                                             std::stop_token stop,
                                             const std::function<void(std::size_t)>& onCandidateUnavailable) {
    const std::vector<HTTPSRequest> candidates = NativeControlIngress::requests(request);
    if (candidates.empty()) {
        throw ClientFailure(ClientFailureCode::http);
    }
    // Three candidates and 20 seconds give 6666 ms each. Many candidates can bring the share under
    // a second, and run then raises it to one.
    const auto share = clampedSeconds(request.totalTimeout, 1s, 30s) / static_cast<int>(candidates.size());
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        HTTPSRequest candidate = candidates[index];
        candidate.totalTimeout = share;
        try {
            return run(transport, candidate, stop);
        } catch (const SubscriptionDownloadFailure& failure) {
            // A stop that came in together with the failure must not lead to another candidate.
            if (stop.stop_requested()) {
                throw CancellationError();
            }
            // These statuses and the transient transport errors suggest that this route is
            // unavailable, so another may work. Others, such as 404 or 500, are taken as the
            // answer and end the download.
            const bool movesOn = failure.kind() == SubscriptionDownloadFailure::Kind::http
                                     ? (failure.status() == 408 || failure.status() == 502 || failure.status() == 503 ||
                                        failure.status() == 504)
                                     : NativeControlIngress::isTransient(failure.transportError());
            if (index + 1 == candidates.size() || !movesOn) {
                // Rethrows the original failure, so the caller sees the status or transport error
                // of the candidate that ended the loop.
                throw;
            }
            // Told the position of the candidate that failed, before the next one starts. A
            // failure that ends the download is not reported here.
            if (onCandidateUnavailable) {
                onCandidateUnavailable(index);
            }
        }
    }
    throw ClientFailure(ClientFailureCode::http); // not reached: the last candidate returns or throws
}

} // namespace quenvar
