/*
 * Tests the readers of the routing API's JSON documents: catalog, session, capacity snapshot,
 * route proof and probe endpoint. The tables share one pattern: build a valid document, let a row
 * change it, serialise it, read it at a chosen time and compare the resulting error code, where an
 * empty one means success. The catalog is the base for the rest, since a session embeds one, and
 * capacity and proofs are checked against its routes and revision. Time is passed in as a number
 * or through ModelClock, so limits are tested to the second without waiting. Session tests also
 * convert between the server's time and the local uptime at which the request began.
 */
#include "QuenvarCore/base/Base64.h"
#include "QuenvarVPN/routing/NativeAPISession.h"
#include "QuenvarVPN/routing/NativeCapacitySnapshot.h"
#include "QuenvarVPN/routing/NativeCatalog.h"
#include "QuenvarVPN/routing/NativeProbeEndpoint.h"
#include "tests/unit/app/ModelTestSupport.h"
#include "tests/unit/app/NativeDocumentFixtures.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Code = NativeRoutingError::Code;
using JSON = nlohmann::json;
using test::ModelClock;
using test::nativeCatalogDocument;
using test::nativeRouteEntry;
using test::nativeSessionDocument;
using test::routingErrorOf;

using Change = std::function<void(JSON&)>;

TEST(NativeDocumentsTest, CatalogReading) {
    const NativeCatalog catalog = NativeCatalog::fromJSON(nativeCatalogDocument(900, 1100).dump(), 1000);
    EXPECT_EQ(catalog.revision, "rev-1");
    EXPECT_EQ(catalog.generatedAt, 900);
    EXPECT_EQ(catalog.validUntil, 1100);
    // The sizes are checked fatally because the lines after them index into the lists.
    ASSERT_EQ(catalog.places.size(), 2u);
    EXPECT_EQ(catalog.places[0].name, "Германия");
    EXPECT_EQ(catalog.places[1].countryCode, "NL");
    ASSERT_EQ(catalog.routes.size(), 3u);
    EXPECT_EQ(catalog.routes[1].id, "de-r");
    EXPECT_EQ(catalog.routes[1].role, NativeRoute::Role::restricted);
    // The configuration is kept as text, not as a JSON tree, and equals a compact dump of the
    // input.
    EXPECT_EQ(catalog.routes[0].configuration, test::nativeRouteConfiguration().dump());
    // The fixture's own values contain no space, so finding one would mean that the text had been
    // written with formatting.
    EXPECT_EQ(catalog.routes[0].configuration.find(' '), std::string::npos);
    EXPECT_LT(catalog.routes[0].configuration.find("\"outbounds\""),
              catalog.routes[0].configuration.find("\"routing\""));
}

