#pragma once

#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/KeyValueStore.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The interface language of `localized`: "en" when appLanguage is exactly "en", otherwise (absent, "ru", "EN",
// anything else) "ru". Read at every call, so a change shows in every text built after it.
std::string interfaceLanguage(const KeyValueStore& userDefaults);

// The language tables of the bundle, resources/languages/ru.json and en.json, read once. Each is one JSON object
// from key to text: interface keys ("ui.support") in both, and in the English table also the Russian sentences the
// code passes to `localized`, which the Russian table needs not list (a missing key comes back unchanged).
class LanguageTables {
public:
    using Table = std::map<std::string, std::string, std::less<>>;

    LanguageTables() = default;
    LanguageTables(Table russian, Table english)
        : russian_(std::move(russian))
        , english_(std::move(english)) {}

    // A table that is missing or does not read (readTable) is empty: every key then shows itself.
    static LanguageTables load(const BundleInfo& bundle);

    // Strict: one object of string values, no key twice, at most 1 MiB; none otherwise.
    static std::optional<Table> readTable(std::string_view bytes);

    const Table& russian() const noexcept { return russian_; }
    const Table& english() const noexcept { return english_; }

    // The key's text in the language ("en" or anything else for Russian); the key itself when the table lacks it.
    std::string lookup(std::string_view key, std::string_view language) const;

private:
    Table russian_;
    Table english_;
};

// Installs the tables as the process-wide `localized` (setLocalizedLookup), the language read from the user
// defaults at each call. Both stay alive as long as the lookup.
void installLanguageTables(std::shared_ptr<const LanguageTables> tables,
                           std::shared_ptr<const KeyValueStore> userDefaults);

} // namespace quenvar
