#pragma once

#include <cstddef>
#include <memory>

namespace quenvar {

// Where random bytes come from: session secrets, identifiers and temporary names. Tests inject a fixed sequence.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills the buffer or throws Error.
    virtual void fill(unsigned char* bytes, std::size_t count) = 0;
};

// OpenSSL's RAND_bytes.
std::unique_ptr<RandomSource> makeSystemRandomSource();

// One shared system source for code that is not handed one; it keeps no state of its own, so threads may share it.
RandomSource& systemRandomSource();

} // namespace quenvar
