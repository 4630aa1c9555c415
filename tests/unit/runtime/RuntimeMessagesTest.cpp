/*
 * Pins down the wire format of the runtime messages from both sides: a four-byte length header,
 * then a JSON envelope with the payload in base64. Small helpers assemble headers and raw bodies
 * by hand, so the tests can compare the encoder's exact bytes and can also feed the readers forms
 * that the encoder does not write. Tables of input and expected outcome run through outcomeOf,
 * which turns a thrown failure into a word. The rules come in layers: the frame length, the
 * envelope, and the payload rules and limits of the command.
 */
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using Command = NativeDesktopRuntimeCommand;
using IPC = NativeDesktopRuntimeIPC;

// An owner is accepted as an upper-case UUID. Refused rows below vary this one: the same letters
// in lower case, braces around it, or 3302 at the end instead of 3301.
constexpr const char* owner = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Builds the expected bytes without the code under test, high byte first. Each cast keeps the low
// eight bits of the shifted value: 70000 is 0x00011170 and becomes 00 01 11 70. The braces make a
// string of four characters, so zero bytes stay in it.
std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

// Drops the header without checking it. The frame must hold at least four bytes, as substr throws
// std::out_of_range when the start lies past the end.
std::string body(const std::string& frame) {
    return frame.substr(4);
}

// A response body with the given members in place of the defaults (owner, sequence 1, control, status 0, "").
std::string responseBody(const std::string& api = "1", const std::string& ownerValue = std::string("\"") + owner + "\"",
                         const std::string& sequence = "1", const std::string& operation = "\"control\"",
                         const std::string& status = "0", const std::string& payload = "\"\"",
                         const std::string& extra = "") {
    // The arguments are pasted in as raw JSON text, so a string has to bring its own quotes. This
    // lets a row write 1.0, true or -0 where a plain number belongs. extra lands after status and
    // must start with its own comma.
    return "{\"api\":" + api + ",\"operation\":" + operation + ",\"owner\":" + ownerValue + ",\"payload\":" + payload +
           ",\"sequence\":" + sequence + ",\"status\":" + status + extra + "}";
}

// Covers both directions: frame writes the header, and frameLength reads it against a limit given
// by the caller. Both refuse a length of zero, and frameLength also refuses a limit of zero or one
// above 10,000,000, whatever the header says.
TEST(RuntimeMessages, FramesCarryABigEndianLengthOfOneToTenMillionBytes) {
    EXPECT_EQ(IPC::frame("x"), header(1) + "x");
    EXPECT_EQ(IPC::frame(std::string(70000, 'a')).substr(0, 4), header(70000));
    EXPECT_EQ(IPC::frame(std::string(IPC::maxFrameLength, 'a')).size(), IPC::maxFrameLength + 4);
    EXPECT_EQ(outcomeOf([] { IPC::frame(""); }), "format");
    EXPECT_EQ(outcomeOf([] { IPC::frame(std::string(IPC::maxFrameLength + 1, 'a')); }), "format");

    struct Row {
        const char* name;
        std::string header;
        std::size_t max;
        std::string outcome;
        // What frameLength has to return; 0 in rows where it throws.
        std::size_t length;
    };
    // Three and five bytes are refused because a header has exactly four. The last row is
    // 0x80000001, or 2147483649: a reader that lost the top byte would see 1 and let it pass. That
    // string needs an explicit length, since a plain literal would end at its first zero byte.
    const Row rows[] = {
        {"one byte", header(1), 280, "passes", 1},
        {"at the limit", header(5720), 5720, "passes", 5720},
        {"one over the limit", header(5721), 5720, "format", 0},
        {"zero", header(0), 280, "format", 0},
        {"largest limit", header(10'000'000), 10'000'000, "passes", 10'000'000},
        {"limit above the largest frame", header(1), 10'000'001, "format", 0},
        {"limit zero", header(1), 0, "format", 0},
        {"three bytes", header(1).substr(1), 280, "format", 0},
        {"five bytes", header(1) + "x", 280, "format", 0},
        {"high byte set", std::string("\x80\x00\x00\x01", 4), 10'000'000, "format", 0},
    };
    for (const Row& row : rows) {
        // Adds the row's name to a failure message. EXPECT_EQ does not stop the test, so the
        // remaining rows still run.
        SCOPED_TRACE(row.name);
        // Starts at 0 for each row, because a refusal throws before the assignment and must leave
        // this value untouched.
        std::size_t length = 0;
        EXPECT_EQ(outcomeOf([&] { length = IPC::frameLength(row.header, row.max); }), row.outcome);
        EXPECT_EQ(length, row.length);
    }
}

