/*
 * Checks that a sealed bootstrap grant opens only unchanged, with the same key and before its
 * expiry, and that the rules for a grant already apply when it is sealed. grant() builds a valid
 * grant and sealed() seals it, so a test can alter one thing and compare the outcome. The time is
 * passed in as a number, so nothing here depends on the clock.
 */
#include "runtime/RuntimeEnvelope.h"

#include "tests/unit/protectedruntime/ProtectedRuntimeTestSupport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using nlohmann::json;

constexpr std::uint64_t now = 1'900'000'000;

const std::string deviceKey(32, 'k');

BootstrapGrant grant(std::uint64_t expiresAt = now + 600, json outbound = realityOutbound()) {
    return {"Z3JhbnQtb2YtdGhlLXNlcnZpY2U", expiresAt, std::move(outbound)};
}

// Each call starts a new CountingBytes, so the random bytes are the same every time and envelopes
// differ only through the grant.
std::string sealed(const BootstrapGrant& value = grant()) {
    CountingBytes random;
    return RuntimeEnvelope::seal(value, deviceKey, now, random);
}

TEST(RuntimeEnvelope, OpensToWhatWasSealedWithTheDeviceKey) {
    const std::string envelope = sealed();
    EXPECT_EQ(envelope[0], '\x01');
    EXPECT_EQ(RuntimeEnvelope::open(envelope, deviceKey, now), grant());
    // Nothing of the grant in the clear.
    EXPECT_EQ(envelope.find("Z3JhbnQ"), std::string::npos);
    EXPECT_EQ(envelope.find("reality"), std::string::npos);

    // One source serves both seals. With a new one for each, both would draw the same bytes and
    // the comparison would show nothing.
    CountingBytes random;
    EXPECT_NE(RuntimeEnvelope::seal(grant(), deviceKey, now, random),
              RuntimeEnvelope::seal(grant(), deviceKey, now, random))
        << "each envelope gets a nonce of its own";
}

// The start of the envelope is its version and nonce, the middle its sealed grant, the end its tag: a change
// anywhere, a cut, an addition or another device's key must fail to open.
TEST(RuntimeEnvelope, AnyChangeOrAnotherKeyFailsToOpen) {
    const std::string envelope = sealed();
    struct Row {
        const char* name;
        std::string envelope;
        std::string key;
    };
    const auto flipped = [&](std::size_t index) {
        std::string changed = envelope;
        changed[index] = static_cast<char>(changed[index] ^ 0x01);
        return changed;
    };
    // The first 13 bytes are the version and a 12-byte nonce, and the last 16 are the tag. Index 5
    // therefore falls in the nonce, and the row with only header and tag is 29 bytes long with no
    // sealed grant between them.
    const std::vector<Row> rows = {
        {"the first byte flipped", flipped(0), deviceKey},
        {"a nonce byte flipped", flipped(5), deviceKey},
        {"a byte of the middle flipped", flipped(envelope.size() / 2), deviceKey},
        {"the last byte flipped", flipped(envelope.size() - 1), deviceKey},
        {"the last byte cut", envelope.substr(0, envelope.size() - 1), deviceKey},
        {"a byte added", envelope + "x", deviceKey},
        {"only the header and tag", envelope.substr(0, 13) + envelope.substr(envelope.size() - 16), deviceKey},
        {"empty", "", deviceKey},
        {"another device's key", envelope, std::string(32, 'o')},
        {"a key of another length", envelope, std::string(31, 'k')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { RuntimeEnvelope::open(row.envelope, row.key, now); }), "format");
    }
}

TEST(RuntimeEnvelope, AnExpiredGrantFailsToOpen) {
    // The expiry second itself is too late: a grant that ends at now + 60 opens at now + 59 and
    // not at now + 60.
    const std::string envelope = sealed(grant(now + 60));
    EXPECT_EQ(outcomeOf([&] { RuntimeEnvelope::open(envelope, deviceKey, now + 59); }), "passes");
    EXPECT_EQ(outcomeOf([&] { RuntimeEnvelope::open(envelope, deviceKey, now + 60); }), "format");
    EXPECT_EQ(outcomeOf([&] { RuntimeEnvelope::open(envelope, deviceKey, now + 86'400); }), "format");
}

// The envelope stays at or under 4,000 bytes: at 4,096 the control frame has no room for escaped slashes.
TEST(RuntimeEnvelope, StaysAtOrUnder4000Bytes) {
    const auto withPadding = [](std::size_t bytes) {
        json outbound = realityOutbound();
        outbound["streamSettings"]["xhttpSettings"]["path"] = "/" + std::string(bytes, 'p');
        return grant(now + 600, outbound);
    };
    // Each padding character adds one byte to the envelope. If the base were 900 bytes, 3,100
    // characters would reach exactly 4,000, and one more must be refused while sealing, before any
    // envelope exists.
    const std::size_t base = sealed(withPadding(0)).size();
    const std::size_t fits = 4000 - base;
    EXPECT_EQ(sealed(withPadding(fits)).size(), 4000u);
    EXPECT_EQ(outcomeOf([&] { sealed(withPadding(fits + 1)); }), "format");
}

TEST(BootstrapGrantRules, RefuseWhatTheBootstrapCoreMustNotRun) {
    json freedom = {{"protocol", "freedom"}, {"settings", json::object()}};
    // This copy and the three after it change one setting of the valid outbound, so the refusal
    // can be traced to that setting.
    json withInterface = realityOutbound();
    withInterface["streamSettings"]["sockopt"] = {{"interface", "eth1"}};
    json withProxy = realityOutbound();
    withProxy["proxySettings"] = {{"tag", "other"}};
    json tls = realityOutbound();
    tls["streamSettings"]["security"] = "tls";
    json tcp = realityOutbound();
    tcp["streamSettings"]["network"] = "tcp";
    struct Row {
        const char* name;
        BootstrapGrant grant;
        std::string outcome;
    };
    // The rows sit on both sides of each limit. An expiry must lie after now and at most 86,400
    // seconds ahead, so now and now + 86,401 fail while now + 86,400 passes. The grant text has 1
    // to 512 characters, and the plus, slash and equals signs of ordinary Base64 are refused.
    const std::vector<Row> rows = {
        {"REALITY over xhttp", grant(), "passes"},
        {"a freedom outbound", grant(now + 600, freedom), "format"},
        {"an interface chosen by the service", grant(now + 600, withInterface), "format"},
        {"a proxy chain", grant(now + 600, withProxy), "format"},
        {"TLS that is not the CDN profile", grant(now + 600, tls), "format"},
        {"REALITY over tcp", grant(now + 600, tcp), "format"},
        {"an outbound that is no object", grant(now + 600, json::array()), "format"},
        {"expired", grant(now), "format"},
        {"more than a day", grant(now + 86'401), "format"},
        {"a day", grant(now + 86'400), "passes"},
        {"an empty grant", {"", now + 600, realityOutbound()}, "format"},
        {"a grant of 513 characters", {std::string(513, 'g'), now + 600, realityOutbound()}, "format"},
        {"a grant of 512 characters", {std::string(512, 'g'), now + 600, realityOutbound()}, "passes"},
        {"a grant outside the URL-safe alphabet", {"g+r/a=nt", now + 600, realityOutbound()}, "format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { checkBootstrapGrant(row.grant, now); }), row.outcome);
        EXPECT_EQ(outcomeOf([&] { sealed(row.grant); }), row.outcome) << "nothing refused is sealed";
    }
}

} // namespace
} // namespace quenvar::test
