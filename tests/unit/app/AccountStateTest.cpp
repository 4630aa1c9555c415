/*
 * Checks how an account state document is parsed and how AccountEntitlementGate decides from such
 * states that an account is blocked. The parser tests start from one valid document, change a
 * single member and compare the error code, so a failure points to one rule. The gate tests feed
 * observations in order to one gate, which remembers the last accepted state and confirms a block
 * when a second one agrees with it. Both sides judge a state by the time passed in and share the
 * window from observedAt up to, but not including, validUntil.
 */
#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/subscription/AccountEntitlementGate.h"
#include "QuenvarVPN/subscription/NativeAccountState.h"

#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

// A revision must be exactly 64 lowercase hex digits, so this is one of the simplest valid values.
const std::string revision(64, 'a');

// The members of a valid document, each as its raw JSON text; rows change, drop or add members.
std::map<std::string, std::string> validMembers() {
    // Byte counts are JSON strings while times are plain numbers, and swapping the two is a format
    // error. The window from 1000 to 1060 has the greatest length allowed, so moving validUntil by
    // one second already breaks it.
    return {
        {"format", R"("quenvar-account-state")"},
        {"schemaVersion", "1"},
        {"observedAt", "1000"},
        {"validUntil", "1060"},
        {"refreshAfterSeconds", "30"},
        {"status", R"("active")"},
        {"usedBytes", R"("100")"},
        {"totalBytes", R"("200")"},
        {"expiresAt", "5000"},
        {"lastResetAt", "900"},
        {"configurationRevision", "\"" + revision + "\""},
    };
}

// Values go in as raw text, which lets a row insert a wrong type or broken content. The map holds
// each key once and sorts them, so a duplicate key has to be spliced in by hand, as the shape test
// does.
std::string documentOf(const std::map<std::string, std::string>& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // The text holds just the opening brace before the first member, so a size above 1 means
        // that a comma is due.
        text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
    }
    return text + "}";
}

// The case a parse throws, or none when it reads.
std::optional<Code> parseErrorOf(const std::string& document, double now) {
    // Only the routing error becomes a result. Another exception type leaves this function and
    // fails the test instead of passing for a missing error.
    try {
        (void)NativeAccountState::parse(document, now);
    } catch (const NativeRoutingError& error) {
        return error.code();
    }
    return std::nullopt;
}

TEST(NativeAccountStateTest, ReadsTheDocumentIntoItsFields) {
    const NativeAccountState state = NativeAccountState::parse(documentOf(validMembers()), 1010);
    EXPECT_EQ(state.observedAt, 1000);
    EXPECT_EQ(state.validUntil, 1060);
    EXPECT_EQ(state.status, "active");
    EXPECT_EQ(state.usedBytes, 100);
    EXPECT_EQ(state.totalBytes, 200);
    EXPECT_EQ(state.expiresAt, 5000);
    EXPECT_EQ(state.lastResetAt, 900);
    EXPECT_EQ(state.configurationRevision, revision);

    auto members = validMembers();
    // A null says that there was no reset and is accepted; leaving the member out is a format
    // error, as the table below shows.
    members["lastResetAt"] = "null";
    EXPECT_EQ(NativeAccountState::parse(documentOf(members), 1010).lastResetAt, std::nullopt);
}

