#include "QuenvarCore/subscription/LocationCatalog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Any input either reads as a catalog or fails with LocationCatalogError; anything else is a fault. A catalog
// that was read must also answer lookups of its own names without failing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        quenvar::LocationCatalog catalog = quenvar::LocationCatalog::parse(bytes);
        for (const quenvar::LocationCatalog::Entry& entry : catalog.entries()) {
            auto found = quenvar::LocationCatalog::entry(entry.countryCode, entry.city, catalog);
            if (found && found->countryCode != entry.countryCode) {
                std::abort();
            }
            (void)quenvar::LocationCatalog::localizedLabel(entry.city + " · " + entry.englishCity, "en", catalog);
        }
        for (const quenvar::LocationCatalog::Country& country : catalog.countries()) {
            if (quenvar::LocationCatalog::countryName(country.code, country.russianName, "en", catalog) !=
                country.englishName) {
                std::abort();
            }
        }
    } catch (const quenvar::LocationCatalogError&) {
    }
    (void)quenvar::LocationCatalog::stripFlag(bytes);
    return 0;
}
