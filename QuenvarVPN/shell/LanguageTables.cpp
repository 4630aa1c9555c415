/*
 * Loads the Russian and English text tables from the bundle and connects them to the process-wide
 * text lookup. Each resource is read under a size cap and parsed strictly, and a failure at either
 * step gives an empty table. A lookup picks its table by language and returns the key itself when
 * the text is missing. Installation joins the tables to the user defaults, which are asked for the
 * language again at each lookup.
 */
#include "QuenvarVPN/shell/LanguageTables.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/format/StrictJSON.h"

namespace quenvar {
namespace {

constexpr std::size_t maxTableBytes = 1024 * 1024;

LanguageTables::Table tableOrEmpty(const BundleInfo& bundle, std::string_view language) {
    const auto bytes =
        bundle.readResource(std::filesystem::path("languages") / (std::string(language) + ".json"), maxTableBytes);
    if (!bytes) {
        return {};
    }
    return LanguageTables::readTable(*bytes).value_or(LanguageTables::Table{});
}

} // namespace

std::string interfaceLanguage(const KeyValueStore& userDefaults) {
    // An absent setting is an empty optional, which never equals "en", so it gives Russian.
    return userDefaults.get<std::string>("appLanguage") == "en" ? "en" : "ru";
}

std::optional<LanguageTables::Table> LanguageTables::readTable(std::string_view bytes) {
    StrictJSONOptions options;
    options.limits.maxBytes = maxTableBytes;
    options.limits.maxDepth = 1;
    try {
        const StrictValue document = readStrictJSON(bytes, options);
        if (document.kind() != StrictValueKind::object) {
            return std::nullopt;
        }
        Table table;
        for (const StrictMember& member : document.asObject().members()) {
            // One value that is not text rejects the whole table, so a partly filled one is never
            // returned.
            if (member.value.kind() != StrictValueKind::string) {
                return std::nullopt;
            }
            table.emplace(member.key, member.value.asString());
        }
        return table;
    } catch (const StrictJSONError&) {
        return std::nullopt;
    }
}

LanguageTables LanguageTables::load(const BundleInfo& bundle) {
    return LanguageTables(tableOrEmpty(bundle, "ru"), tableOrEmpty(bundle, "en"));
}

std::string LanguageTables::lookup(std::string_view key, std::string_view language) const {
    const Table& table = language == "en" ? english_ : russian_;
    const auto found = table.find(key);
    return found == table.end() ? std::string(key) : found->second;
}

void installLanguageTables(std::shared_ptr<const LanguageTables> tables,
                           std::shared_ptr<const KeyValueStore> userDefaults) {
    setLocalizedLookup([tables = std::move(tables), userDefaults = std::move(userDefaults)](std::string_view key) {
        return tables->lookup(key, interfaceLanguage(*userDefaults));
    });
}

} // namespace quenvar
