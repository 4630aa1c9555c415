/*
 * Pins down how a site routing rule behaves as a value: its id, equality, labels, JSON form and
 * decoding errors. A kind and a value make up the id, and the kind's raw text appears both there
 * and in the JSON. Decoding goes the other way, and each malformed shape tried here must surface
 * as one SiteRoutingError code. The last test ties the error codes to the exact Russian texts that
 * what() returns.
 */
#include "QuenvarCore/config/SiteRoutingRule.h"

#include "QuenvarCore/config/SiteRoutingError.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Kind = SiteRoutingRule::Kind;

// The enabled flag has no part in the id, so rules differing only in that flag share one. An IPv6
// value brings its own colons, so only the first colon separates kind from value.
TEST(SiteRoutingRule, IdentityIsKindAndValue) {
    // The outer parentheses stop the preprocessor from splitting the braced initialiser at its
    // commas into extra macro arguments.
    EXPECT_EQ((SiteRoutingRule{Kind::domain, "example.com", true}).id(), "domain:example.com");
    EXPECT_EQ((SiteRoutingRule{Kind::host, "example.com", false}).id(), "host:example.com");
    EXPECT_EQ((SiteRoutingRule{Kind::wildcard, "*.example.com", true}).id(), "wildcard:*.example.com");
    EXPECT_EQ((SiteRoutingRule{Kind::ip, "2001:db8::/32", true}).id(), "ip:2001:db8::/32");
}

// Each unequal case changes a single field of the reference rule, so a field dropped from the
// comparison fails its own line.
TEST(SiteRoutingRule, EqualityComparesEveryField) {
    const SiteRoutingRule rule{Kind::domain, "example.com", true};
    EXPECT_EQ(rule, (SiteRoutingRule{Kind::domain, "example.com", true}));
    EXPECT_NE(rule, (SiteRoutingRule{Kind::domain, "example.com", false}));
    EXPECT_NE(rule, (SiteRoutingRule{Kind::host, "example.com", true}));
    EXPECT_NE(rule, (SiteRoutingRule{Kind::domain, "example.org", true}));
}

TEST(SiteRoutingRule, KindLabels) {
    EXPECT_EQ(SiteRoutingRule::kindLabel(Kind::domain, "example.com"), "Домен и поддомены");
    EXPECT_EQ(SiteRoutingRule::kindLabel(Kind::host, "example.com"), "Только этот адрес");
    EXPECT_EQ(SiteRoutingRule::kindLabel(Kind::wildcard, "*.example.com"), "Маска домена");
    EXPECT_EQ(SiteRoutingRule::kindLabel(Kind::ip, "10.20.0.0/16"), "Подсеть");
    EXPECT_EQ(SiteRoutingRule::kindLabel(Kind::ip, "10.20.0.1"), "IP-адрес");
}

TEST(SiteRoutingRule, KindRawValuesRoundTrip) {
    // A new kind has to be added to this list by hand to be covered.
    for (auto kind : {Kind::domain, Kind::host, Kind::wildcard, Kind::ip}) {
        EXPECT_EQ(siteRoutingRuleKind(rawValue(kind)), kind);
    }
    EXPECT_EQ(rawValue(Kind::wildcard), "wildcard");
    // Matching is case-sensitive, and an unknown name gives nullopt instead of throwing.
    EXPECT_EQ(siteRoutingRuleKind("Domain"), std::nullopt);
    EXPECT_EQ(siteRoutingRuleKind(""), std::nullopt);
}

TEST(SiteRoutingRule, EncodesTheThreeKeys) {
    const nlohmann::json json = SiteRoutingRule{Kind::host, "git.example.com", false};
    // nlohmann::json keeps object keys sorted, hence enabled, kind, value whatever order the
    // encoder uses.
    EXPECT_EQ(json.dump(), R"({"enabled":false,"kind":"host","value":"git.example.com"})");
    EXPECT_EQ(json.get<SiteRoutingRule>(), (SiteRoutingRule{Kind::host, "git.example.com", false}));
}

TEST(SiteRoutingRule, DecodingIsStrict) {
    const char* const rows[] = {
        R"([])",
        R"("domain:example.com")",
        R"({"kind":"domain","value":"example.com"})",
        R"({"kind":"domain","value":"example.com","enabled":true,"note":""})",
        R"({"kind":"domain","value":"example.com","enabled":"true"})",
        R"({"kind":"domain","value":"example.com","enabled":1})",
        R"({"kind":"Domain","value":"example.com","enabled":true})",
        R"({"kind":0,"value":"example.com","enabled":true})",
        R"({"kind":"domain","value":["example.com"],"enabled":true})",
        R"({"kind":"domain","value":null,"enabled":true})",
        R"({"kind":"domain","name":"example.com","enabled":true})",
    };
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        try {
            // Every row is well-formed JSON, so the expected error has to come from get, not from
            // parse, whose own exception type would escape the catch below.
            nlohmann::json::parse(row).get<SiteRoutingRule>();
            ADD_FAILURE() << "decoded";
        } catch (const SiteRoutingError& error) {
            EXPECT_EQ(error.code(), SiteRoutingError::Code::saved);
        }
    }
}

TEST(SiteRoutingError, DescriptionsAreTheSettingsTexts) {
    using Code = SiteRoutingError::Code;
    const std::pair<Code, const char*> rows[] = {
        {Code::address, "Введите домен, ссылку http/https или IP-адрес. Адреса с паролем не поддерживаются."},
        {Code::network,
         "Введите адрес подсети, например 10.20.0.0/16. Нулевой префикс и ненулевые биты узла не допускаются."},
        {Code::mask,
         "Введите маску вида *.corp.example или git-*.corp.example. Две последние части домена должны быть без масок."},
        {Code::limit, "Можно добавить не более 128 правил."},
        {Code::duplicate, "Такое правило уже добавлено."},
        {Code::saved,
         "Сохранённые правила сайтов повреждены. Проверьте список и сохраните его заново; VPN не запущен."},
        {Code::config, "Не удалось применить правила сайтов к конфигурации. Действующие настройки не изменены."},
        {Code::sniffing, "Подписка ограничивает распознавание доменов. Используйте IP/подсеть или обратитесь в "
                         "поддержку; настройки подписки не изменены."},
    };
    for (const auto& [code, text] : rows) {
        SCOPED_TRACE(text);
        const SiteRoutingError error(code);
        EXPECT_EQ(error.code(), code);
        // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare pointers.
        EXPECT_STREQ(error.what(), text);
    }
}

} // namespace
} // namespace quenvar