TEST(NativeDocumentsTest, CatalogRules) {
    // The change is applied to a fresh valid document, and now is the server time, in seconds, at
    // which it is read.
    struct Row {
        const char* name;
        Change change;
        double now;
        std::optional<Code> expected;
    };
    // This replaces the addresses of "de-1" alone. The restricted route "de-r" of the same place
    // keeps the old list, which is how a well-formed address can still be refused: the routes of
    // one place must agree on the set.
    const auto ips = [](JSON list) {
        return [list](JSON& c) {
            c["routes"][0]["expectedIPs"] = list;
        };
    };
    // More places, each with an ordinary route and, when asked, a restricted one.
    const auto places = [](int count, bool restricted) {
        return [count, restricted](JSON& c) {
            // The restricted route for "nl" brings the fixture's 3 routes to 4. With 30 more
            // places of two routes each that makes 32 locations and 4 + 60 = 64 routes, both
            // exactly at their limits.
            c["routes"].push_back(nativeRouteEntry("nl-r", "nl", "restricted"));
            for (int i = 0; i < count; ++i) {
                const std::string id = "p" + std::to_string(i);
                c["locations"].push_back({{"id", id}, {"name", "P"}, {"countryCode", "PP"}});
                c["routes"].push_back(nativeRouteEntry(id + "-1", id));
                // Leaving out the restricted routes keeps the route count low: 31 more places give
                // 33 locations but just 4 + 31 = 35 routes, so the location limit alone is broken.
                if (restricted) {
                    c["routes"].push_back(nativeRouteEntry(id + "-r", id, "restricted"));
                }
            }
        };
    };
    // The validity span includes its start and excludes its end: 900 is accepted, 899 and 1100 are
    // not. It may last 300 s at most, so 900 to 1200 passes and 900 to 1201 does not. The two
    // stale rows fix the order of checks: a wrong format name is reported as format even when the
    // document is old, but a stale document is reported as expired before its entries are looked
    // at. Text limits count bytes, 256 for a name, and roles are matched with regard to case.
    const Row rows[] = {
        {"as written", [](JSON&) {}, 1000, std::nullopt},
        {"now at generatedAt", [](JSON&) {}, 900, std::nullopt},
        {"now before generatedAt", [](JSON&) {}, 899, Code::expired},
        {"now at validUntil", [](JSON&) {}, 1100, Code::expired},
        {"now not a number", [](JSON&) {}, std::nan(""), Code::expired},
        {"valid for 300 s", [](JSON& c) { c["validUntil"] = 1200; }, 1000, std::nullopt},
        {"valid for 301 s", [](JSON& c) { c["validUntil"] = 1201; }, 1000, Code::expired},
        {"stale and malformed in its entries", [](JSON& c) { c["locations"][0]["countryCode"] = "de"; }, 1100,
         Code::expired},
        {"stale and of another format", [](JSON& c) { c["format"] = "quenvar-capacity"; }, 1100, Code::format},
        {"schemaVersion 2", [](JSON& c) { c["schemaVersion"] = 2; }, 1000, Code::format},
        {"a key too many", [](JSON& c) { c["extra"] = 1; }, 1000, Code::format},
        {"a key missing", [](JSON& c) { c.erase("revision"); }, 1000, Code::format},
        {"a revision with a slash", [](JSON& c) { c["revision"] = "a/b"; }, 1000, Code::format},
        {"no locations", [](JSON& c) { c["locations"] = JSON::array(); }, 1000, Code::format},
        {"32 locations and 64 routes", places(30, true), 1000, std::nullopt},
        {"33 locations", places(31, false), 1000, Code::format},
        {"65 routes",
         [&](JSON& c) {
             // This starts from the full 64 routes and adds one more.
             places(30, true)(c);
             c["routes"].push_back(nativeRouteEntry("extra", "nl", "restricted"));
         },
         1000, Code::format},
        {"a name of 256 bytes", [](JSON& c) { c["locations"][1]["name"] = std::string(256, 'n'); }, 1000, std::nullopt},
        {"a name of 257 bytes", [](JSON& c) { c["locations"][1]["name"] = std::string(257, 'n'); }, 1000, Code::format},
        {"an empty name", [](JSON& c) { c["locations"][1]["name"] = ""; }, 1000, Code::format},
        {"a name with a tab", [](JSON& c) { c["locations"][1]["name"] = "a\tb"; }, 1000, Code::format},
        {"country code ru", [](JSON& c) { c["locations"][1]["countryCode"] = "ru"; }, 1000, Code::format},
        {"country code RUS", [](JSON& c) { c["locations"][1]["countryCode"] = "RUS"; }, 1000, Code::format},
        {"two places of one id", [](JSON& c) { c["locations"][1]["id"] = "de"; }, 1000, Code::format},
        {"two routes of one id", [](JSON& c) { c["routes"][2]["id"] = "de-1"; }, 1000, Code::format},
        {"a route of an unknown place", [](JSON& c) { c["routes"][2]["locationID"] = "fr"; }, 1000, Code::format},
        {"two ordinary routes for a place", [](JSON& c) { c["routes"][1]["role"] = "ordinary"; }, 1000, Code::format},
        {"a restricted route but no ordinary one", [](JSON& c) { c["routes"][2]["role"] = "restricted"; }, 1000,
         Code::format},
        {"another role", [](JSON& c) { c["routes"][2]["role"] = "Ordinary"; }, 1000, Code::format},
        {"one place, two address sets", ips({"203.0.113.6"}), 1000, Code::format},
        {"one place, two base revisions", [](JSON& c) { c["routes"][1]["baseRevision"] = std::string(64, 'b'); }, 1000,
         Code::format},
        {"a base revision in capitals", [](JSON& c) { c["routes"][2]["baseRevision"] = std::string(64, 'A'); }, 1000,
         Code::format},
        {"a base revision of 63 digits", [](JSON& c) { c["routes"][2]["baseRevision"] = std::string(63, 'a'); }, 1000,
         Code::format},
        {"an IPv6 address", [](JSON& c) { c["routes"][2]["expectedIPs"] = {"2001:db8::1"}; }, 1000, std::nullopt},
        {"a repeated address collapses into the set", ips({"203.0.113.5", "203.0.113.5"}), 1000, std::nullopt},
        {"a host name", ips({"r.example"}), 1000, Code::format},
        {"no address", ips(JSON::array()), 1000, Code::format},
        {"nine addresses",
         ips({"203.0.113.5", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
              "10.0.0.8"}),
         1000, Code::format},
        {"an address as a number", ips({1}), 1000, Code::format},
        {"a configuration that is an array", [](JSON& c) { c["routes"][2]["configuration"] = JSON::array(); }, 1000,
         Code::format},
        {"a configuration the route rules refuse",
         [](JSON& c) { c["routes"][2]["configuration"] = test::nativeRouteConfiguration("r.example"); }, 1000,
         Code::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own copy, because the changes edit the document in place.
        JSON document = nativeCatalogDocument(900, 1100);
        row.change(document);
        EXPECT_EQ(routingErrorOf([&] { (void)NativeCatalog::fromJSON(document.dump(), row.now); }), row.expected);
    }
    // The repeated address is one member of the set, equal to the restricted route's.
    JSON repeated = nativeCatalogDocument(900, 1100);
    // A repeated address is not an error. The reader collapses the list into a set, so two copies
    // equal the single address of "de-r" and the rule that a place's routes agree still holds.
    repeated["routes"][0]["expectedIPs"] = {"203.0.113.5", "203.0.113.5"};
    EXPECT_EQ(NativeCatalog::fromJSON(repeated.dump(), 1000).routes[0].expectedIPs,
              std::set<std::string>{"203.0.113.5"});
}

// Supplies replies that begin at the clock's present uptime, so a session opened here has its full
// lifetime ahead unless a test shifts the start.
class NativeSessionTest : public ::testing::Test {
protected:
    static constexpr std::int64_t serverDate = 1'700'000'000;

    // An empty bypass models a reply without any word on the bypass state; true means maintenance
    // and false means available.
    NativeServerReply reply(const JSON& document, std::optional<bool> bypass = std::nullopt) const {
        NativeServerReply result;
        result.data = document.dump();
        result.serverSeconds = serverDate;
        result.started = nativeUptimeSeconds(clock);
        result.bypassMaintenance = bypass;
        return result;
    }

    // The bypass flags are separate: bypassRequested is what the client asked for, bypass is what
    // the server answered.
    NativeAPISession open(const JSON& document, bool bypassRequested = false,
                          std::optional<bool> bypass = std::nullopt) const {
        return NativeAPISession::fromReply(reply(document, bypass), link, std::string(test::nativeInstallationID),
                                           bypassRequested, clock);
    }

    ModelClock clock; // at an uptime of 1000 s
    const Url link = *Url::parse("https://sub.quenvar.net/AbCdEf0123456789");
};

TEST_F(NativeSessionTest, AnOpenedSession) {
    // The document is 10 s old at the reply's Date and ends 60 s after it, the longest remaining
    // time that SessionRules accepts.
    const NativeAPISession session = open(nativeSessionDocument(serverDate - 10, serverDate + 60));
    EXPECT_EQ(session.bearer, test::nativeAccessToken);
    EXPECT_EQ(session.device, test::nativeInstallationID);
    EXPECT_EQ(session.catalog.validUntil, serverDate + 60);
    // 59 s remain after the Date's second: the deadline is that far past the request's start.
    EXPECT_EQ(session.deadline, 1000 + 59);
    EXPECT_EQ(session.lease.started, 1000);
    // Date has a resolution of whole seconds, so the server may already be almost a second further
    // on. Counting from serverDate + 1 takes the later end, and the session can expire early but
    // not late: 1000 + (60 - 1) = 1059.
    EXPECT_EQ(session.lease.serverAtStart, serverDate + 1);
    EXPECT_EQ(session.lease.deadline, session.deadline);
    // The NUL between link and installation keeps two different pairs from joining into the same
    // text. It is built with an explicit count because a plain "\0" literal would add nothing.
    EXPECT_EQ(session.subscriptionFingerprint,
              sha256(link.text() + std::string(1, '\0') + std::string(test::nativeInstallationID)));
    EXPECT_FALSE(session.bypassMaintenance);
}

TEST_F(NativeSessionTest, SessionRules) {
    struct Row {
        const char* name;
        JSON document;
        bool bypassRequested;
        std::optional<bool> bypass;
        std::optional<Code> expected;
    };
    // Takes the change by value and returns the edited document, so the table holds finished
    // documents, not functions.
    const auto changed = [](Change change) {
        JSON document = nativeSessionDocument(serverDate - 10, serverDate + 60);
        change(document);
        return document;
    };
    // The session may end at most 60 s after the Date, and must still have time left once the
    // Date's second is counted: serverDate + 1 leaves 1 - 1 = 0 s and is refused. Its end must
    // also equal the catalog's, so 59 against 60 is expired, not format. The maintenance row
    // passes an empty array as the document and still gets bypassMaintenance, so that state is
    // judged before the body is read, and just when the bypass was asked for.
    const Row rows[] = {
        {"expiresAt 60 s past the Date", changed([](JSON&) {}), false, std::nullopt, std::nullopt},
        {"expiresAt 61 s past the Date", nativeSessionDocument(serverDate - 10, serverDate + 61), false, std::nullopt,
         Code::expired},
        {"expiresAt at the Date", nativeSessionDocument(serverDate - 10, serverDate), false, std::nullopt,
         Code::expired},
        {"expiresAt one second past the Date", nativeSessionDocument(serverDate - 10, serverDate + 1), false,
         std::nullopt, Code::expired},
        {"expiresAt other than the catalog's validUntil", changed([](JSON& d) { d["expiresAt"] = serverDate + 59; }),
         false, std::nullopt, Code::expired},
        {"a token of 42 characters", changed([](JSON& d) { d["accessToken"] = std::string(42, 'T'); }), false,
         std::nullopt, Code::format},
        {"a token with a plus", changed([](JSON& d) { d["accessToken"] = std::string(42, 'T') + "+"; }), false,
         std::nullopt, Code::format},
        {"a key too many", changed([](JSON& d) { d["extra"] = true; }), false, std::nullopt, Code::format},
        {"another format", changed([](JSON& d) { d["format"] = "quenvar-native-catalog"; }), false, std::nullopt,
         Code::format},
        {"a catalog as text", changed([](JSON& d) { d["catalog"] = "{}"; }), false, std::nullopt, Code::format},
        {"a broken catalog", changed([](JSON& d) { d["catalog"]["routes"] = JSON::array(); }), false, std::nullopt,
         Code::format},
        {"maintenance with the bypass asked for", JSON::array(), true, true, Code::bypassMaintenance},
        {"maintenance without the bypass asked for", changed([](JSON&) {}), false, true, std::nullopt},
        {"the bypass asked for and available", changed([](JSON&) {}), true, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(routingErrorOf([&] { (void)open(row.document, row.bypassRequested, row.bypass); }), row.expected);
    }
    // When the bypass was not asked for, maintenance does not stop the session from opening, but
    // the state is kept for the caller.
    EXPECT_EQ(open(nativeSessionDocument(serverDate - 10, serverDate + 60), false, true).bypassMaintenance, true);
}

TEST_F(NativeSessionTest, TheClockOfTheReply) {
    const JSON document = nativeSessionDocument(serverDate - 10, serverDate + 60);
    struct Row {
        const char* name;
        double serverSeconds;
        double startedOffset; // the reply's start against the uptime now
        std::optional<Code> expected;
    };
    // The deadline is the start plus 59 s, and the clock stands at 1000. Begun 58 s ago, the reply
    // starts at 942 and lasts until 1001, so one second is left. Begun 59 s ago, it starts at 941
    // and ends at 1000, which is now, and that is too late.
    const Row rows[] = {
        {"begun just now", serverDate, 0, std::nullopt},
        {"begun 58 s ago", serverDate, -58, std::nullopt},
        // The catalog is read 59 s on: one second before its end, yet the session's deadline has passed.
        {"begun 59 s ago", serverDate, -59, Code::expired},
        {"begun in the future", serverDate, 5, Code::expired},
        {"a server time that is not a number", std::nan(""), 0, Code::expired},
        {"an infinite server time", std::numeric_limits<double>::infinity(), 0, Code::expired},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeServerReply value = reply(document);
        value.serverSeconds = row.serverSeconds;
        // The start moves instead of the clock, which has the same effect as a reply that took
        // that long to be handled.
        value.started += row.startedOffset;
        EXPECT_EQ(routingErrorOf([&] {
                      (void)NativeAPISession::fromReply(value, link, std::string(test::nativeInstallationID), false,
                                                        clock);
                  }),
                  row.expected);
    }
}

// Reuse asks for the same link, the same installation and a place in the catalog, and for more
// than 25 s left on both the session's deadline and the catalog.
TEST_F(NativeSessionTest, Reuse) {
    const NativeAPISession opened = open(nativeSessionDocument(serverDate - 10, serverDate + 60));
    struct Row {
        const char* name;
        std::string link;
        std::string installation;
        std::string place;
        double validUntil;    // the catalog's
        double deadlineShift; // added to the session's deadline
        std::chrono::milliseconds later;
        bool reusable;
    };
    const std::string same = link.text();
    const std::string id(test::nativeInstallationID);
    const double validUntil = serverDate + 60;
    // Each timing row moves the other limit out of the way. With 100 s added to the catalog, the
    // deadline decides: 1059 - 1033 = 26 s is enough, 1059 - 1034 = 25 s is not. With 100 s added
    // to the deadline, the catalog decides: 10 s after the start the server's time counts as
    // serverDate + 1 + 10, which leaves the 25 or 26 s added to it.
    const Row rows[] = {
        {"just opened", same, id, "nl", validUntil, 0, 0ms, true},
        {"another link", "https://sub.quenvar.net/AbCdEf0123456780", id, "nl", validUntil, 0, 0ms, false},
        {"another installation", same, "0123456789abcdef0123456789abcdee", "nl", validUntil, 0, 0ms, false},
        {"a place the catalog lacks", same, id, "fr", validUntil, 0, 0ms, false},
        // The deadline is 59 s after the start: 26 s left after 33 s, 25 s after 34 s.
        {"26 s of the deadline left", same, id, "nl", validUntil + 100, 0, 33s, true},
        {"25 s of the deadline left", same, id, "nl", validUntil + 100, 0, 34s, false},
        {"25 s of the catalog left", same, id, "nl", serverDate + 1 + 10 + 25, 100, 10s, false},
        {"26 s of the catalog left", same, id, "nl", serverDate + 1 + 10 + 26, 100, 10s, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row works on a copy, so the shifts do not add up from row to row.
        NativeAPISession session = opened;
        session.catalog.validUntil = row.validUntil;
        session.deadline += row.deadlineShift;
        // A new clock starts at the same 1000 s as the one that opened the session, so advancing
        // it gives the time since the request began.
        ModelClock later;
        later.advance(row.later);
        EXPECT_EQ(session.isReusable(*Url::parse(row.link), row.installation, row.place, later), row.reusable);
    }
    // A clock that seems to run backwards judges nothing.
    ModelClock earlier;
    // This puts the clock at 999 s, before the lease's start at 1000. The elapsed time would be
    // negative and the remaining time too long, so the session is refused although nothing else
    // differs.
    earlier.advance(-1s);
    EXPECT_FALSE(opened.isReusable(link, id, "nl", earlier));
}

TEST_F(NativeSessionTest, ProbeRequests) {
    const NativeAPISession session = open(nativeSessionDocument(serverDate - 10, serverDate + 60));
    const std::string challenge(32, 'c');
    // Route 0 is "de-1", an ordinary route, and its probe carries no bypass field. Route 1 below
    // is "de-r", a restricted one, and the field appears.
    const HTTPSRequest ordinary = session.probeRequest(session.catalog.routes[0], challenge, clock);
    EXPECT_EQ(ordinary.method, "GET");
    EXPECT_EQ(ordinary.url, "https://api.quenvar.net/native/v1/probe");
    EXPECT_EQ(ordinary.headers.first("Authorization"), "Bearer " + test::nativeAccessToken);
    EXPECT_EQ(ordinary.headers.first("X-Device-ID"), test::nativeInstallationID);
    EXPECT_EQ(ordinary.headers.first("X-Native-Route-ID"), "de-1");
    EXPECT_EQ(ordinary.headers.first("X-Native-Challenge"), challenge);
    EXPECT_FALSE(ordinary.headers.contains("X-Native-Bypass"));
    EXPECT_EQ(session.probeRequest(session.catalog.routes[1], challenge, clock).headers.first("X-Native-Bypass"), "1");

    NativeRoute stranger = session.catalog.routes[0];
    // Nothing but the id differs from a known route, and the refusal is expired, not format: the
    // route does not belong to this session's catalog.
    stranger.id = "fr-1";
    EXPECT_EQ(routingErrorOf([&] { (void)session.probeRequest(stranger, challenge, clock); }), Code::expired);
    ModelClock atDeadline;
    // At 1000 + 59 the clock stands exactly on the deadline, which already counts as past.
    atDeadline.advance(59s);
    EXPECT_EQ(routingErrorOf([&] { (void)session.probeRequest(session.catalog.routes[0], challenge, atDeadline); }),
              Code::expired);
}

TEST(NativeDocumentsTest, Capacity) {
    const NativeCatalog catalog = NativeCatalog::fromJSON(nativeCatalogDocument(900, 1100).dump(), 1000);
    // The weight is JSON and not an integer, so that a row can pass 7.5.
    const auto entry = [](std::string route, JSON weight, bool admit) {
        return JSON{{"routeID", std::move(route)}, {"weight", std::move(weight)}, {"admit", admit}};
    };
    // The base document is valid from 990 to 1040 and is read at 1000. Its "nl-1" entry shows the
    // valid form of a closed route: weight 0 and not admitted.
    const auto document = [&](Change change) {
        JSON d = {{"format", "quenvar-capacity"},
                  {"schemaVersion", 1},
                  {"catalogRevision", "rev-1"},
                  {"revision", "cap-1"},
                  {"generatedAt", 990},
                  {"validUntil", 1040},
                  {"routes", {entry("de-1", 5, true), entry("nl-1", 0, false)}}};
        change(d);
        return d.dump();
    };
    // The section repeats the snapshot's own times because the two must match: a validUntil of
    // 1041 against 1040 is refused.
    const JSON section = {
        {"generatedAt", 990}, {"validUntil", 1040}, {"routes", {{"de-1", {{"headroom", 0.5}, {"eligible", true}}}}}};
    const auto withSection = [&](Change change) {
        // The section is held by reference and the change by value, since the change is a
        // parameter that is gone when the returned function runs.
        return [&section, change](JSON& d) {
            // The section is copied in first, so the change edits the document's copy and the
            // shared one stays as it was.
            d["rebalance"] = section;
            change(d["rebalance"]);
        };
    };
    struct Row {
        const char* name;
        std::string json;
        bool rebalance;
        double catalogValidUntil;
        double now;
        std::optional<Code> expected;
    };
    // A snapshot may last 60 s, so 990 to 1050 passes and 1051 does not, and it is also refused
    // once the session's catalog has ended. Weight and admit must agree: 0 goes with false, and a
    // whole number from 1 to 1,000,000 goes with true. An empty route list is valid. The rebalance
    // section is an error when it was not asked for; its routes must form an object, and a
    // headroom of exactly 1.0 is still allowed.
    const Row rows[] = {
        {"as written", document([](JSON&) {}), false, 1100, 1000, std::nullopt},
        {"valid for 60 s", document([](JSON& d) { d["validUntil"] = 1050; }), false, 1100, 1000, std::nullopt},
        {"valid for 61 s", document([](JSON& d) { d["validUntil"] = 1051; }), false, 1100, 1000, Code::expired},
        {"now at validUntil", document([](JSON&) {}), false, 1100, 1040, Code::expired},
        {"the session catalog no longer valid", document([](JSON&) {}), false, 1000, 1000, Code::expired},
        {"an unusable session clock", document([](JSON&) {}), false, 1100, std::numeric_limits<double>::infinity(),
         Code::expired},
        {"no entries", document([](JSON& d) { d["routes"] = JSON::array(); }), false, 1100, 1000, std::nullopt},
        {"weight 0 admitted", document([&](JSON& d) { d["routes"][1] = entry("nl-1", 0, true); }), false, 1100, 1000,
         Code::format},
        {"weight 5 not admitted", document([&](JSON& d) { d["routes"][0] = entry("de-1", 5, false); }), false, 1100,
         1000, Code::format},
        {"weight 1000000", document([&](JSON& d) { d["routes"][0] = entry("de-1", 1000000, true); }), false, 1100, 1000,
         std::nullopt},
        {"weight 1000001", document([&](JSON& d) { d["routes"][0] = entry("de-1", 1000001, true); }), false, 1100, 1000,
         Code::format},
        {"weight 7.5", document([&](JSON& d) { d["routes"][0] = entry("de-1", 7.5, true); }), false, 1100, 1000,
         Code::format},
        {"a route the catalog lacks", document([&](JSON& d) { d["routes"][0] = entry("fr-1", 5, true); }), false, 1100,
         1000, Code::format},
        {"one route twice", document([&](JSON& d) { d["routes"][1] = entry("de-1", 5, true); }), false, 1100, 1000,
         Code::format},
        {"another catalog revision", document([](JSON& d) { d["catalogRevision"] = "rev-2"; }), false, 1100, 1000,
         Code::format},
        {"a section not asked for", document(withSection([](JSON&) {})), false, 1100, 1000, Code::format},
        {"a section asked for", document(withSection([](JSON&) {})), true, 1100, 1000, std::nullopt},
        {"a section one second off", document(withSection([](JSON& s) { s["validUntil"] = 1041; })), true, 1100, 1000,
         Code::format},
        {"a section naming a restricted route", document(withSection([](JSON& s) {
             // The route "de-r" is in the catalog, so being known there is not enough for an entry
             // in this section.
             s["routes"]["de-r"] = {{"headroom", 0.5}, {"eligible", true}};
         })),
         true, 1100, 1000, Code::format},
        {"headroom 1.0", document(withSection([](JSON& s) { s["routes"]["de-1"]["headroom"] = 1.0; })), true, 1100,
         1000, std::nullopt},
        {"headroom 1.0001", document(withSection([](JSON& s) { s["routes"]["de-1"]["headroom"] = 1.0001; })), true,
         1100, 1000, Code::format},
        {"section routes as an array", document(withSection([](JSON& s) { s["routes"] = JSON::array(); })), true, 1100,
         1000, Code::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(routingErrorOf([&] {
                      (void)NativeCapacitySnapshot::fromJSON(row.json, "rev-1", catalog.routes, row.rebalance,
                                                             row.catalogValidUntil, row.now);
                  }),
                  row.expected);
    }
    // A weight written 7.0 is 7; the section asked for but absent is empty.
    const NativeCapacitySnapshot read = NativeCapacitySnapshot::fromJSON(
        R"({"format":"quenvar-capacity","schemaVersion":1,"catalogRevision":"rev-1","revision":"c","generatedAt":990,)"
        R"("validUntil":1040,"routes":[{"routeID":"de-1","weight":7.0,"admit":true}]})",
        "rev-1", catalog.routes, true, 1100, 1000);
    // A float with a whole value is accepted as an integer, in contrast to the 7.5 in the table.
    EXPECT_EQ(read.weights, (std::map<std::string, std::int64_t>{{"de-1", 7}}));
    EXPECT_EQ(read.validUntil, 1040);
    // Asking for the section does not make it mandatory: without it the map is empty and reading
    // still succeeds.
    EXPECT_TRUE(read.rebalance.empty());
    const NativeCapacitySnapshot sampled = NativeCapacitySnapshot::fromJSON(document(withSection([](JSON&) {})),
                                                                            "rev-1", catalog.routes, true, 1100, 1000);
    EXPECT_EQ(sampled.rebalance, (std::map<std::string, NativeRebalanceResource>{{"de-1", {0.5, true}}}));
}

TEST(NativeDocumentsTest, RouteProof) {
    const NativeCatalog catalog = NativeCatalog::fromJSON(nativeCatalogDocument(900, 1100).dump(), 1000);
    // This refers into the catalog, which therefore has to outlive it.
    const NativeRoute& route = catalog.routes[0];
    const std::string challenge(32, 'c');
    // The base proof answers the challenge for "de-1" and is observed at 1000, the time at which
    // the rows verify it. The padding must be exactly 1024 characters, so one fewer or one more is
    // refused.
    const auto proof = [&](Change change) {
        JSON d = {{"format", "quenvar-route-proof"},
                  {"schemaVersion", 1},
                  {"catalogRevision", "rev-1"},
                  {"routeID", "de-1"},
                  {"challenge", challenge},
                  {"observedIP", "203.0.113.5"},
                  {"observedAt", 1000},
                  {"padding", std::string(1024, 'x')}};
        change(d);
        return d.dump();
    };
    struct Row {
        const char* name;
        std::string proof;
        std::optional<Code> expected;
    };
    // The observation must lie less than 15 s from now on either side: 986 and 1014 pass, 985 and
    // 1015 do not. Route, challenge, catalog revision and address each have to match, so a genuine
    // proof for another route or an earlier challenge does not count.
    const Row rows[] = {
        {"as written", proof([](JSON&) {}), std::nullopt},
        {"observed 14 s before", proof([](JSON& d) { d["observedAt"] = 986; }), std::nullopt},
        {"observed 14 s after", proof([](JSON& d) { d["observedAt"] = 1014; }), std::nullopt},
        {"observed 15 s after", proof([](JSON& d) { d["observedAt"] = 1015; }), Code::format},
        {"observed 15 s before", proof([](JSON& d) { d["observedAt"] = 985; }), Code::format},
        {"1023 padding characters", proof([](JSON& d) { d["padding"] = std::string(1023, 'x'); }), Code::format},
        {"1025 padding characters", proof([](JSON& d) { d["padding"] = std::string(1025, 'x'); }), Code::format},
        {"an address outside the expected ones", proof([](JSON& d) { d["observedIP"] = "203.0.113.6"; }), Code::format},
        {"another route", proof([](JSON& d) { d["routeID"] = "nl-1"; }), Code::format},
        {"another challenge", proof([](JSON& d) { d["challenge"] = std::string(32, 'd'); }), Code::format},
        {"another catalog revision", proof([](JSON& d) { d["catalogRevision"] = "rev-2"; }), Code::format},
        {"8,193 bytes", proof([](JSON& d) { d["padding"] = std::string(8193, ' '); }), Code::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(routingErrorOf([&] { (void)route.verifyProof(row.proof, "rev-1", challenge, 1000); }), row.expected);
    }
    // On success the observed address is returned, so the caller learns which of the expected ones
    // was seen.
    EXPECT_EQ(route.verifyProof(proof([](JSON&) {}), "rev-1", challenge, 1000), "203.0.113.5");
    // A time that is not a number gives format here, whereas the catalog reader reports expired
    // for it.
    EXPECT_EQ(routingErrorOf([&] { (void)route.verifyProof(proof([](JSON&) {}), "rev-1", challenge, std::nan("")); }),
              Code::format);
}

TEST(NativeDocumentsTest, ProbeEndpoint) {
    const std::string password = encodeBase64URLUnpadded(std::string(32, '\x5a'));
    // Thirty-two bytes are 256 bits, while 43 characters carry 258, which leaves the two spare
    // bits used below.
    ASSERT_EQ(password.size(), 43u);
    // The last digit carries two spare bits: a neighbour with them set decodes to the same bytes.
    std::string spare = password;
    // The last digit here is 'o', value 40 or 101000 in binary. The next one, 'p', is 41 or
    // 101001: the upper four bits are the same and one spare bit is set. Accepting it would give
    // one password two spellings.
    spare.back() = static_cast<char>(spare.back() + 1);
    struct Row {
        const char* name;
        std::string data;
        std::optional<Code> expected;
    };
    // The port goes in as raw JSON text, so a row can make it a boolean, a fraction or a quoted
    // string.
    const auto endpoint = [](std::string port, const std::string& secret) {
        return R"({"port":)" + port + R"(,"password":")" + secret + R"("})";
    };
    // Ports from 1025 to 65535 are accepted. The size limit covers the whole text: the endpoint
    // itself is 70 bytes long, so 58 trailing spaces reach 128 and pass, and 59 are refused,
    // although JSON allows trailing blanks.
    const Row rows[] = {
        {"port 1025", endpoint("1025", password), std::nullopt},
        {"port 65535", endpoint("65535", password), std::nullopt},
        {"port 1024", endpoint("1024", password), Code::format},
        {"port 65536", endpoint("65536", password), Code::format},
        {"port true", endpoint("true", password), Code::format},
        {"port 1025.5", endpoint("1025.5", password), Code::format},
        {"port as text", endpoint("\"1025\"", password), Code::format},
        {"spare bits set", endpoint("1025", spare), Code::format},
        {"44 characters", endpoint("1025", password + "A"), Code::format},
        {"a key too many", R"({"port":1025,"password":")" + password + R"(","x":1})", Code::format},
        {"129 bytes", endpoint("1025", password) + std::string(129 - endpoint("1025", password).size(), ' '),
         Code::format},
        {"128 bytes", endpoint("1025", password) + std::string(128 - endpoint("1025", password).size(), ' '),
         std::nullopt},
        {"empty", "", Code::format},
        {"an array", "[1025]", Code::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(routingErrorOf([&] { (void)NativeProbeEndpoint::parse(row.data); }), row.expected);
    }
    // A port written 1025.0 has a whole value and reads as 1025, unlike 1025.5 above.
    EXPECT_EQ(NativeProbeEndpoint::parse(endpoint("1025.0", password)), (NativeProbeEndpoint{1025, password}));
    // Broken JSON leaves as the library's own parse_error, which routingErrorOf does not catch, so
    // a caller has to handle both kinds of exception. Empty input is different: the table shows
    // that it gives format.
    EXPECT_THROW((void)NativeProbeEndpoint::parse("{"), nlohmann::json::parse_error);
}

} // namespace
} // namespace quenvar
