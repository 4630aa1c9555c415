/*
 * Drives the revision floor pair through creation, reading and raising over two in-memory stores,
 * a global and a scoped one. Table rows script faults or outside moves into the stores, run one
 * operation, then compare its outcome and the exact list of raises each store received. Read
 * counts matter as much as values, because a hook tied to a chosen read places a change between
 * the pair's raise and its check. A second kind of store checks that threads sharing one pair take
 * turns.
 */
#include "QuenvarCore/runtime/NativeSystemExtensionRevisionFloor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Pair = NativeSystemExtensionRevisionFloor;

// A store in memory that can fail, lie or be moved by "another process" between the pair's steps.
class ScriptedStore : public NativeRevisionFloorStore {
public:
    explicit ScriptedStore(std::int64_t revision)
        : revision(revision) {}

    std::int64_t current() override {
        ++reads;
        // The hook runs after the count and before the failure check, so it can pick a read by
        // number and make that very read fail.
        if (beforeRead) {
            beforeRead(*this);
        }
        return readFails ? -1 : revision;
    }

    bool raise(std::int64_t to) override {
        // Recorded before any refusal, so refused and ignored raises still show in the expected
        // lists.
        raises.push_back(to);
        if (raiseFails) {
            return false;
        }
        if (!raiseIgnored) {
            revision = std::max(revision, to);
        }
        return true;
    }

    std::int64_t revision;
    bool readFails = false;
    bool raiseFails = false;
    // Answers true without moving: a store whose raise did not stick.
    bool raiseIgnored = false;
    std::function<void(ScriptedStore&)> beforeRead;
    int reads = 0;
    std::vector<std::int64_t> raises;
};

// Moves the store to `to` just before its `nth` read (counting from 1).
std::function<void(ScriptedStore&)> movesBeforeRead(int nth, std::int64_t to) {
    // The assignment goes straight to the field, so such a move doesn't appear in `raises`.
    return [nth, to](ScriptedStore& store) {
        if (store.reads == nth) {
            store.revision = to;
        }
    };
}

// One creation over stores that start at 4 (global) and 9 (scoped) unless the script changes them.
struct CreationCase {
    const char* name;
    std::function<void(ScriptedStore& global, ScriptedStore& scoped)> script;
    // The revision both hold afterwards; none when creation fails.
    std::optional<std::int64_t> result;
    std::vector<std::int64_t> globalRaises;
    std::vector<std::int64_t> scopedRaises;
};

// A pass reads both stores, raises both to the larger value and reads them again. When scoped
// moves once, from 9 to 12 at its second read, a second pass raises both to 12 and succeeds. When
// it moves on both passes it goes 9, 12, 15, and creation gives up. A raise that did not stick
// leaves 4 against 9 and fails after a single raise per store.
TEST(RevisionFloorPair, CreationBringsBothStoresToTheLargerInAtMostTwoPasses) {
    const CreationCase cases[] = {
        {"global 4, scoped 9", [](auto&, auto&) {}, 9, {9}, {9}},
        {"global 9, scoped 4", [](auto& g, auto& s) { std::swap(g.revision, s.revision); }, 9, {9}, {9}},
        {"equal", [](auto&, auto& s) { s.revision = 4; }, 4, {4}, {4}},
        {"global unreadable", [](auto& g, auto&) { g.readFails = true; }, std::nullopt, {}, {}},
        {"scoped unreadable", [](auto&, auto& s) { s.readFails = true; }, std::nullopt, {}, {}},
        {"global raise refused", [](auto& g, auto&) { g.raiseFails = true; }, std::nullopt, {9}, {}},
        {"scoped raise refused", [](auto&, auto& s) { s.raiseFails = true; }, std::nullopt, {9}, {9}},
        {"a raise that did not stick", [](auto& g, auto&) { g.raiseIgnored = true; }, std::nullopt, {9}, {9}},
        {"unreadable after the raise",
         [](auto& g, auto&) {
             g.beforeRead = [](ScriptedStore& s) {
                 s.readFails = s.reads == 2;
             };
         },
         std::nullopt,
         {9},
         {9}},
        {"scoped moved once meanwhile",
         [](auto&, auto& s) { s.beforeRead = movesBeforeRead(2, 12); },
         12,
         {9, 12},
         {9, 12}},
        {"moved on both passes",
         [](auto&, auto& s) {
             s.beforeRead = [](ScriptedStore& store) {
                 if (store.reads == 2 || store.reads == 4) {
                     store.revision += 3;
                 }
             };
         },
         std::nullopt,
         {9, 12},
         {9, 12}},
    };
    for (const CreationCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto global = std::make_shared<ScriptedStore>(4);
        auto scoped = std::make_shared<ScriptedStore>(9);
        // The script must run before construction, because the constructor itself does the reads
        // and raises under test.
        row.script(*global, *scoped);
        if (row.result) {
            const Pair pair(global, scoped);
            EXPECT_EQ(global->revision, *row.result);
            EXPECT_EQ(scoped->revision, *row.result);
        } else {
            EXPECT_THROW(Pair(global, scoped), Pair::Failure);
        }
        EXPECT_EQ(global->raises, row.globalRaises);
        EXPECT_EQ(scoped->raises, row.scopedRaises);
    }
    EXPECT_THROW(Pair(nullptr, std::make_shared<ScriptedStore>(0)), Pair::Failure);
}