TEST(NativeAccountStateTest, EveryRuleAndItsErrorInOrder) {
    // A row touches one member of an otherwise valid document and picks the time of reading, so
    // the expected code belongs to that one change.
    struct Row {
        const char* name;
        std::string key;
        std::optional<std::string> value; // none drops the member
        double now;
        std::optional<Code> expected;
    };
    // Nineteen digits long, the same as the row of nines. A digit count alone therefore cannot
    // tell the two apart, and the parser has to notice the overflow itself.
    const std::string maxInt64 = "9223372036854775807";
    // Broken shapes and values give format; a window or refresh period out of bounds gives
    // expired. With observedAt 1000 and validUntil 1060, a now of 1000 or 1059 reads, while 999
    // and 1060 are expired. A NaN clock must also fail, although comparisons with it are false. A
    // last reset after now is a format error, not an expired one. Twenty digits are refused even
    // when they spell 1, since the length is limited apart from the value.
    const Row rows[] = {
        {"a twelfth key", "extra", "1", 1010, Code::format},
        {"without lastResetAt", "lastResetAt", std::nullopt, 1010, Code::format},
        {"without usedBytes", "usedBytes", std::nullopt, 1010, Code::format},
        {"another format", "format", R"("quenvar-account")", 1010, Code::format},
        {"format not a string", "format", "1", 1010, Code::format},
        {"schema 2", "schemaVersion", "2", 1010, Code::format},
        {"schema as a string", "schemaVersion", R"("1")", 1010, Code::format},
        {"schema as a Boolean", "schemaVersion", "true", 1010, Code::format},
        {"schema 1.0 is 1", "schemaVersion", "1.0", 1010, std::nullopt},
        {"status limited", "status", R"("limited")", 1010, std::nullopt},
        {"status expired", "status", R"("expired")", 1010, std::nullopt},
        {"status disabled", "status", R"("disabled")", 1010, std::nullopt},
        {"status in capitals", "status", R"("Active")", 1010, Code::format},
        {"status unknown", "status", R"("paused")", 1010, Code::format},
        {"revision with an upper-case digit", "configurationRevision", "\"A" + std::string(63, 'a') + "\"", 1010,
         Code::format},
        {"revision of 63 digits", "configurationRevision", "\"" + std::string(63, '0') + "\"", 1010, Code::format},
        {"revision of 65 digits", "configurationRevision", "\"" + std::string(65, '0') + "\"", 1010, Code::format},
        {"revision of every hex digit", "configurationRevision",
         "\"" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef") + "\"", 1010,
         std::nullopt},
        {"observedAt negative", "observedAt", "-1", 1010, Code::format},
        {"observedAt fractional", "observedAt", "1000.5", 1010, Code::format},
        {"observedAt past 9999", "observedAt", "253402300800", 1010, Code::format},
        {"expiresAt 0 is none", "expiresAt", "0", 1010, std::nullopt},
        {"expiresAt as a string", "expiresAt", R"("5000")", 1010, Code::format},
        {"validUntil observedAt + 61", "validUntil", "1061", 1010, Code::expired},
        {"validUntil observedAt + 60, now between", "validUntil", "1060", 1059, std::nullopt},
        {"now at validUntil", "validUntil", "1060", 1060, Code::expired},
        {"now before observedAt", "observedAt", "1000", 999, Code::expired},
        {"now at observedAt", "observedAt", "1000", 1000, std::nullopt},
        {"now not a number", "observedAt", "1000", std::numeric_limits<double>::quiet_NaN(), Code::expired},
        {"validUntil before observedAt", "validUntil", "999", 1000, Code::expired},
        {"refreshAfterSeconds 31 is expired", "refreshAfterSeconds", "31", 1010, Code::expired},
        {"refreshAfterSeconds as a string", "refreshAfterSeconds", R"("30")", 1010, Code::format},
        {"a window failure before the refresh period", "validUntil", "1061", 1010, Code::expired},
        {"lastResetAt later than now", "lastResetAt", "1011", 1010, Code::format},
        {"lastResetAt at now", "lastResetAt", "1010", 1010, std::nullopt},
        {"lastResetAt as a string", "lastResetAt", R"("900")", 1010, Code::format},
        {"usedBytes as a number", "usedBytes", "100", 1010, Code::format},
        {"usedBytes empty", "usedBytes", R"("")", 1010, Code::format},
        {"usedBytes with a plus sign", "usedBytes", R"("+100")", 1010, Code::format},
        {"usedBytes negative", "usedBytes", R"("-1")", 1010, Code::format},
        {"usedBytes with a space", "usedBytes", R"(" 100")", 1010, Code::format},
        {"usedBytes of 20 digits", "usedBytes", R"("00000000000000000001")", 1010, Code::format},
        {"usedBytes the largest int64", "usedBytes", "\"" + maxInt64 + "\"", 1010, std::nullopt},
        {"totalBytes one past the largest int64", "totalBytes", R"("9223372036854775808")", 1010, Code::format},
        {"totalBytes of 19 nines", "totalBytes", R"("9999999999999999999")", 1010, Code::format},
        {"totalBytes with Arabic-Indic digits", "totalBytes", "\"\xd9\xa1\"", 1010, Code::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto members = validMembers();
        // Assigning through the key replaces a member or adds a new one; "extra" becomes the
        // twelfth next to the eleven valid ones.
        if (row.value) {
            members[row.key] = *row.value;
        } else {
            members.erase(row.key);
        }
        EXPECT_EQ(parseErrorOf(documentOf(members), row.now), row.expected);
    }
}

TEST(NativeAccountStateTest, DocumentShapeAndSize) {
    // A duplicate key, a top level other than an object and a document past 4096 bytes are all broken shapes.
    const std::string valid = documentOf(validMembers());
    // Cutting off the closing brace leaves room for a second status. Its value equals the first,
    // so the repetition itself is what gets refused.
    EXPECT_EQ(parseErrorOf(valid.substr(0, valid.size() - 1) + R"(,"status":"active"})", 1010), Code::format);
    EXPECT_EQ(parseErrorOf("[" + valid + "]", 1010), Code::format);
    // One byte less than the document, then the padding, then the brace add up to 4096: a document
    // of 300 bytes would give 299 + 3796 + 1. The document must not exceed 4096 bytes itself, or
    // the unsigned subtraction would wrap around.
    const std::string padded = valid.substr(0, valid.size() - 1) + std::string(4096 - valid.size(), ' ') + "}";
    ASSERT_EQ(padded.size(), 4096u);
    EXPECT_EQ(parseErrorOf(padded, 1010), std::nullopt);
    // A leading space is valid JSON, so at 4097 bytes the size is the one reason left to refuse
    // the text.
    EXPECT_EQ(parseErrorOf(" " + padded, 1010), Code::format);
}

// Empty text holds no wrong character and gives false twice, so a caller that needs at least one
// digit must test for emptiness itself. Bytes outside ASCII count as wrong in both classes, even
// when they encode a digit of another script.
TEST(NativeAccountStateTest, DigitAndHexClasses) {
    struct Row {
        std::string_view text;
        bool nonDecimal;
        bool nonLowercaseHex;
    };
    const Row rows[] = {
        {"", false, false}, {"0189", false, false}, {"09af", true, false},    {"0A", true, true},
        {"g", true, true},  {"1 ", true, true},     {"\xd9\xa1", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text));
        EXPECT_EQ(containsNonDecimalDigit(row.text), row.nonDecimal);
        EXPECT_EQ(containsNonLowercaseHexDigit(row.text), row.nonLowercaseHex);
    }
}

