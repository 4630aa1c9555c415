/*
 * Checks the failure codes that tell a user why a subscription cannot be used: their raw names,
 * their texts, and which of them block an account or revoke access. It then checks the two ways a
 * code is derived, from an access state word and from an HTTP response with its device limit
 * header. Tests that must hold for each code walk through allCodes(), so a new code is covered
 * once the count includes it. Texts may come from the process-wide lookup, which
 * LocalizedLookupScope installs for a single test or block.
 */
#include "QuenvarCore/base/ClientFailure.h"

#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/subscription/SubscriptionAccessPolicy.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// While an object of this class lives, its lookup supplies the key texts; afterwards the keys
// themselves are shown again. Tests that expect bare keys rely on that cleanup.
class LocalizedLookupScope {
public:
    explicit LocalizedLookupScope(LocalizedLookup lookup) { setLocalizedLookup(std::move(lookup)); }
    ~LocalizedLookupScope() { setLocalizedLookup(nullptr); }
};

std::vector<ClientFailureCode> allCodes() {
    std::vector<ClientFailureCode> codes;
    // Casting the index works only while the enumerators run from 0 without gaps and
    // clientFailureCodeCount equals their number.
    for (int index = 0; index < clientFailureCodeCount; ++index) {
        codes.push_back(static_cast<ClientFailureCode>(index));
    }
    return codes;
}

TEST(ClientFailure, RawValuesAreTheCaseNamesInOrder) {
    // The position in this list is the enumerator's value, so a code inserted in the middle has to
    // be inserted here at the same place.
    const std::vector<std::string> expected = {
        "address",
        "format",
        "size",
        "depth",
        "ambiguousProfile",
        "metadata",
        "deviceLimit",
        "http",
        "timeout",
        "storage",
        "coreUnavailable",
        "vpnPermission",
        "tunnel",
        "unhealthy",
        "expired",
        "accessDenied",
        "automaticUnavailable",
        "routeUnavailable",
        "deviceRemoval",
        "deviceRevoked",
        "trafficLimit",
        "subscriptionDisabled",
        "updateRequired",
        "bypassMaintenance",
    };
    // An ASSERT, because the loop indexes expected by code and would read past its end if the list
    // were shorter.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(clientFailureCodeCount));
    for (const auto code : allCodes()) {
        const auto& raw = expected[static_cast<std::size_t>(code)];
        SCOPED_TRACE(raw);
        EXPECT_EQ(rawValue(code), raw);
        EXPECT_EQ(clientFailureCode(raw), code);
    }
    // Raw names are matched with their case, and an unknown or empty name gives no code instead of
    // a default one.
    EXPECT_EQ(clientFailureCode("Address"), std::nullopt);
    EXPECT_EQ(clientFailureCode(""), std::nullopt);
}

// Every code has its own text: a user must be able to tell the states apart, and none may show a bare case name.
TEST(ClientFailure, EveryCodeHasItsOwnText) {
    // Gives each key a text of its own, so two codes that share a key still collide in the set
    // below, and a key text never equals a raw name.
    LocalizedLookupScope scope([](std::string_view key) { return "text of " + std::string(key); });
    std::set<std::string> seen;
    for (const auto code : allCodes()) {
        SCOPED_TRACE(std::string(rawValue(code)));
        const auto text = ClientFailure::description(code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, rawValue(code));
        // insert reports false when the text is already in the set, meaning that an earlier code
        // uses it too.
        EXPECT_TRUE(seen.insert(text).second) << "shared text: " << text;
        EXPECT_EQ(ClientFailure(code).what(), text);
        EXPECT_EQ(ClientFailure(code).code(), code);
    }
}

// The same state reads the same whichever road reports it.
TEST(ClientFailure, SharesTheTextsOfOtherRoads) {
    struct Row {
        ClientFailureCode code;
        std::string text;
    };
    // No lookup is installed here, so the last two rows expect the bare keys. The first two take
    // their text from ClientError, which ties both classes to one wording without repeating it.
    const std::vector<Row> rows = {
        {ClientFailureCode::accessDenied, ClientError::accessDenied().what()},
        {ClientFailureCode::deviceLimit, ClientError::deviceLimit().what()},
        {ClientFailureCode::address, "Некорректная ссылка подписки."},
        {ClientFailureCode::size, "Подписка превышает допустимый размер."},
        {ClientFailureCode::expired, "Срок подписки закончился. Продлите её в боте."},
        {ClientFailureCode::trafficLimit, "Лимит трафика исчерпан. Продлите подписку или дождитесь сброса лимита."},
        {ClientFailureCode::subscriptionDisabled, "Подписка отключена. Обратитесь в поддержку."},
        {ClientFailureCode::deviceRevoked, "Это устройство удалено из подписки."},
        {ClientFailureCode::automaticUnavailable,
         "Авто-выбор сейчас недоступен. Выберите страну вручную или повторите попытку позже."},
        {ClientFailureCode::updateRequired, "ui.clientUpdateRequiredRecovery"},
        {ClientFailureCode::bypassMaintenance, "ui.bypassMaintenanceRecovery"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.code)));
        EXPECT_EQ(ClientFailure::description(row.code), row.text);
    }
}

