// Arbitrary bytes through the Unicode functions: none may crash, and the results keep their promises.
#include "QuenvarCore/base/Unicode.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace quenvar::unicode;

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string repaired = repairedUtf8(text);
    require(isValidUtf8(repaired));
    // Repair must leave valid text alone and must change invalid text, so an unchanged result is
    // itself the validity test.
    require(isValidUtf8(text) == (repaired == text));
    // Malformed bytes must decode to as many scalars as the repair writes in their place.
    require(scalars(text).size() == scalars(repaired).size());

    // The limit counts scalars, not bytes: four two-byte letters are 8 bytes and give a limit of
    // 4, which covers them all.
    std::string_view cut = prefixScalars(text, size / 2);
    require(text.substr(0, cut.size()) == cut);

    std::string joined;
    for (std::string_view cluster : graphemeClusters(text)) {
        require(!cluster.empty());
        joined += cluster;
    }
    // Clusters must cover the input without gap or overlap, malformed bytes included, since the
    // comparison is with the unrepaired text.
    require(joined == text);

    std::string composed = nfc(text);
    require(isValidUtf8(composed));
    require(isCanonicallyEquivalent(composed, repaired));
    require(isValidUtf8(lowercased(text)));

    std::string_view inner = trimmed(text);
    require(inner.empty() || text.find(inner) != std::string_view::npos);

    bool control = false;
    for (char32_t scalar : scalars(text)) {
        control = control || isControlCharacter(scalar);
    }
    require(isPlainText(text) == (isValidUtf8(text) && !control));

    (void)containsEmojiPresentation(text);
    (void)containsNonRegionalIndicator(text);
    // A recognised flag must be the whole input, as the code alone has to rebuild it.
    if (auto code = countryCodeFromFlag(text)) {
        require(flagFromCountryCode(*code) == std::string(text));
    }
    return 0;
}
