#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quenvar {

// Where a session's secrets come from; tests inject a fixed sequence.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills the buffer or throws Error.
    virtual void fill(unsigned char* bytes, std::size_t count) = 0;
};

// OpenSSL's RAND_bytes.
std::unique_ptr<RandomSource> makeSystemRandomSource();

// A version-4 UUID in its text form: 8-4-4-4-12 upper-case hexadecimal digits.
std::string randomUUIDText(RandomSource& random);

// The per-session password: the texts of two new UUIDs joined (72 characters of A-F, 0-9 and "-").
std::string makeSessionPassword(RandomSource& random);

} // namespace quenvar