// Whole strings are compared, so a change in key order, spacing or escaping fails here even if a
// JSON parser would read the same values. Responses have one key more than requests, status, which
// sorts last.
TEST(RuntimeMessages, EnvelopesAreWrittenWithSortedKeysNoSpacesAndEscapedSlashes) {
    // The payload is 18 bytes of JSON text, which make 24 base64 characters without padding.
    const std::string request = IPC::request(owner, 1, Command::control, R"({"op":"bootstrap"})");
    const std::string requestBody = std::string(R"({"api":1,"operation":"control","owner":")") + owner +
                                    R"(","payload":"eyJvcCI6ImJvb3RzdHJhcCJ9","sequence":1})";
    EXPECT_EQ(request, header(static_cast<std::uint32_t>(requestBody.size())) + requestBody);

    // Base64 carries "/", which the encoder writes as "\/".
    EXPECT_EQ(body(IPC::request(owner, 18446744073709551615u, Command::runCore, R"({"a":"???"})")),
              std::string(R"({"api":1,"operation":"runCore","owner":")") + owner +
                  R"(","payload":"eyJhIjoiPz8\/In0=","sequence":18446744073709551615})");
    // An empty payload keeps its key and is written as an empty string.
    EXPECT_EQ(body(IPC::request(owner, 7, Command::running, "")),
              std::string(R"({"api":1,"operation":"running","owner":")") + owner + R"(","payload":"","sequence":7})");

    // A response payload may be any bytes, here one that is not valid UTF-8. The first six bits of
    // 0xFF give the slash, and the last two, filled up with zeros, give w. The header counts the
    // escaped text, so the backslash is part of the length.
    const std::string response = IPC::response(owner, 1, Command::control, 0, "\xFF");
    const std::string responseText = std::string(R"({"api":1,"operation":"control","owner":")") + owner +
                                     R"(","payload":"\/w==","sequence":1,"status":0})";
    EXPECT_EQ(response, header(static_cast<std::uint32_t>(responseText.size())) + responseText);
    EXPECT_EQ(body(IPC::response(owner, 2, Command::runCore, 30, "")),
              std::string(R"({"api":1,"operation":"runCore","owner":")") + owner +
                  R"(","payload":"","sequence":2,"status":30})");
}

