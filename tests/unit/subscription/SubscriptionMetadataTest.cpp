#include "QuenvarCore/subscription/SubscriptionMetadata.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

SubscriptionMetadata metadata(std::int64_t used, std::int64_t total, std::optional<std::int64_t> expires = {},
                              std::optional<std::int64_t> resets = {}) {
    SubscriptionMetadata result;
    result.used = used;
    result.total = total;
    result.expires = expires;
    result.resets = resets;
    return result;
}

Clock::WallTime at(std::int64_t unixSeconds, std::chrono::milliseconds extra = {}) {
    return Clock::WallTime(std::chrono::seconds(unixSeconds)) + extra;
}

TEST(SubscriptionMetadata, FromHeaders) {
    struct Row {
        std::string name;
        std::optional<std::string> userInfo;
        std::optional<std::string> refill;
        std::optional<SubscriptionMetadata> expected;
    };
    const std::string padded = "upload=1; download=2; total=10;" + std::string(2048 - 31, ' ');
    const std::vector<Row> rows = {
        {"all figures", "upload=1; download=2; total=10; expire=1700000000", {}, metadata(3, 10, 1700000000)},
        {"no user info", {}, "1700000000", {}},
        {"empty user info", "", {}, {}},
        {"missing download", "upload=5; total=100", {}, {}},
        {"missing upload", "download=5; total=100", {}, {}},
        {"missing total", "upload=1; download=2", {}, {}},
        {"2048 bytes", padded, {}, metadata(3, 10)},
        {"2049 bytes", padded + " ", {}, {}},
        {"keys in capitals", "UPLOAD=1;Download=2;ToTaL=3", {}, metadata(3, 3)},
        {"spaces and tabs around", " upload = 1 ;\tdownload\t=\t2;total =3\u00A0", {}, metadata(3, 3)},
        {"empty pieces and parts", ";;upload==1;=;download=2;;total=3;", {}, {}},
        {"leading equals do not use the split", "==upload=1;download=2;total=3", {}, metadata(3, 3)},
        {"later key wins", "upload=1;download=2;total=3;upload=7", {}, metadata(9, 3)},
        {"unreadable later key keeps earlier", "upload=1;download=2;total=3;upload=x", {}, metadata(3, 3)},
        {"plus sign", "upload=+1;download=2;total=3", {}, metadata(3, 3)},
        {"decimal point", "upload=1.5;download=2;total=3", {}, {}},
        {"line break inside value", "upload=1\n;download=2;total=3", {}, {}},
        {"two equals", "upload=1=2;download=2;total=3", {}, {}},
        {"negative upload", "upload=-1;download=2;total=3", {}, {}},
        {"negative download", "upload=1;download=-2;total=3", {}, {}},
        {"negative total", "upload=1;download=2;total=-3", {}, {}},
        {"zero figures", "upload=0;download=0;total=0", {}, metadata(0, 0)},
        {"figure beyond 64 bits", "upload=9223372036854775808;download=0;total=1", {}, {}},
        {"largest figure", "upload=9223372036854775807;download=0;total=1", {}, metadata(INT64_MAX, 1)},
        {"sum overflows", "upload=9223372036854775807;download=1;total=1", {}, {}},
        {"expire 0", "upload=1;download=2;total=3;expire=0", {}, metadata(3, 3)},
        {"expire 1", "upload=1;download=2;total=3;expire=1", {}, metadata(3, 3, 1)},
        {"expire last second", "upload=1;download=2;total=3;expire=253402300799", {}, metadata(3, 3, 253402300799)},
        {"expire past year 9999", "upload=1;download=2;total=3;expire=253402300800", {}, metadata(3, 3)},
        {"expire negative", "upload=1;download=2;total=3;expire=-1", {}, metadata(3, 3)},
        {"expire unreadable", "upload=1;download=2;total=3;expire=soon", {}, metadata(3, 3)},
        {"refill date trimmed", "upload=1;download=2;total=3", " 1700000000\n", metadata(3, 3, {}, 1700000000)},
        {"refill date 0", "upload=1;download=2;total=3", "0", metadata(3, 3)},
        {"refill date 1", "upload=1;download=2;total=3", "1", metadata(3, 3, {}, 1)},
        {"refill date past year 9999", "upload=1;download=2;total=3", "253402300800", metadata(3, 3)},
        {"refill date last second", "upload=1;download=2;total=3", "253402300799", metadata(3, 3, {}, 253402300799)},
        {"refill date not a number", "upload=1;download=2;total=3", "tomorrow", metadata(3, 3)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto userInfo = row.userInfo ? std::optional<std::string_view>(*row.userInfo) : std::nullopt;
        const auto refill = row.refill ? std::optional<std::string_view>(*row.refill) : std::nullopt;
        const auto result = SubscriptionMetadata::fromHeaders(userInfo, refill);
        EXPECT_EQ(result, row.expected);
        if (result) {
            EXPECT_EQ(result->accountObservedAt, std::nullopt);
            EXPECT_EQ(result->accountStatus, std::nullopt);
        }
    }
}

TEST(SubscriptionMetadata, AccessFailure) {
    struct Row {
        std::string name;
        SubscriptionMetadata metadata;
        std::optional<std::string> status;
        Clock::WallTime now;
        std::optional<ClientFailureCode> expected;
    };
    const auto now = at(1700000000, std::chrono::milliseconds(500));
    const std::vector<Row> rows = {
        {"nothing wrong", metadata(3, 10, 1700000001), {}, now, {}},
        {"no expiry, no total", metadata(50, 0), {}, now, {}},
        {"expiry a second ahead", metadata(0, 0, 1700000001), {}, now, {}},
        {"expiry within this second", metadata(0, 0, 1700000000), {}, now, ClientFailureCode::expired},
        {"expiry at now", metadata(0, 0, 1700000000), {}, at(1700000000), ClientFailureCode::expired},
        {"expiry long ago", metadata(0, 0, 1), {}, now, ClientFailureCode::expired},
        {"expiry in year 9999", metadata(0, 0, 253402300799), {}, now, {}},
        {"traffic used up", metadata(10, 10), {}, now, ClientFailureCode::trafficLimit},
        {"traffic over", metadata(11, 10), {}, now, ClientFailureCode::trafficLimit},
        {"traffic one short", metadata(9, 10), {}, now, {}},
        {"total 1 used up", metadata(1, 1), {}, now, ClientFailureCode::trafficLimit},
        {"expiry wins over traffic", metadata(10, 10, 1), {}, now, ClientFailureCode::expired},
        {"status wins over expiry", metadata(10, 10, 1), "disabled", now, ClientFailureCode::subscriptionDisabled},
        {"status revoked", metadata(0, 0), "device-revoked", now, ClientFailureCode::deviceRevoked},
        {"active status falls through", metadata(10, 10), "active", now, ClientFailureCode::trafficLimit},
        {"status in capitals falls through", metadata(0, 0, 1), "Limited", now, ClientFailureCode::expired},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SubscriptionMetadata value = row.metadata;
        value.accountStatus = row.status;
        EXPECT_EQ(SubscriptionMetadata::accessFailure(value, row.now), row.expected);
    }
}

TEST(SubscriptionMetadata, HeadersOfAnUsedUpSubscriptionFail) {
    const auto expired = SubscriptionMetadata::fromHeaders("upload=6;download=4;total=10;expire=1700000000", {});
    ASSERT_TRUE(expired);
    EXPECT_EQ(SubscriptionMetadata::accessFailure(*expired, at(1700000000)), ClientFailureCode::expired);
    EXPECT_EQ(SubscriptionMetadata::accessFailure(*expired, at(1699999999)), ClientFailureCode::trafficLimit);
}

} // namespace
} // namespace quenvar
