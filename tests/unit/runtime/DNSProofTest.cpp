/*
 * Checks NativeDNSProof with DNS messages built byte by byte in memory, so no network is involved.
 * One test pins down the bytes of a query and the hosts that get one. Two more derive answers from
 * such a query, change one detail per row and compare the verdict of checkAnswer; the last drives
 * skipName directly on handmade messages. The answers start from defaults that should be accepted,
 * so a row that expects refusal differs from a good answer only in what it edits.
 */
#include "QuenvarCore/runtime/NativeDNSProof.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Encodes the low 16 bits with the high byte first, as DNS does: word(0x8180) gives the bytes 81
// 80. The braces select the initializer-list constructor of std::string, so the result is two
// bytes long even when one of them is zero.
std::string word(unsigned value) {
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// The name of the question, as a pointer to offset 12.
const std::string toQuestion("\xC0\x0C", 2);

struct Record {
    std::string name = toQuestion;
    unsigned type = 1;
    unsigned recordClass = 1;
    std::string data = std::string("\x08\x08\x08\x08", 4);
};

Record aRecord(std::string data, std::string name = toQuestion) {
    Record r;
    r.data = std::move(data);
    r.name = std::move(name);
    return r;
}

Record recordOf(unsigned type, unsigned recordClass, std::string data) {
    Record r;
    r.type = type;
    r.recordClass = recordClass;
    r.data = std::move(data);
    return r;
}

std::string record(const Record& r) {
    // The four fixed bytes are the time to live, 0x12C or 300 seconds. They need an explicit
    // length because the literal begins with zero bytes. The data length is always taken from the
    // data, so a record that lies about its length has to be made by cutting the finished message.
    return r.name + word(r.type) + word(r.recordClass) + std::string("\x00\x00\x01\x2C", 4) +
           word(static_cast<unsigned>(r.data.size())) + r.data;
}

// Returns the four raw bytes of the address, not its dotted text; each argument must be within 0
// to 255 to survive the cast.
std::string address(unsigned a, unsigned b, unsigned c, unsigned d) {
    return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// The counts are kept apart from the records so that a header can announce something the message
// does not contain.
struct Answer {
    unsigned flags = 0x8180; // response, recursion desired and available, no error
    unsigned questions = 1;
    // Set this only to make the header disagree with the records; left empty, it follows whatever
    // the edit puts in the list.
    std::optional<unsigned> answers; // the number of records when not given
    unsigned authority = 0;
    unsigned additional = 0;
    std::vector<Record> records{Record{}};
    std::optional<std::string> question; // the query's own when not given
};

// Builds the answer in wire order: id, flags, four counts, question, records. The query must hold
// at least its 12-byte header, since the id comes from its first two bytes and the default
// question from everything after the header. For dns.google the question ends at offset 28 and the
// default record takes 16 bytes, giving 44 in all.
std::string answerTo(const std::string& query, const std::function<void(Answer&)>& edit = {}) {
    Answer a;
    // The edit runs before anything is encoded, so the answer count below reflects records it
    // added or removed.
    if (edit) {
        edit(a);
    }
    std::string out = query.substr(0, 2) + word(a.flags) + word(a.questions) +
                      word(a.answers.value_or(static_cast<unsigned>(a.records.size()))) + word(a.authority) +
                      word(a.additional) + a.question.value_or(query.substr(12));
    for (const Record& r : a.records) {
        out += record(r);
    }
    return out;
}

TEST(DNSProof, QueriesAreStandardRecursiveQuestionsForA) {
    // The length 28 is given because the message contains zero bytes: 12 of header, 12 of name, 4
    // of type and class. The literal is split after \x03 because the d of dns is a hex digit and
    // would otherwise be read as part of the escape.
    EXPECT_EQ(NativeDNSProof::query("dns.google", 0x1234),
              std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                          "\x03"
                          "dns\x06google\x00\x00\x01\x00\x01",
                          28));
    struct Row {
        const char* name;
        std::string host;
        bool built;
    };
    // The rows sit on both sides of each limit. The longest accepted name is 63 + 63 + 63 + 61
    // characters plus three dots, 253; one more character in the last label makes 254 and is
    // refused, although every label is still within 63.
    const Row rows[] = {
        {"two labels", "dns.google", true},
        {"digits and hyphens", "a-1.b2", true},
        {"63-byte label", std::string(63, 'a') + ".com", true},
        {"64-byte label", std::string(64, 'a') + ".com", false},
        {"253 bytes",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
         true},
        {"254 bytes",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
         false},
        {"one label", "localhost", false},
        {"trailing dot", "dns.google.", false},
        {"leading dot", ".dns.google", false},
        {"doubled dot", "dns..google", false},
        {"upper case", "dns.Google", false},
        {"underscore", "_dns.google", false},
        {"empty", "", false},
        {"space", "dns .google", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NativeDNSProof::query(row.host, 7).has_value(), row.built);
    }
}

TEST(DNSProof, OnlyAnAnswerToThisQueryWithAPublicFirstAddressProves) {
    const std::string query = *NativeDNSProof::query("dns.google", 0xBEEF);
    std::string upperQuestion = query.substr(12);
    // Index 0 is the length byte of the first label, so index 1 is the d of dns.
    upperQuestion[1] = 'D';
    const Record cname{toQuestion, 5, 1, std::string("\x03www\xC0\x10", 6)};
    struct Row {
        const char* name;
        std::string answer;
        bool proven;
    };
    // Flag rows each alter one part of 0x8180: 0x0200 marks truncation, clearing 0x8000 makes it a
    // query, 0x1000 is opcode 2, and a low digit of 3 is the response code. In the pointer rows
    // the owner name itself sits at offset 28, so 28 points to itself and 40 to the record's own
    // data, which lies inside the message but ahead of the name. The last two rows pad with zeros:
    // bytes after the records are tolerated up to a total of 4096.
    const Row rows[] = {
        {"8.8.8.8", answerTo(query), true},
        {"authoritative, no recursion", answerTo(query, [&](Answer& a) { a.flags = 0x8400; }), true},
        {"after a CNAME",
         answerTo(query,
                  [&](Answer& a) {
                      a.records = {cname, Record{}};
                  }),
         true},
        {"192.168.1.1 then public",
         answerTo(query,
                  [&](Answer& a) {
                      // The first well-formed A record decides, so a public address behind a
                      // private one does not rescue the answer.
                      a.records = {aRecord(address(192, 168, 1, 1)), Record{}};
                  }),
         false},
        {"only a CNAME", answerTo(query, [&](Answer& a) { a.records = {cname}; }), false},
        {"AAAA only", answerTo(query, [&](Answer& a) { a.records = {recordOf(28, 1, std::string(16, '\x20'))}; }),
         false},
        {"A of class CH", answerTo(query, [&](Answer& a) { a.records = {recordOf(1, 3, address(8, 8, 8, 8))}; }),
         false},
        {"A of five bytes skipped, then public",
         answerTo(query,
                  [&](Answer& a) {
                      // Five bytes cannot be an IPv4 address, so this record is passed over and
                      // the default one after it decides.
                      a.records = {aRecord(address(8, 8, 4, 4) + "x"), Record{}};
                  }),
         true},
        {"truncated", answerTo(query, [&](Answer& a) { a.flags = 0x8380; }), false},
        {"not a response", answerTo(query, [&](Answer& a) { a.flags = 0x0180; }), false},
        {"opcode 2", answerTo(query, [&](Answer& a) { a.flags = 0x9180; }), false},
        {"response code 3", answerTo(query, [&](Answer& a) { a.flags = 0x8183; }), false},
        {"another id", std::string("\xBE\xEE", 2) + answerTo(query).substr(2), false},
        {"question in other letter case", answerTo(query, [&](Answer& a) { a.question = upperQuestion; }), false},
        {"two questions", answerTo(query, [&](Answer& a) { a.questions = 2; }), false},
        {"no answers", answerTo(query, [&](Answer& a) { a.records = {}; }), false},
        {"65 answers", answerTo(query, [&](Answer& a) { a.answers = 65; }), false},
        {"65 authority records", answerTo(query, [&](Answer& a) { a.authority = 65; }), false},
        {"65 additional records", answerTo(query, [&](Answer& a) { a.additional = 65; }), false},
        {"more answers announced than present",
         answerTo(query,
                  [&](Answer& a) {
                      a.answers = 2;
                      // The one record present is a CNAME, which settles nothing, so the check has
                      // to go on to the second record and finds the message at its end.
                      a.records = {cname};
                  }),
         false},
        {"record data past the end", answerTo(query).substr(0, answerTo(query).size() - 1), false},
        {"header only", answerTo(query).substr(0, 12), false},
        {"pointer to itself",
         answerTo(query, [&](Answer& a) { a.records = {aRecord(address(8, 8, 8, 8), word(0xC000 | 28))}; }), false},
        {"pointer forward",
         answerTo(query, [&](Answer& a) { a.records = {aRecord(address(8, 8, 8, 8), word(0xC000 | 40))}; }), false},
        {"pointer into the header",
         answerTo(query, [&](Answer& a) { a.records = {aRecord(address(8, 8, 8, 8), word(0xC000 | 4))}; }), false},
        {"uncompressed owner name",
         answerTo(query, [&](Answer& a) { a.records = {aRecord(address(8, 8, 8, 8), query.substr(12, 12))}; }), true},
        {"4097 bytes", answerTo(query) + std::string(4097 - answerTo(query).size(), '\0'), false},
        {"4096 bytes", answerTo(query) + std::string(4096 - answerTo(query).size(), '\0'), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NativeDNSProof::checkAnswer(row.answer, query), row.proven);
    }
    // The shortest possible question is a one-byte root name plus type and class, 5 bytes after
    // the 12 of the header; 16 bytes therefore cannot hold a query.
    EXPECT_FALSE(NativeDNSProof::checkAnswer(answerTo(query), query.substr(0, 16))) << "a query under 17 bytes";
}

TEST(DNSProof, ReservedAndPrivateAddressesAreNotProof) {
    struct Row {
        std::string address;
        bool isPublic;
    };
    const Row rows[] = {
        {address(0, 1, 2, 3), false},         {address(1, 0, 0, 1), true},          {address(9, 255, 255, 255), true},
        {address(10, 0, 0, 1), false},        {address(11, 0, 0, 1), true},         {address(100, 63, 255, 255), true},
        {address(100, 64, 0, 1), false},      {address(100, 127, 255, 255), false}, {address(100, 128, 0, 0), true},
        {address(127, 0, 0, 1), false},       {address(169, 254, 1, 1), false},     {address(169, 253, 1, 1), true},
        {address(172, 15, 255, 255), true},   {address(172, 16, 0, 1), false},      {address(172, 31, 255, 255), false},
        {address(172, 32, 0, 0), true},       {address(192, 168, 0, 1), false},     {address(192, 169, 0, 1), true},
        {address(198, 17, 255, 255), true},   {address(198, 18, 0, 1), false},      {address(198, 19, 255, 255), false},
        {address(198, 20, 0, 0), true},       {address(223, 255, 255, 255), true},  {address(224, 0, 0, 1), false},
        {address(255, 255, 255, 255), false},
    };
    const std::string query = *NativeDNSProof::query("dns.google", 1);
    for (const Row& row : rows) {
        // Plain char may be signed, in which case 192 would print as -64; the cast keeps the trace
        // readable.
        SCOPED_TRACE(std::to_string(static_cast<unsigned char>(row.address[0])) + "." +
                     std::to_string(static_cast<unsigned char>(row.address[1])) + "." +
                     std::to_string(static_cast<unsigned char>(row.address[2])) + "." +
                     std::to_string(static_cast<unsigned char>(row.address[3])));
        EXPECT_EQ(
            NativeDNSProof::checkAnswer(answerTo(query, [&](Answer& a) { a.records = {aRecord(row.address)}; }), query),
            row.isPublic);
    }
}

TEST(DNSProof, NamesAreSkippedWithinTheirBounds) {
    // Each label is a length byte and one character, so 128 of them fill 256 bytes and, with the
    // terminator, end at 12 + 256 + 1 = 269.
    std::string labels128;
    for (int i = 0; i < 128; ++i) {
        labels128 += "\x01x";
    }
    // Twelve bytes of header, then the name under test from offset 12 unless a row says otherwise.
    const std::string header(12, '\0');
    struct Row {
        const char* name;
        std::string message;
        std::size_t start;
        // Offset just past the name as stored at start, or empty when the name is refused. A
        // pointer ends the name after its own two bytes, wherever it leads.
        std::optional<std::size_t> end;
    };
    // In the pointer rows five bytes precede the name, so it starts at 17. A plain pointer ends at
    // 19; a two-byte label before it moves the end to 21. Pointers must lead back to offset 12 or
    // later and before the name: 17, 30 and 11 are each refused, even though 30 is within the
    // message. Length bytes 64 and 191 have neither both top bits clear, as a label does, nor both
    // set, as a pointer does.
    const Row rows[] = {
        {"root name", header + std::string(1, '\0') + "x", 12, 13},
        {"two labels",
         header +
             std::string("\x03"
                         "dns\x06google\x00",
                         12) +
             "x",
         12, 24},
        {"128 labels", header + labels128 + std::string(1, '\0'), 12, 12 + 256 + 1},
        {"129 labels", header + labels128 + "\x01x" + std::string(1, '\0'), 12, std::nullopt},
        {"pointer back",
         header +
             std::string("\x03"
                         "dns\x00",
                         5) +
             word(0xC000 | 12),
         17, 19},
        {"pointer after labels",
         header +
             std::string("\x03"
                         "dns\x00\x01x",
                         7) +
             word(0xC000 | 12),
         17, 21},
        {"pointer to the start", header + std::string(5, 'a') + word(0xC000 | 17), 17, std::nullopt},
        {"pointer forward", header + std::string(5, 'a') + word(0xC000 | 30) + std::string(20, '\0'), 17, std::nullopt},
        {"pointer into the header", header + std::string(5, 'a') + word(0xC000 | 11), 17, std::nullopt},
        {"pointer cut short", header + std::string(5, 'a') + "\xC0", 17, std::nullopt},
        {"label type 64", header + "\x40x" + std::string(1, '\0'), 12, std::nullopt},
        {"label type 191", header + "\xBFx" + std::string(1, '\0'), 12, std::nullopt},
        {"label running past the end",
         header + "\x05"
                  "abc",
         12, std::nullopt},
        {"label ending at the end",
         header + "\x03"
                  "abc",
         12, std::nullopt},
        {"no terminator",
         header +
             "\x03"
             "abc" +
             "\x01",
         12, std::nullopt},
        {"start past the end", header, 12, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing optionals covers both outcomes at once: an accepted name must give the exact
        // offset, and a refused one must give no value.
        EXPECT_EQ(NativeDNSProof::skipName(row.message, row.start), row.end);
    }
}

} // namespace
} // namespace quenvar