TEST(RevisionFloorPair, CurrentIsTheLargerOrMinusOneWhenEitherFails) {
    auto global = std::make_shared<ScriptedStore>(3);
    auto scoped = std::make_shared<ScriptedStore>(3);
    Pair pair(global, scoped);
    // Set directly after creation had evened both at 3, so 8 can come only from a fresh read of
    // the stores.
    global->revision = 8;
    EXPECT_EQ(pair.current(), 8);
    scoped->revision = 11;
    EXPECT_EQ(pair.current(), 11);
    global->readFails = true;
    EXPECT_EQ(pair.current(), -1);
    global->readFails = false;
    scoped->readFails = true;
    EXPECT_EQ(pair.current(), -1);
}

struct RaiseCase {
    const char* name;
    std::function<void(ScriptedStore& global, ScriptedStore& scoped)> script;
    std::int64_t revision;
    bool raised;
    std::vector<std::int64_t> globalRaises;
    std::vector<std::int64_t> scopedRaises;
};

// The pair refuses anything below what the stores hold, so 3 and -1 cause no raise, while an equal
// 5 is passed on. Global goes first: if it refuses, scoped keeps its revision; if scoped refuses,
// global has already moved to 9.
TEST(RevisionFloorPair, RaiseRefusesALowerValueAndRaisesGlobalThenScoped) {
    const RaiseCase cases[] = {
        {"higher", [](auto&, auto&) {}, 9, true, {9}, {9}},
        {"equal", [](auto&, auto&) {}, 5, true, {5}, {5}},
        {"lower", [](auto&, auto&) {}, 3, false, {}, {}},
        {"negative", [](auto&, auto&) {}, -1, false, {}, {}},
        {"a store unreadable", [](auto&, auto& s) { s.readFails = true; }, 9, false, {}, {}},
        {"global refuses: scoped untouched", [](auto& g, auto&) { g.raiseFails = true; }, 9, false, {9}, {}},
        {"scoped refuses", [](auto&, auto& s) { s.raiseFails = true; }, 9, false, {9}, {9}},
        // The answer is whether both now hold exactly the revision.
        {"scoped moved past it meanwhile",
         [](auto&, auto& s) { s.beforeRead = movesBeforeRead(2, 20); },
         9,
         false,
         {9},
         {9}},
        {"a raise that did not stick", [](auto&, auto& s) { s.raiseIgnored = true; }, 9, false, {9}, {9}},
    };
    for (const RaiseCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto global = std::make_shared<ScriptedStore>(5);
        auto scoped = std::make_shared<ScriptedStore>(5);
        Pair pair(global, scoped);
        // Creation has already read both stores and raised them to 5. Without this reset those
        // raises would lead each list and `movesBeforeRead` would count from the wrong read.
        global->raises.clear();
        scoped->raises.clear();
        global->reads = scoped->reads = 0;
        row.script(*global, *scoped);
        EXPECT_EQ(pair.raise(row.revision), row.raised);
        EXPECT_EQ(global->raises, row.globalRaises);
        EXPECT_EQ(scoped->raises, row.scopedRaises);
    }
}

// A store that notices when two operations of the pair overlap.
class OverlapStore : public NativeRevisionFloorStore {
public:
    std::int64_t current() override {
        enter();
        return revision_.load();
    }
    bool raise(std::int64_t to) override {
        enter();
        revision_ = std::max(revision_.load(), to);
        return true;
    }
    bool overlapped() const { return overlapped_; }

private:
    void enter() {
        // `exchange` sets the flag and tells in one atomic step whether another caller was still
        // inside. `overlapped_` is never cleared, so a single meeting is remembered.
        if (inside_.exchange(true)) {
            overlapped_ = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside_ = false;
    }

    std::atomic<std::int64_t> revision_{0};
    std::atomic<bool> inside_{false};
    std::atomic<bool> overlapped_{false};
};

TEST(RevisionFloorPair, OperationsOfOnePairDoNotOverlap) {
    auto store = std::make_shared<OverlapStore>();
    // One store as both halves: any two calls at once would meet in it.
    Pair pair(store, store);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&pair, thread] {
            for (int round = 0; round < 25; ++round) {
                // The values run from 0 to 24 on the first thread and from 300 to 324 on the last,
                // so some raises may be refused as too low. The answers are ignored, since a
                // refused raise still reads the store.
                pair.raise(thread * 100 + round);
                pair.current();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(store->overlapped());
}

} // namespace
} // namespace quenvar
