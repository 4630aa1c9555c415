/*
 * Checks the texts of ClientError, both the fixed ones and the one found through a replaceable
 * lookup. That lookup is shared by the whole process, so a test that installs one has to take it
 * away again.
 */
#include "QuenvarCore/base/ClientError.h"

#include "QuenvarCore/base/Localized.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Clears the lookup when the scope ends, even if an ASSERT leaves the test early. It does not
// bring back an earlier lookup, so scopes must not be nested.
class LocalizedLookupScope {
public:
    explicit LocalizedLookupScope(LocalizedLookup lookup) { setLocalizedLookup(std::move(lookup)); }
    ~LocalizedLookupScope() { setLocalizedLookup(nullptr); }
};

TEST(ClientError, DeviceLimitShowsTheKeyWithoutATableEntry) {
    EXPECT_STREQ(ClientError::deviceLimit().what(), "ui.deviceLimitReachedEachClientCountsAsASeparate");
}

TEST(ClientError, DeviceLimitUsesTheInstalledLookup) {
    // Answers one key and hands back any other unchanged, so "limit" proves that exactly this key
    // was asked for.
    LocalizedLookupScope scope([](std::string_view key) {
        return key == "ui.deviceLimitReachedEachClientCountsAsASeparate" ? std::string("limit") : std::string(key);
    });
    EXPECT_EQ(ClientError::deviceLimit().kind(), ClientError::Kind::deviceLimit);
    EXPECT_STREQ(ClientError::deviceLimit().what(), "limit");
}

TEST(ClientError, MessageAndAccessDeniedTexts) {
    EXPECT_STREQ(ClientError::message("Сначала обновите подписку.").what(), "Сначала обновите подписку.");
    EXPECT_STREQ(ClientError::accessDenied().what(),
                 "Доступ к подписке или этому устройству отозван. Проверьте подписку и устройства в боте, затем "
                 "добавьте действующую ссылку.");
}

} // namespace
} // namespace quenvar
