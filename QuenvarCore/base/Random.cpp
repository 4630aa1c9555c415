#include "QuenvarCore/base/Random.h"

#include "QuenvarCore/base/Error.h"

#include <climits>

#include <openssl/rand.h>

namespace quenvar {
namespace {

class OpenSSLRandomSource final : public RandomSource {
public:
    void fill(unsigned char* bytes, std::size_t count) override {
        if (count > static_cast<std::size_t>(INT_MAX) || RAND_bytes(bytes, static_cast<int>(count)) != 1) {
            throw Error("The system random generator failed.");
        }
    }
};

} // namespace

std::unique_ptr<RandomSource> makeSystemRandomSource() {
    return std::make_unique<OpenSSLRandomSource>();
}

RandomSource& systemRandomSource() {
    // Never destroyed: a thread still running at exit may draw from it.
    static OpenSSLRandomSource* const source = new OpenSSLRandomSource;
    return *source;
}

} // namespace quenvar
