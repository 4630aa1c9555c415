#include "QuenvarVPN/subscription/SubscriptionLink.h"

#include "QuenvarCore/base/ClientError.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(SubscriptionLink, NormalizeUnwrapsOnlyAWellFormedImportLink) {
    const std::string bad = "Некорректная ссылка подписки.";
    const std::string importOnly = "Поддерживается только ссылка quenvar://import?url=…";
    const std::string domain = "Нужна HTTPS-ссылка подписки на домене quenvar.net.";
    const std::string plain = "https://sub.quenvar.net/s/abc";
    // 8192 bytes after trimming pass; Cyrillic letters count two bytes each.
    const std::string atLimit = plain + "/" + std::string(8192 - plain.size() - 1, 'a');
    // Starting from 30 bytes, 4081 two-byte letters reach 8192. The row adds two more letters,
    // giving 8196 bytes but only 4113 characters, so a limit that counted characters would let it
    // through.
    std::string cyrillic = plain + "/";
    while (cyrillic.size() + 2 <= 8192) {
        cyrillic += "ж";
    }
    // Which message appears depends on how far a link gets. An import link with the wrong form
    // gets importOnly, a well-formed one whose target is HTTP or off the domain gets domain, and
    // text without a scheme gets bad. Capitals are accepted in the scheme but not in the host
    // "import" or the item name "url". An unencoded & ends the value, so b=2 counts as a second
    // item.
    const struct {
        const char* name;
        std::string link;
        std::string result;
    } rows[] = {
        {"a plain link with blanks around it", " \n" + plain + "\t\n", plain},
        {"an import link", "quenvar://import?url=https%3A%2F%2Fsub.quenvar.net%2Fs%2Fabc", plain},
        {"an import link in capitals with the path /", "QUENVAR://import/?url=https://sub.quenvar.net/s/abc", plain},
        {"the host in capitals", "quenvar://IMPORT?url=https://sub.quenvar.net/s/abc", importOnly},
        {"another path", "quenvar://import/x?url=https://sub.quenvar.net/s/abc", importOnly},
        {"a port, even 443", "quenvar://import:443?url=https://sub.quenvar.net/s/abc", importOnly},
        {"a user", "quenvar://me@import?url=https://sub.quenvar.net/s/abc", importOnly},
        {"a fragment", "quenvar://import?url=https://sub.quenvar.net/s/abc#x", importOnly},
        {"an unencoded second query item", "quenvar://import?url=https://sub.quenvar.net/s/abc?a=1&b=2", importOnly},
        {"another item name", "quenvar://import?URL=https://sub.quenvar.net/s/abc", importOnly},
        {"no value", "quenvar://import?url", importOnly},
        {"no query", "quenvar://import", importOnly},
        {"no host", "quenvar:import?url=https://sub.quenvar.net/s/abc", importOnly},
        {"a broken escape", "quenvar://import?url=https%3", importOnly},
        {"a value that is no URL", "quenvar://import?url=nothing", importOnly},
        {"an HTTP target", "quenvar://import?url=http://sub.quenvar.net/s/abc", domain},
        {"a target outside the domain", "quenvar://import?url=https://quenvar.net.evil.example/s", domain},
        {"a lookalike domain", "https://evilquenvar.net/s/abc", domain},
        {"not a URL", "sub.quenvar.net/s/abc", bad},
        {"8192 bytes", " " + atLimit + " ", atLimit},
        {"8193 bytes", atLimit + "a", bad},
        {"8193 bytes of Cyrillic", cyrillic + "жж", bad},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string result;
        // Only ClientError is turned into text; another exception type would escape and fail the
        // test.
        try {
            result = normalizeSubscriptionLink(row.link);
        } catch (const ClientError& error) {
            result = error.what();
        }
        EXPECT_EQ(result, row.result);
    }
}

} // namespace
} // namespace quenvar
