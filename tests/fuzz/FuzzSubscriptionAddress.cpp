// Arbitrary bytes as a subscription link and as subscription headers: nothing may crash, and what the address
// check accepts keeps the check's promises.
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"
#include "QuenvarCore/subscription/SubscriptionAddress.h"
#include "QuenvarCore/subscription/SubscriptionMetadata.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quenvar;

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void checkAddress(std::string_view text) {
    try {
        const Url url = SubscriptionAddress::validate(text);
        require(url.scheme() == "https");
        require(!url.hasUserInfo() && !url.fragment());
        require(!url.port() || *url.port() == 443);
        require(url.host().find('%') == std::string_view::npos);
        // The normalized form reads back as a URL of the same host.
        const auto again = Url::parse(url.text());
        require(again.has_value() && again->host() == url.host());
        if (const auto token = NativeControlIngress::subscriptionToken(url)) {
            require(token->size() >= NativeControlIngress::minimumTokenLength);
            require(token->size() <= NativeControlIngress::maximumTokenLength);
        }
    } catch (const ClientFailure& failure) {
        require(failure.code() == ClientFailureCode::address);
    }
}

void checkHeaders(std::string_view userInfo, std::string_view refill) {
    const auto metadata = SubscriptionMetadata::fromHeaders(userInfo, refill);
    if (!metadata) {
        return;
    }
    require(userInfo.size() <= SubscriptionMetadata::maximumUserInfoBytes);
    require(metadata->used >= 0 && metadata->total >= 0);
    require(!metadata->expires || (*metadata->expires >= 1 && *metadata->expires <= 253402300799));
    require(!metadata->resets || (*metadata->resets >= 1 && *metadata->resets <= 253402300799));
    SubscriptionMetadata::accessFailure(*metadata, Clock::WallTime{});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkAddress(input);
    // The first line feed splits the input into the user-info value and the refill date.
    const auto split = input.find('\n');
    checkHeaders(input.substr(0, split),
                 split == std::string_view::npos ? std::string_view() : input.substr(split + 1));
    return 0;
}
