/*
 * Joins two UUID texts, both drawn from the caller's random source, into one password.
 */
#include "helper/SessionSecret.h"

#include "QuenvarCore/base/UUID.h"

namespace quenvar {

std::string makeSessionPassword(RandomSource& random) {
    std::string password = randomUUIDText(random);
    password += randomUUIDText(random);
    return password;
}

} // namespace quenvar