// Fills in the fields that two observations are compared by, so a test can alter exactly one of
// them and leave the others in agreement.
NativeAccountState stateAt(double observedAt, std::string status) {
    NativeAccountState state;
    state.observedAt = observedAt;
    state.validUntil = observedAt + 60;
    state.status = std::move(status);
    state.usedBytes = 10;
    state.totalBytes = 100;
    state.expiresAt = 9000;
    state.lastResetAt = 500;
    state.configurationRevision = revision;
    return state;
}

TEST(AccountEntitlementGateTest, ConfirmsABlockOnlyByTwoAgreeingObservations) {
    // The flag is the expected return value of observe() for this state at this time.
    struct Observation {
        NativeAccountState state;
        double now;
        bool confirmed;
    };
    struct Row {
        const char* name;
        std::vector<Observation> observations;
    };
    // The altered states are observed at 1090, 90 s after the first, a gap that still confirms
    // when nothing differs. A refusal therefore comes from the changed field and not from the
    // spacing.
    NativeAccountState otherReset = stateAt(1090, "limited");
    otherReset.lastResetAt = 600;
    NativeAccountState noReset = stateAt(1090, "limited");
    noReset.lastResetAt.reset();
    NativeAccountState otherExpiry = stateAt(1090, "limited");
    otherExpiry.expiresAt = 9001;
    NativeAccountState otherTotal = stateAt(1090, "limited");
    otherTotal.totalBytes = 101;
    // Usage keeps moving and a configuration can change while an account stays blocked, so these
    // two fields are left out of the agreement.
    NativeAccountState otherUseAndRevision = stateAt(1090, "limited");
    otherUseAndRevision.usedBytes = 99;
    otherUseAndRevision.configurationRevision = std::string(64, 'b');
    // A gap of 90 s confirms and one of 91 s does not, but the late state becomes the new first
    // one: 1120 is 29 s after 1091 and confirms. An active state in between also starts the count
    // over. An ignored state replaces nothing: after the refused ones the state at 1030 or 1031
    // still pairs with the one from 1000. With a NaN clock the first state is not kept, so the
    // next one stands alone.
    const Row rows[] = {
        {"one limited state", {{stateAt(1000, "limited"), 1000, false}}},
        {"a second 90 s later", {{stateAt(1000, "limited"), 1000, false}, {stateAt(1090, "limited"), 1090, true}}},
        {"a second 91 s later, then a third",
         {{stateAt(1000, "limited"), 1000, false},
          {stateAt(1091, "limited"), 1091, false},
          {stateAt(1120, "limited"), 1120, true}}},
        {"expired twice", {{stateAt(1000, "expired"), 1000, false}, {stateAt(1030, "expired"), 1030, true}}},
        {"disabled twice", {{stateAt(1000, "disabled"), 1000, false}, {stateAt(1030, "disabled"), 1030, true}}},
        {"active twice", {{stateAt(1000, "active"), 1000, false}, {stateAt(1030, "active"), 1030, false}}},
        {"limited then expired", {{stateAt(1000, "limited"), 1000, false}, {stateAt(1030, "expired"), 1030, false}}},
        {"active between two limited",
         {{stateAt(1000, "limited"), 1000, false},
          {stateAt(1030, "active"), 1030, false},
          {stateAt(1060, "limited"), 1060, false}}},
        {"another last reset", {{stateAt(1000, "limited"), 1000, false}, {otherReset, 1090, false}}},
        {"the reset gone", {{stateAt(1000, "limited"), 1000, false}, {noReset, 1090, false}}},
        {"another expiry", {{stateAt(1000, "limited"), 1000, false}, {otherExpiry, 1090, false}}},
        {"another total", {{stateAt(1000, "limited"), 1000, false}, {otherTotal, 1090, false}}},
        {"use and revision may differ", {{stateAt(1000, "limited"), 1000, false}, {otherUseAndRevision, 1090, true}}},
        // Ignored observations change nothing, not even when they block.
        {"an older observation is ignored",
         {{stateAt(1000, "limited"), 1000, false},
          {stateAt(1000, "limited"), 1000, false},
          {stateAt(999, "limited"), 1000, false},
          {stateAt(1030, "limited"), 1030, true}}},
        {"an observation from the future is ignored",
         {{stateAt(1000, "limited"), 1000, false},
          {stateAt(1030, "limited"), 1029, false},
          {stateAt(1030, "limited"), 1030, true}}},
        {"an expired observation is ignored",
         {{stateAt(1000, "limited"), 1000, false},
          {stateAt(1030, "limited"), 1090, false},
          {stateAt(1031, "limited"), 1031, true}}},
        {"a clock that is not a number takes nothing",
         {{stateAt(1000, "limited"), std::numeric_limits<double>::quiet_NaN(), false},
          {stateAt(1030, "limited"), 1030, false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The gate remembers earlier observations, so sharing it between rows would let one row
        // confirm another's block.
        AccountEntitlementGate gate;
        for (std::size_t index = 0; index < row.observations.size(); ++index) {
            SCOPED_TRACE(index);
            const Observation& observation = row.observations[index];
            EXPECT_EQ(gate.observe(observation.state, observation.now), observation.confirmed);
        }
    }
}

TEST(AccountEntitlementGateTest, IgnoredObservationsLeaveTheGateAsItWas) {
    AccountEntitlementGate gate;
    ASSERT_FALSE(gate.observe(stateAt(1000, "active"), 1000));
    // Same time as the accepted active state but a blocking status, so taking it by mistake would
    // show in the stored status.
    const NativeAccountState blocking = stateAt(1000, "limited");
    EXPECT_FALSE(gate.observe(blocking, 1000));
    EXPECT_EQ(gate.lastObservation, 1000);
    // An ASSERT, because the next line reads through the optional.
    ASSERT_TRUE(gate.previous);
    EXPECT_EQ(gate.previous->status, "active");
}

TEST(AccountEntitlementGateTest, BlockingMessages) {
    struct Row {
        const char* status;
        std::optional<std::string_view> message;
    };
    // The status is matched exactly, including its case. A status without a match yields no
    // message, and no general text takes its place.
    const Row rows[] = {
        {"limited", "Лимит трафика исчерпан. Продлите подписку или дождитесь сброса лимита."},
        {"expired", "Срок подписки закончился. Продлите её в боте."},
        {"disabled", "Подписка отключена. Обратитесь в поддержку."},
        {"active", std::nullopt},
        {"Limited", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(AccountEntitlementGate::blockingMessage(stateAt(1000, row.status)), row.message);
    }
}

} // namespace
} // namespace quenvar