TEST(ClientFailure, KeyTextsFollowTheCurrentLanguage) {
    {
        LocalizedLookupScope scope([](std::string_view key) {
            return key == "ui.clientUpdateRequiredRecovery" ? std::string("Update the app.") : std::string(key);
        });
        EXPECT_STREQ(ClientFailure(ClientFailureCode::updateRequired).what(), "Update the app.");
    }
    // The lookup is gone after the block, and a newly made failure shows the key again. A text
    // kept from the first use would fail here.
    EXPECT_STREQ(ClientFailure(ClientFailureCode::updateRequired).what(), "ui.clientUpdateRequiredRecovery");
}

TEST(ClientFailure, BlockingAndRevokingCodes) {
    // Both revoking codes are in this set as well. The other four, such as expired or deviceLimit,
    // stop the account without revoking access.
    const std::set<ClientFailureCode> blocking = {
        ClientFailureCode::accessDenied, ClientFailureCode::deviceRevoked,        ClientFailureCode::expired,
        ClientFailureCode::trafficLimit, ClientFailureCode::subscriptionDisabled, ClientFailureCode::deviceLimit,
    };
    const std::set<ClientFailureCode> revoking = {ClientFailureCode::accessDenied, ClientFailureCode::deviceRevoked};
    for (const auto code : allCodes()) {
        SCOPED_TRACE(std::string(rawValue(code)));
        // Comparing with contains() checks both directions: a listed code must answer true and an
        // unlisted one false.
        EXPECT_EQ(ClientFailure::blocksAccount(code), blocking.contains(code));
        EXPECT_EQ(ClientFailure::revokesAccess(code), revoking.contains(code));
    }
}

TEST(ClientFailure, FromAccessStateReadsOnlyTheExactWords) {
    struct Row {
        // An absent word and an empty word are separate cases, and both give no failure.
        std::optional<std::string_view> word;
        std::optional<ClientFailureCode> expected;
    };
    // The words are a vocabulary of their own: "limited" stands for trafficLimit, while the raw
    // name "trafficLimit" is not understood. Nothing is trimmed or lower-cased, unlike the device
    // limit header in the next test. The last row spans eight bytes, seven letters and a NUL, so a
    // comparison that stopped at the NUL would wrongly accept it.
    const std::vector<Row> rows = {
        {"device-revoked", ClientFailureCode::deviceRevoked},
        {"expired", ClientFailureCode::expired},
        {"limited", ClientFailureCode::trafficLimit},
        {"disabled", ClientFailureCode::subscriptionDisabled},
        {"access-denied", ClientFailureCode::accessDenied},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"active", std::nullopt},
        {"Expired", std::nullopt},
        {"EXPIRED", std::nullopt},
        {" expired", std::nullopt},
        {"expired\n", std::nullopt},
        {"device_revoked", std::nullopt},
        {"revoked", std::nullopt},
        {"trafficLimit", std::nullopt},
        {std::string_view("limited\0", 8), std::nullopt},
    };
    for (const auto& row : rows) {
        // The quotes make an empty word or a stray blank visible in the failure message.
        SCOPED_TRACE(row.word ? "\"" + std::string(*row.word) + "\"" : "none");
        EXPECT_EQ(ClientFailure::fromAccessState(row.word), row.expected);
    }
}

// The header is judged first and the status only if the header does not say true. So a 200 can
// still be a device limit, and a 403 with true is reported as one instead of as denied access.
TEST(SubscriptionAccessPolicy, DeviceLimitHeaderThenStatus) {
    struct Row {
        std::string_view name;
        int status;
        std::optional<std::string_view> header;
        std::optional<ClientFailureCode> expected;
    };
    // The header value is trimmed and compared without regard to case, but it has to be the whole
    // word: "1" and "truer" do not count. Of the statuses listed, 401, 403 and 410 mean denied
    // access, while 402, 404 and 500 give no code, so a missing page or a server error is not
    // taken for a lost subscription.
    const std::vector<Row> rows = {
        {"200 without header", 200, std::nullopt, std::nullopt},
        {"200 with true", 200, "true", ClientFailureCode::deviceLimit},
        {"200 with TRUE", 200, "TRUE", ClientFailureCode::deviceLimit},
        {"trimmed", 200, " \tTrue\r\n", ClientFailureCode::deviceLimit},
        {"false", 200, "false", std::nullopt},
        {"1", 200, "1", std::nullopt},
        {"empty", 200, "", std::nullopt},
        {"true inside", 200, "truer", std::nullopt},
        {"header wins over 403", 403, "true", ClientFailureCode::deviceLimit},
        {"401", 401, std::nullopt, ClientFailureCode::accessDenied},
        {"403", 403, "false", ClientFailureCode::accessDenied},
        {"410", 410, std::nullopt, ClientFailureCode::accessDenied},
        {"404", 404, std::nullopt, std::nullopt},
        {"402", 402, std::nullopt, std::nullopt},
        {"500", 500, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(SubscriptionAccessPolicy::failure(row.status, row.header), row.expected);
    }
}

} // namespace
} // namespace quenvar
