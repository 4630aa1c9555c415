/*
 * Feeds a table of documents to parseScannedJSON and checks either the value it returns or the
 * code of the ClientFailure it throws. A row without a failure code must be read and match its
 * value; a row with one must be refused with that code.
 */
#include "QuenvarCore/format/ScannedJSON.h"

#include "QuenvarCore/base/ClientFailure.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Each refused row is a document nlohmann alone reads without complaint (or with a different complaint): the scan
// must run first.
TEST(ParseScannedJSON, GivesTheValueOnlyOfADocumentThatPassesTheScan) {
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<ClientFailureCode> failure; // none: read
        // Stays null in the refused rows, where no value is expected.
        nlohmann::json value = nullptr;
    };
    // The string of 10,000,000 letters is 10,000,002 bytes long with its quotes, just past the
    // limit.
    const std::vector<Row> rows = {
        {"object", R"( {"b":[1,2.5,"x"],"a":{"c":null}} )", std::nullopt,
         nlohmann::json{{"a", {{"c", nullptr}}}, {"b", {1, 2.5, "x"}}}},
        {"array of 32 levels", std::string(32, '[') + std::string(32, ']'), std::nullopt,
         nlohmann::json::parse(std::string(32, '[') + std::string(32, ']'))},
        {"scalar", "true", std::nullopt, true},
        {"a key twice", R"({"a":1,"a":2})", ClientFailureCode::format},
        {"keys equal under the fold", R"({"Mark":1,"mark":2})", ClientFailureCode::format},
        {"33 levels", std::string(33, '[') + std::string(33, ']'), ClientFailureCode::depth},
        {"over 10,000,000 bytes", "\"" + std::string(10'000'000, 'a') + "\"", ClientFailureCode::size},
        {"two values", "{} {}", ClientFailureCode::format},
        {"byte-order mark", "\xEF\xBB\xBF{}", ClientFailureCode::format},
        {"empty", "", ClientFailureCode::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            const nlohmann::json value = parseScannedJSON(row.bytes);
            EXPECT_FALSE(row.failure) << "read";
            EXPECT_EQ(value, row.value);
        } catch (const ClientFailure& failure) {
            // The assertion ends the test on an unexpected refusal, because the next line
            // dereferences the optional code.
            ASSERT_TRUE(row.failure) << "refused: " << rawValue(failure.code());
            EXPECT_EQ(failure.code(), *row.failure);
        }
    }
}

} // namespace
} // namespace quenvar
