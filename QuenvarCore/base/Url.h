#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// An absolute URL. libcurl's URL parser (CURLU) decides whether a text is a URL at all and gives the form a request
// sends; the parts below are the ones the text itself wrote. CURLU is lenient where strict checks need the written
// form: it percent-decodes the host ("a%2eb" becomes "a.b"), drops an empty fragment, an empty port and an empty
// user, removes dot segments from the path and reads "https:/host" and "https:///host" as "https://host". So a text
// without "//" after the scheme, or whose host CURLU reads differently from the written one, is refused here.
class Url {
public:
    // None unless libcurl accepts the text as an absolute URL of a scheme it supports and the written authority
    // agrees with libcurl's reading of it.
    static std::optional<Url> parse(std::string_view text);

    // A reference (a redirect's Location) read against this URL as its base, then parsed as above; none when either
    // step refuses it.
    std::optional<Url> resolve(std::string_view reference) const;

    // libcurl's normalized form: the URL a request sends.
    const std::string& text() const noexcept { return text_; }
    // Lower-case.
    const std::string& scheme() const noexcept { return scheme_; }
    // As written: not percent-decoded, letter case kept; IPv6 addresses keep their brackets.
    const std::string& host() const noexcept { return host_; }
    // Absent when no port is written, also for an empty one ("host:").
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // True when the authority holds "@", also for an empty user or password.
    bool hasUserInfo() const noexcept { return hasUserInfo_; }
    // As written; empty when the text has none ("https://host").
    const std::string& path() const noexcept { return path_; }
    // Present whenever "?" or "#" is written, even with nothing after it.
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

private:
    Url() = default;

    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    bool hasUserInfo_ = false;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

} // namespace quenvar
