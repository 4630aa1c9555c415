// Reads the input as the answer to the probe's query, whose id is the input's first two bytes, and skips a name
// from every offset of it.
//
// A proven answer must carry the query's id and echo its question; a skipped name must end after its start and
// within the answer, with no pointer followed.

#include "QuenvarCore/runtime/NativeDNSProof.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using quenvar::NativeDNSProof;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const auto id = static_cast<std::uint16_t>(size >= 2 ? data[0] << 8 | data[1] : 1);
    const std::optional<std::string> query = NativeDNSProof::query("dns.google", id);
    if (!query) {
        fail("the probe's host gives no query");
    }
    if (NativeDNSProof::checkAnswer(answer, *query) &&
        (size > 4096 || answer.substr(0, 2) != query->substr(0, 2) ||
         answer.substr(12, query->size() - 12) != std::string_view(*query).substr(12))) {
        fail("an answer to another query was proof");
    }
    for (std::size_t start = 0; start <= size && start < 600; ++start) {
        const std::optional<std::size_t> end = NativeDNSProof::skipName(answer, start);
        if (end && (*end <= start || *end > size)) {
            fail("a name ended outside the answer");
        }
    }
    return 0;
}
