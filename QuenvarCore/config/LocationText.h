#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// The pure readers that turn one location document into the fields of a location. None of them throws for any
// document; each gives none or its fallback instead.

// The first non-empty string of the document's "remarks", "remark", "name", "title", then "meta"."name" and
// "meta"."remarks", then the outbound's "tag" unless it is "proxy"; else the fallback. Not trimmed.
std::string profileDisplayName(const nlohmann::json& document, const nlohmann::json& outbound,
                               std::string_view fallback);

// The text trimmed, without its leading emoji characters; the trimmed text when nothing else would be left.
std::string stripLeadingEmoji(std::string_view text);

// The name a location shows for a raw name: without its leading emoji characters (stripLeadingEmoji) and without
// any snail, trimmed.
std::string locationName(std::string_view rawName);

// The automatic selection, told by the name a location shows: lower-cased, it begins with "авто" or "auto".
bool isAutomaticSelectionName(std::string_view name);

// The allow-list bypass location, told by the name a location shows: lower-cased and trimmed, it contains
// "обход белых списков", "whitelist bypass" or "allowlist bypass", or it is "обход бс" (the last letter Cyrillic or
// Latin).
bool isAllowlistBypassName(std::string_view name);

// The first character of the trimmed text when it holds an emoji-presentation scalar or U+FE0F.
std::optional<std::string> leadingEmoji(std::string_view text);

struct OutboundEndpoint {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const OutboundEndpoint&) const = default;
};

// "settings"."vnext"[0]: its "address" and its "port" (an integer, or a number whose integer part is used) in
// 0...65535.
std::optional<OutboundEndpoint> outboundEndpoint(const nlohmann::json& outbound);

// The location's flag: a leading flag character, else the flag of the first country keyword in the name, else the
// flag of the region whose Russian or English name the name starts with, else the globe.
std::string locationFlag(std::string_view name);

// The first of "meta"."serverDescription", "meta"."description", "serverDescription", "description" that is a
// string still non-empty once trimmed; that trimmed text.
std::optional<std::string> profileDescription(const nlohmann::json& document);

} // namespace quenvar
