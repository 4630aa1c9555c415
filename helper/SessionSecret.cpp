#include "helper/SessionSecret.h"

#include "QuenvarCore/base/Error.h"

#include <array>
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

std::string randomUUIDText(RandomSource& random) {
    std::array<unsigned char, 16> uuid{};
    random.fill(uuid.data(), uuid.size());
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40); // version 4
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t index = 0; index < uuid.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text += '-';
        }
        text += digits[uuid[index] >> 4];
        text += digits[uuid[index] & 0x0F];
    }
    return text;
}

std::string makeSessionPassword(RandomSource& random) {
    std::string password = randomUUIDText(random);
    password += randomUUIDText(random);
    return password;
}

} // namespace quenvar
