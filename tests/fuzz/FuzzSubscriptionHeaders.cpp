// Arbitrary bytes as the "subscription-userinfo" and "subscription-refill-date" values: the one pair reader and the
// metadata built on it must not crash and must agree with each other.
#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/subscription/SubscriptionMetadata.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

using namespace quenvar;

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void checkPairs(std::string_view userInfo) {
    const auto pairs = subscriptionUserInfoPairs(userInfo);
    for (const auto& [key, value] : pairs) {
        (void)value;
        // A key may be empty: " =1" splits before the blank is trimmed.
        require(key == asciiLowercased(key));
        require(key.find(';') == std::string::npos);
        require(key.find('=') == std::string::npos);
        require(asciiLowercased(userInfo).find(key) != std::string::npos);
    }

    const auto metadata = SubscriptionMetadata::fromHeaders(userInfo, std::nullopt);
    const auto upload = pairs.find("upload");
    const auto download = pairs.find("download");
    const auto total = pairs.find("total");
    const bool usable = userInfo.size() <= SubscriptionMetadata::maximumUserInfoBytes && upload != pairs.end() &&
                        download != pairs.end() && total != pairs.end() && upload->second >= 0 &&
                        download->second >= 0 && total->second >= 0 &&
                        upload->second <= std::numeric_limits<std::int64_t>::max() - download->second;
    require(metadata.has_value() == usable);
    if (metadata) {
        require(metadata->used == upload->second + download->second);
        require(metadata->total == total->second);
        const auto expire = pairs.find("expire");
        require(metadata->expires.has_value() == (expire != pairs.end() && expire->second >= 1 &&
                                                  expire->second <= SubscriptionMetadata::latestUnixSeconds));
    }
}

void checkRefill(std::string_view userInfo, std::string_view refill) {
    const auto metadata = SubscriptionMetadata::fromHeaders(userInfo, refill);
    if (metadata) {
        require(!metadata->resets ||
                (*metadata->resets >= 1 && *metadata->resets <= SubscriptionMetadata::latestUnixSeconds));
        SubscriptionMetadata::accessFailure(*metadata, Clock::WallTime{});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line feed splits the input into the user-info value and the refill date.
    const auto split = input.find('\n');
    const auto userInfo = input.substr(0, split);
    checkPairs(userInfo);
    checkRefill(userInfo, split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
    return 0;
}
