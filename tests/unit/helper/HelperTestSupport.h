#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "helper/SessionSecret.h"
#include "tests/unit/config/LocationFixtures.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {

// A received document: a location as the application's builder turns it into a start configuration.
inline nlohmann::json receivedDocument(const nlohmann::json& location = fixtures::routeConfiguration(),
                                       const HelperBackendSettings& backend = {}) {
    return nlohmann::json::parse(makeRuntimeConfiguration(location.dump(), backend, {}));
}

inline void expectSystemError(const std::function<void()>& call, std::string_view domain, int code,
                              std::string_view description) {
    try {
        call();
        ADD_FAILURE() << "accepted; expected " << domain << " " << code;
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), domain);
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.what(), description);
    }
}

// Bytes 0, 1, 2, ... in order, so that every generated secret is known in advance.
class CountingRandomSource final : public RandomSource {
public:
    void fill(unsigned char* bytes, std::size_t count) override {
        for (std::size_t index = 0; index < count; ++index) {
            bytes[index] = next_++;
        }
    }

private:
    unsigned char next_ = 0;
};

} // namespace quenvar::test
