// Arbitrary bytes as the support endpoint's reply: the reader never crashes, fails only with the report's own
// failure, and every receipt it hands out has the receipt form.
#include "QuenvarCore/diagnostics/SupportReceiptReader.h"
#include "QuenvarCore/diagnostics/SupportReport.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using quenvar::SupportReceiptReader;
using quenvar::SupportReport;

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Outcome {
    std::optional<std::string> receipt;
    std::optional<SupportReport::FailureCase> failure;
};

Outcome read(std::string_view received, bool endOfStream) {
    Outcome outcome;
    try {
        outcome.receipt = SupportReceiptReader::read(received, endOfStream);
    } catch (const SupportReport::Failure& failure) {
        require(failure.failureCase() == SupportReport::FailureCase::unavailable ||
                failure.failureCase() == SupportReport::FailureCase::rateLimited);
        outcome.failure = failure.failureCase();
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto fromBody = SupportReceiptReader::receiptFromBody(bytes);
    require(!fromBody || SupportReceiptReader::isReceipt(*fromBody));

    Outcome open = read(bytes, false);
    Outcome ended = read(bytes, true);
    require(!open.receipt || SupportReceiptReader::isReceipt(*open.receipt));
    require(!ended.receipt || SupportReceiptReader::isReceipt(*ended.receipt));
    // At the end of the stream the reader always decides.
    require(ended.receipt.has_value() != ended.failure.has_value());
    // A decision taken before the end of the stream stays the same at its end.
    if (open.receipt) {
        require(ended.receipt == open.receipt);
    }
    if (open.failure) {
        require(ended.failure == open.failure);
    }
    return 0;
}
