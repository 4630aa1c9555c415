// Opens the input as a bootstrap envelope, and seals a grant made from it and opens that again.
//
// An envelope the fuzzer wrote can only be refused, with format. A grant made of the input's first line (the grant)
// and the rest (the outbound, as JSON) is either refused by the sealer with format or sealed into at most 4,000 bytes
// that open to the very same grant with its key and at its time only: a changed byte, another key or the grant's end
// makes the opener refuse with format.

#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "runtime/RuntimeEnvelope.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using quenvar::BootstrapGrant;
using quenvar::RuntimeEnvelope;

constexpr std::uint64_t now = 1'800'000'000;
const std::string key(RuntimeEnvelope::keyBytes, '\x5a');
const std::string otherKey(RuntimeEnvelope::keyBytes, '\x5b');

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Nonces from a counter: the fuzzer's runs stay reproducible.
class CountingRandom final : public quenvar::RandomSource {
public:
    void fill(unsigned char* bytes, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = static_cast<unsigned char>(next_++);
        }
    }

private:
    unsigned next_ = 0;
};

// True when it passed; false when refused with format; anything else aborts.
bool passes(const std::function<void()>& call) {
    try {
        call();
        return true;
    } catch (const quenvar::NativeDesktopRuntimeFailure& failure) {
        if (failure.code() != quenvar::NativeDesktopRuntimeFailureCode::format) {
            fail("refused with another case than format");
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (passes([&] { RuntimeEnvelope::open(input, key, now); })) {
        fail("an envelope the key never sealed was opened");
    }

    const std::size_t lineEnd = input.find('\n');
    if (lineEnd == std::string_view::npos) {
        return 0;
    }
    BootstrapGrant grant;
    grant.grant = std::string(input.substr(0, lineEnd));
    grant.expiresAt = now + 1 + size;
    grant.outbound = nlohmann::json::parse(input.substr(lineEnd + 1), nullptr, false);
    if (grant.outbound.is_discarded()) {
        return 0;
    }
    CountingRandom random;
    std::string envelope;
    if (!passes([&] { envelope = RuntimeEnvelope::seal(grant, key, now, random); })) {
        return 0;
    }
    if (envelope.size() > RuntimeEnvelope::largestEnvelope) {
        fail("an envelope longer than 4,000 bytes was sealed");
    }
    BootstrapGrant opened;
    if (!passes([&] { opened = RuntimeEnvelope::open(envelope, key, now); }) || opened != grant) {
        fail("a sealed grant did not open to itself");
    }
    if (passes([&] { RuntimeEnvelope::open(envelope, otherKey, now); })) {
        fail("an envelope opened with another key");
    }
    if (passes([&] { RuntimeEnvelope::open(envelope, key, grant.expiresAt); })) {
        fail("an envelope opened at its grant's end");
    }
    std::string changed = envelope;
    const std::size_t at = size % changed.size();
    changed[at] = static_cast<char>(changed[at] ^ (1 + data[0] % 255));
    if (passes([&] { RuntimeEnvelope::open(changed, key, now); })) {
        fail("a changed envelope was opened");
    }
    return 0;
}
