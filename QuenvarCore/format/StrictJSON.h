#pragma once

#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/format/StrictValue.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quenvar {

// What one document may hold. A document at a limit is read; one past it is refused.
struct StrictJSONLimits {
    std::size_t maxBytes = 10'000'000;
    // Nested containers; a top-level scalar has depth 0, "[]" depth 1.
    std::size_t maxDepth = 32;
    // Elements of one array or members of one object.
    std::size_t maxContainerEntries = 100'000;
    // Every value of the document, containers included.
    std::size_t maxTotalValues = 1'000'000;
    // Decoded UTF-8 bytes of one string or member name.
    std::size_t maxStringBytes = 1'000'000;
};

// When two member names of one object count as the same key: they are compared by their comparison forms.
class StrictKeyEquality {
public:
    using Form = std::function<std::string(std::string_view)>;

    // Byte for byte after unescaping.
    static StrictKeyEquality exact();
    // Under foldJSONKey (ASCII case, the Kelvin sign as "k", the long s as "s").
    static StrictKeyEquality folded();
    // As Unicode texts: canonically equivalent names are the same key. `normalizeNFC` maps a name to its NFC form;
    // its exceptions pass through the reader unchanged.
    static StrictKeyEquality canonical(Form normalizeNFC);

    std::string comparisonForm(std::string_view key) const;

private:
    explicit StrictKeyEquality(Form form)
        : form_(std::move(form)) {}

    Form form_;
};

struct StrictJSONOptions {
    StrictJSONLimits limits;
    StrictKeyEquality keys = StrictKeyEquality::exact();
};

// Reads exactly one JSON value (RFC 8259, surrounding white space allowed; no byte-order mark, no NUL byte).
// Throws StrictJSONError: size over maxBytes (checked first); otherwise the first problem met reading left to
// right: depth, tooManyEntries, stringTooLong, duplicateKey, or format for anything that is not well-formed,
// including numbers that overflow a double.
StrictValue readStrictJSON(std::string_view bytes, const StrictJSONOptions& options = {});

} // namespace quenvar