// Both builders check their arguments and throw instead of returning a frame, so a bad message
// fails at the sender. The rows show the envelope rules: a sequence from 1, an upper-case UUID as
// owner, and a status from 0 to 255.
TEST(RuntimeMessages, BuildingRefusesWhatTheReaderWouldRefuse) {
    struct Row {
        const char* name;
        // Held as a callable so that the exception is thrown inside outcomeOf and not while the
        // table is being built.
        std::function<void()> build;
        std::string outcome;
    };
    // Limits are tried on both sides: status 255 and 256, and 16 and 17 payload bytes for running.
    // closeCore with 3001 fails on its own payload rule, which ends at 3000. A status other than 0
    // has to come with an empty payload.
    const Row rows[] = {
        {"request sequence 0", [] { IPC::request(owner, 0, Command::running, ""); }, "format"},
        {"request lower-case owner",
         [] { IPC::request("3f2504e0-4f89-41d3-9a0c-0305e82c3301", 1, Command::running, ""); }, "format"},
        {"request payload breaking its rule", [] { IPC::request(owner, 1, Command::closeCore, "3001"); }, "format"},
        {"response sequence 0", [] { IPC::response(owner, 0, Command::running, 0, "1"); }, "format"},
        {"response status 255", [] { IPC::response(owner, 1, Command::running, 255, ""); }, "passes"},
        {"response status 256", [] { IPC::response(owner, 1, Command::running, 256, ""); }, "format"},
        {"response payload at the limit", [] { IPC::response(owner, 1, Command::running, 0, std::string(16, 'a')); },
         "passes"},
        {"response payload over the limit", [] { IPC::response(owner, 1, Command::running, 0, std::string(17, 'a')); },
         "format"},
        {"response payload beside a failure", [] { IPC::response(owner, 1, Command::running, 3, "1"); }, "format"},
        {"response owner not a UUID", [] { IPC::response("owner", 1, Command::running, 0, "1"); }, "format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf(row.build), row.outcome);
    }
}

// parseResponse is told which owner, sequence and command to expect, and refuses a reply that
// belongs to another call. Text that the JSON parser rejects ends in ClientFailure.format, while
// parsed JSON of the wrong shape ends in the runtime's own format failure. A well-formed reply
// with a status other than 0 ends as unavailable.
TEST(RuntimeMessages, ResponsesAreReadInOneStrictForm) {
    struct Row {
        const char* name;
        std::string body;
        std::string outcome;
        // Refused rows leave this out: parseResponse throws before the assignment, so the string
        // in the loop stays empty.
        std::string payload = "";
    };
    const std::string lowerOwner = "\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\"";
    const std::string ownerText = std::string("\"") + owner + "\"";
    // The sequence beyond 64 bits is 2^64 + 1, which would wrap to the expected 1. QR== would
    // decode to the same A as QQ== if its four unused bits were ignored, giving one payload two
    // spellings. Status 7 with a payload is a format failure and not unavailable, so the shape of
    // a reply counts before its status. Status next to status is a duplicate because key names are
    // compared without regard to case.
    const Row rows[] = {
        {"success", responseBody("1", ownerText, "1", "\"control\"", "0", "\"QQ==\""), "passes", "A"},
        {"empty success", responseBody(), "passes", ""},
        {"status 7 without payload", responseBody("1", ownerText, "1", "\"control\"", "7"), "unavailable"},
        {"status 7 with payload", responseBody("1", ownerText, "1", "\"control\"", "7", "\"QQ==\""), "format"},
        {"status 255", responseBody("1", ownerText, "1", "\"control\"", "255"), "unavailable"},
        {"status 256", responseBody("1", ownerText, "1", "\"control\"", "256"), "format"},
        {"a seventh key", responseBody("1", ownerText, "1", "\"control\"", "0", "\"\"", ",\"extra\":1"), "format"},
        {"no status",
         std::string(R"({"api":1,"operation":"control","owner":")") + owner + R"(","payload":"","sequence":1})",
         "format"},
        {"owner in lower case", responseBody("1", lowerOwner), "format"},
        {"another owner", responseBody("1", "\"3F2504E0-4F89-41D3-9A0C-0305E82C3302\""), "format"},
        {"owner as a number", responseBody("1", "7"), "format"},
        {"sequence 1.0", responseBody("1", ownerText, "1.0"), "format"},
        {"sequence 1e0", responseBody("1", ownerText, "1e0"), "format"},
        {"sequence true", responseBody("1", ownerText, "true"), "format"},
        {"sequence \"1\"", responseBody("1", ownerText, "\"1\""), "format"},
        {"another sequence", responseBody("1", ownerText, "2"), "format"},
        {"sequence -0", responseBody("1", ownerText, "-0"), "format"},
        {"sequence beyond 64 bits", responseBody("1", ownerText, "18446744073709551617"), "format"},
        {"api 2", responseBody("2"), "format"},
        {"api 1.0", responseBody("1.0"), "format"},
        {"another operation", responseBody("1", ownerText, "1", "\"start\""), "format"},
        {"status -0", responseBody("1", ownerText, "1", "\"control\"", "-0"), "format"},
        {"status false", responseBody("1", ownerText, "1", "\"control\"", "false"), "format"},
        {"base64 without padding", responseBody("1", ownerText, "1", "\"control\"", "0", "\"QQ\""), "format"},
        {"base64 with unused bits set", responseBody("1", ownerText, "1", "\"control\"", "0", "\"QR==\""), "format"},
        {"base64 with a line break", responseBody("1", ownerText, "1", "\"control\"", "0", "\"QUFB\\nQUFB\""),
         "format"},
        {"base64 URL alphabet", responseBody("1", ownerText, "1", "\"control\"", "0", "\"_w==\""), "format"},
        {"payload as a number", responseBody("1", ownerText, "1", "\"control\"", "0", "1"), "format"},
        {"duplicate key", responseBody("1", ownerText, "1", "\"control\"", "0", "\"\"", ",\"Status\":0"),
         "ClientFailure.format"},
        {"not JSON", "{\"api\":1", "ClientFailure.format"},
        {"top level an array", "[1]", "format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string payload;
        EXPECT_EQ(outcomeOf([&] { payload = IPC::parseResponse(row.body, owner, 1, Command::control); }), row.outcome);
        EXPECT_EQ(payload, row.payload);
    }
    // The limit is the command's: 17 bytes are too many for running.
    const std::string seventeen = "\"" + encodeBase64(std::string(17, 'a')) + "\"";
    // Sixteen and seventeen bytes both make 24 base64 characters, so the length of the text cannot
    // tell them apart and the decoded size has to decide. The same payload would be within the
    // 4096 bytes of control.
    EXPECT_EQ(outcomeOf([&] {
                  IPC::parseResponse(responseBody("1", ownerText, "1", "\"running\"", "0", seventeen), owner, 1,
                                     Command::running);
              }),
              "format");
}

// The frame limit leaves no room for escaped slashes: 4,096 bytes of 0xFF are base64 of "/" only, which the encoder
// doubles. Bytes of an ordinary spread fit.
TEST(RuntimeMessages, ControlFrameLimitRefusesSlashHeavyPayloadsAndReadsOrdinaryOnes) {
    // This is the base64 size of the 4096 bytes a control response may carry, plus 256: 4096 bytes
    // need 1366 groups of four characters, which is 5464.
    EXPECT_EQ(responseFrameLimit(Command::control), 5720u);
    // Building succeeds, since 4096 bytes are within the payload limit; the refusal comes when the
    // header is read. The base64 holds 5461 slashes, so after doubling the payload alone takes
    // 10925 characters.
    const std::string slashes = IPC::response(owner, 1, Command::control, 0, std::string(4096, '\xFF'));
    EXPECT_EQ(outcomeOf([&] { IPC::frameLength(slashes.substr(0, 4), responseFrameLimit(Command::control)); }),
              "format");

    // The fixed seed and the direct use of the generator's output, which the C++ standard defines
    // exactly, give the same bytes on every run and platform. With changing bytes the number of
    // slashes would vary, and with it the frame size.
    std::mt19937 generator(20240601);
    std::string ordinary(4000, '\0');
    for (char& c : ordinary) {
        c = static_cast<char>(generator() & 0xFF);
    }
    // 4000 bytes make 5336 base64 characters and the rest of the envelope takes 115, which leaves
    // 269 for backslashes. A slash is one of 64 characters, so about 83 of them are to be
    // expected.
    const std::string frame = IPC::response(owner, 1, Command::control, 0, ordinary);
    // Follows the order a reader of a stream needs: first the four header bytes, then as many body
    // bytes as they announce.
    const std::size_t length = IPC::frameLength(frame.substr(0, 4), responseFrameLimit(Command::control));
    EXPECT_EQ(IPC::parseResponse(frame.substr(4, length), owner, 1, Command::control), ordinary);
}

// The figures are written out instead of being computed, so that changing a limit in the code has
// to be repeated here on purpose. Each word is checked in both directions, from command to text
// and back.
TEST(RuntimeMessages, LimitsOfEveryCommand) {
    struct Row {
        Command command;
        const char* word;
        std::size_t request;
        std::size_t response;
        std::size_t frame;
        int deadline;
    };
    // In each row the frame column is the base64 size of the response column plus 256: 16 bytes
    // give 24 + 256 = 280, 128 give 172 + 256 = 428, and 512 give 684 + 256 = 940. A request limit
    // of 0 means that the command takes no payload. start is the one command with a deadline above
    // 20000 milliseconds.
    const Row rows[] = {
        {Command::capture, "capture", 256, 16, 280, 20000},
        {Command::control, "control", 2048, 4096, 5720, 20000},
        {Command::start, "start", 8192, 16, 280, 45000},
        {Command::openBootstrap, "openBootstrap", 0, 128, 428, 20000},
        {Command::runCore, "runCore", 6291456, 16, 280, 20000},
        {Command::closeCore, "closeCore", 32, 16, 280, 20000},
        {Command::running, "running", 0, 16, 280, 20000},
        {Command::witness, "witness", 0, 512, 940, 20000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(rawValue(row.command), row.word);
        EXPECT_EQ(nativeDesktopRuntimeCommandFromRawValue(row.word), row.command);
        EXPECT_EQ(requestLimit(row.command), row.request);
        EXPECT_EQ(responseLimit(row.command), row.response);
        EXPECT_EQ(responseFrameLimit(row.command), row.frame);
        EXPECT_EQ(maximumDeadlineMilliseconds(row.command), row.deadline);
    }
    // The lookup wants the exact word. Another case, a trailing space or no text at all gives an
    // empty result and not an exception.
    EXPECT_FALSE(nativeDesktopRuntimeCommandFromRawValue("Control"));
    EXPECT_FALSE(nativeDesktopRuntimeCommandFromRawValue("control "));
    EXPECT_FALSE(nativeDesktopRuntimeCommandFromRawValue(""));
}

// A request body with the given members in place of the defaults (owner, sequence 1, running, "").
std::string requestBody(const std::string& ownerValue, const std::string& sequence, const std::string& operation,
                        const std::string& payload, const std::string& api = "1") {
    // As in responseBody, the values are raw JSON text and strings bring their own quotes. There
    // is no status member, because a request that has one is refused.
    return "{\"api\":" + api + ",\"operation\":" + operation + ",\"owner\":" + ownerValue + ",\"payload\":" + payload +
           ",\"sequence\":" + sequence + "}";
}

// The reader is looser than the writer in one respect: white space and key order are free. Key
// names, number spelling and base64 are not, and the payload must also satisfy the command named
// in operation.
TEST(RuntimeMessages, RequestsReadBackAsBuiltAndOnlyInTheirOneForm) {
    const std::string built = IPC::request(owner, 42, Command::control, R"({"op":"bootstrap"})");
    // parseRequest takes the body without its header and returns the payload already decoded, so
    // the result equals the arguments given to request.
    EXPECT_EQ(IPC::parseRequest(body(built)), (IPC::Request{owner, 42, Command::control, R"({"op":"bootstrap"})"}));

    const std::string ownerText = std::string("\"") + owner + "\"";
    struct Row {
        const char* name;
        std::string body;
        std::string outcome;
    };
    // MQ== is the text 1, which closeCore would take but running refuses, as it has no payload.
    // MR== is the same 1 with unused bits set. The 33 ones are over the 32 bytes allowed for
    // closeCore. The last row lacks other keys too, yet ends in ClientFailure.format: the
    // duplicate is found while the JSON is parsed, before the set of keys is checked.
    const Row rows[] = {
        {"spaces and another key order",
         "{ \"sequence\": 3, \"payload\": \"\", \"owner\": " + ownerText + ", \"operation\": \"running\", \"api\": 1 }",
         "passes"},
        {"lower-case owner", requestBody("\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\"", "1", "\"running\"", "\"\""),
         "format"},
        {"owner with braces", requestBody("\"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}\"", "1", "\"running\"", "\"\""),
         "format"},
        {"unknown operation", requestBody(ownerText, "1", "\"stop\"", "\"\""), "format"},
        {"sequence 0", requestBody(ownerText, "0", "\"running\"", "\"\""), "format"},
        {"sequence 1.0", requestBody(ownerText, "1.0", "\"running\"", "\"\""), "format"},
        {"api 0", requestBody(ownerText, "1", "\"running\"", "\"\"", "0"), "format"},
        {"status key",
         "{\"api\":1,\"operation\":\"running\",\"owner\":" + ownerText +
             ",\"payload\":\"\",\"sequence\":1,\"status\":0}",
         "format"},
        {"payload for running", requestBody(ownerText, "1", "\"running\"", "\"MQ==\""), "format"},
        {"payload over the request limit base64",
         requestBody(ownerText, "1", "\"closeCore\"", "\"" + encodeBase64(std::string(33, '1')) + "\""), "format"},
        {"payload breaking the command's rule",
         requestBody(ownerText, "1", "\"closeCore\"", "\"" + encodeBase64("3001") + "\""), "format"},
        {"payload not canonical", requestBody(ownerText, "1", "\"closeCore\"", "\"MR==\""), "format"},
        {"duplicate key", "{\"api\":1,\"API\":1}", "ClientFailure.format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { IPC::parseRequest(row.body); }), row.outcome);
    }
}

// A valid importCommit payload with `extra` members added after the nonce.
std::string importCommit(const std::string& extra = "", const std::string& nonce = std::string(42, 'A') + "A") {
    // The nonce is 43 characters of URL-safe base64. That is 258 bits, or 32 bytes and two bits
    // left over, which must be zero: a final A (value 0) is valid and a final B (value 1) is not.
    // extra follows the closing quote, so it has to start with a comma.
    return R"({"op":"importCommit","subscriptionToken":"abcdEFGH-_09","installationID":")" + std::string(32, 'a') +
           R"(","actionNonce":")" + nonce + "\"" + extra + "}";
}

// Gives the two members without braces or outer commas, so that a row can put other members before
// them.
std::string credentials(const std::string& token, const std::string& installation) {
    return R"("subscriptionToken":")" + token + R"(","installationID":")" + installation + "\"";
}

// Calls validatePayload with decoded payloads, without envelope or base64, so that a failure
// points at the command's own rule. openBootstrap, running and witness accept nothing but an empty
// payload, closeCore a decimal number, and the remaining commands a JSON object.
TEST(RuntimeMessages, PayloadRulesOfEachCommand) {
    const std::string installation(32, 'f');
    // Both texts are 5464 characters long, since 4096 and 4097 bytes each need 1366 groups of
    // four. The length of the text cannot separate them, so the limit has to apply to the decoded
    // bytes.
    const std::string envelope4096 = encodeBase64(std::string(4096, 'e'));
    const std::string envelope4097 = encodeBase64(std::string(4097, 'e'));
    struct Row {
        const char* name;
        Command command;
        std::string payload;
        std::string outcome;
    };
    const Row rows[] = {
        {"closeCore 1", Command::closeCore, "1", "passes"},
        {"closeCore 3000", Command::closeCore, "3000", "passes"},
        {"closeCore 0", Command::closeCore, "0", "format"},
        {"closeCore 3001", Command::closeCore, "3001", "format"},
        {"closeCore +1", Command::closeCore, "+1", "format"},
        {"closeCore 01", Command::closeCore, "01", "format"},
        {"closeCore leading space", Command::closeCore, " 1", "format"},
        {"closeCore trailing space", Command::closeCore, "1 ", "format"},
        {"closeCore 33 bytes", Command::closeCore, std::string(33, '1'), "format"},
        {"closeCore empty", Command::closeCore, "", "format"},
        {"running empty", Command::running, "", "passes"},
        {"running 1", Command::running, "1", "format"},
        {"witness not empty", Command::witness, "{}", "format"},
        {"openBootstrap not empty", Command::openBootstrap, " ", "format"},
        {"runCore any object", Command::runCore, R"({"outbounds":[{"tag":"a"}]})", "passes"},
        {"runCore array", Command::runCore, "[]", "format"},
        {"runCore NUL", Command::runCore, std::string("{\"a\":\"\0\"}", 10), "format"},
        {"runCore escaped NUL passes the byte rule", Command::runCore, R"({"a":"\u0000"})", "passes"},
        {"runCore invalid UTF-8", Command::runCore, "{\"a\":\"\xC3\"}", "format"},
        {"runCore not JSON", Command::runCore, "{", "ClientFailure.format"},
        {"runCore empty", Command::runCore, "", "ClientFailure.format"},
        {"runCore duplicate key", Command::runCore, R"({"a":1,"A":2})", "ClientFailure.format"},
        {"capture identity", Command::capture, R"({"interfaceIndex":4,"interfaceName":"en0"})", "passes"},
        {"capture loopback", Command::capture, R"({"interfaceIndex":1,"interfaceName":"lo0"})", "format"},
        {"capture not JSON", Command::capture, "en0", "ClientFailure.format"},
        {"bootstrap alone", Command::control, R"({"op":"bootstrap"})", "passes"},
        {"bootstrap with spaces", Command::control, R"( { "op" : "bootstrap" } )", "passes"},
        {"bootstrap with another key", Command::control, R"({"op":"bootstrap","x":1})", "format"},
        {"op missing", Command::control, R"({"subscriptionToken":"abcdefgh"})", "format"},
        {"op a number", Command::control, R"({"op":1})", "format"},
        {"op unknown", Command::control, R"({"op":"Bootstrap"})", "format"},
        {"importChallenge", Command::control,
         R"({"op":"importChallenge",)" + credentials("abcdefgh", installation) + "}", "passes"},
        {"importChallenge token of 7", Command::control,
         R"({"op":"importChallenge",)" + credentials("abcdefg", installation) + "}", "format"},
        {"importChallenge token of 512", Command::control,
         R"({"op":"importChallenge",)" + credentials(std::string(512, 'Z'), installation) + "}", "passes"},
        {"importChallenge token of 513", Command::control,
         R"({"op":"importChallenge",)" + credentials(std::string(513, 'Z'), installation) + "}", "format"},
        {"importChallenge token with a dot", Command::control,
         R"({"op":"importChallenge",)" + credentials("abcd.efgh", installation) + "}", "format"},
        {"importChallenge upper-case installation", Command::control,
         R"({"op":"importChallenge",)" + credentials("abcdefgh", std::string(32, 'F')) + "}", "format"},
        {"importChallenge installation of 31", Command::control,
         R"({"op":"importChallenge",)" + credentials("abcdefgh", std::string(31, 'f')) + "}", "format"},
        {"importChallenge with a nonce", Command::control,
         R"({"op":"importChallenge","actionNonce":"x",)" + credentials("abcdefgh", installation) + "}", "format"},
        {"importCommit without deviceInfo", Command::control, importCommit(), "passes"},
        {"importCommit empty deviceInfo", Command::control, importCommit(R"(,"deviceInfo":{})"), "passes"},
        {"importCommit full deviceInfo", Command::control,
         importCommit(
             R"(,"deviceInfo":{"platform":"macos","osVersion":"14.4.1","deviceModel":"Mac","appVersion":"1"})"),
         "passes"},
        {"importCommit deviceInfo other key", Command::control, importCommit(R"(,"deviceInfo":{"hostname":"a"})"),
         "format"},
        {"importCommit deviceInfo value of 256", Command::control,
         importCommit(R"(,"deviceInfo":{"platform":")" + std::string(256, 'p') + "\"}"), "passes"},
        {"importCommit deviceInfo value of 257", Command::control,
         importCommit(R"(,"deviceInfo":{"platform":")" + std::string(257, 'p') + "\"}"), "format"},
        {"importCommit deviceInfo empty value", Command::control, importCommit(R"(,"deviceInfo":{"platform":""})"),
         "format"},
        {"importCommit deviceInfo NUL", Command::control, importCommit(R"(,"deviceInfo":{"platform":"a\u0000"})"),
         "format"},
        {"importCommit deviceInfo number", Command::control, importCommit(R"(,"deviceInfo":{"platform":1})"), "format"},
        {"importCommit deviceInfo array", Command::control, importCommit(R"(,"deviceInfo":[])"), "format"},
        {"importCommit another key", Command::control, importCommit(R"(,"x":"y")"), "format"},
        {"importCommit nonce with +", Command::control, importCommit("", std::string(42, 'A') + "+"), "format"},
        {"importCommit nonce with /", Command::control, importCommit("", "/" + std::string(42, 'A')), "format"},
        {"importCommit nonce URL-safe", Command::control, importCommit("", "-_" + std::string(41, 'A')), "passes"},
        {"importCommit nonce of 42", Command::control, importCommit("", std::string(42, 'A')), "format"},
        {"importCommit nonce of 44", Command::control, importCommit("", std::string(44, 'A')), "format"},
        {"importCommit nonce padded", Command::control, importCommit("", std::string(42, 'A') + "="), "format"},
        {"importCommit nonce with unused bits", Command::control, importCommit("", std::string(42, 'A') + "B"),
         "format"},
        {"start", Command::start, R"({"envelope":"ZQ==",)" + credentials("abcdefgh", installation) + "}", "passes"},
        {"start envelope of 4096", Command::start,
         R"({"envelope":")" + envelope4096 + "\"," + credentials("abcdefgh", installation) + "}", "passes"},
        {"start envelope of 4097", Command::start,
         R"({"envelope":")" + envelope4097 + "\"," + credentials("abcdefgh", installation) + "}", "format"},
        {"start empty envelope", Command::start, R"({"envelope":"",)" + credentials("abcdefgh", installation) + "}",
         "format"},
        {"start envelope not canonical", Command::start,
         R"({"envelope":"ZR==",)" + credentials("abcdefgh", installation) + "}", "format"},
        {"start with op", Command::start,
         R"({"op":"start","envelope":"ZQ==",)" + credentials("abcdefgh", installation) + "}", "format"},
        {"start bad token", Command::start, R"({"envelope":"ZQ==",)" + credentials("abc", installation) + "}",
         "format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { IPC::validatePayload(row.payload, row.command); }), row.outcome);
    }
}

// Zeros are kept, so the text has three parts in each case. It is the same form as the osVersion
// value 14.4.1 in the importCommit row above.
TEST(RuntimeMessages, VersionTextJoinsTheThreeNumbers) {
    EXPECT_EQ(IPC::versionText(14, 4, 1), "14.4.1");
    EXPECT_EQ(IPC::versionText(0, 0, 0), "0.0.0");
}

} // namespace
} // namespace quenvar::test
