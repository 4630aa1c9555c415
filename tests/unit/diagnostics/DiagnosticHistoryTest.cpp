/*
 * Checks the diagnostic history of a run: numbered lines held in memory and mirrored to
 * current.log, with up to three earlier runs beside it as previous-1.log to previous-3.log.
 * Constructing a DiagnosticHistory rotates these files and reads the earlier runs; if that fails,
 * the report carries a line saying so and nothing is thrown. Lines recorded between beginAttempt
 * and the matching finishAttempt carry the attempt's identifier. The report is current after every
 * call, but the file is written separately, so the cases poll it or destroy the history before
 * they read it.
 */
#include "QuenvarCore/diagnostics/DiagnosticHistory.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/Redaction.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDirectory.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::ManualClock;
using test::TempDirectory;
using namespace std::chrono_literals;

// 2025-01-02T03:04:05.678Z
const Clock::WallTime referenceTime = Clock::WallTime(1735787045678ms);

// An empty line comes back as an empty string, which runLines needs to find the end of the run. A
// final line feed adds nothing, so the report, which has none, and the file, which has one, give
// the same count.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A recorded line taken apart: "<time> #<sequence> attempt=<id|none> <text>".
struct RecordedLine {
    std::string time;
    std::uint64_t sequence = 0;
    // Holds 16 lower-case hexadecimal digits, or "none" for a line recorded outside an attempt.
    std::string attempt;
    std::string text;
};

// Searches from left to right and takes the first match of each mark, so a " #" or " attempt="
// inside the text does no harm. "T #7 attempt=none a b" gives time "T", sequence 7, attempt "none"
// and text "a b".
std::optional<RecordedLine> parseLine(const std::string& line) {
    const std::size_t hash = line.find(" #");
    const std::size_t attempt = line.find(" attempt=", hash == std::string::npos ? 0 : hash);
    if (hash == std::string::npos || attempt == std::string::npos) {
        return std::nullopt;
    }
    // The 9 here and below is the length of " attempt=", and the 2 below that of " #".
    const std::size_t textStart = line.find(' ', attempt + 9);
    if (textStart == std::string::npos) {
        return std::nullopt;
    }
    RecordedLine parsed;
    parsed.time = line.substr(0, hash);
    // stoull throws if no digit follows the mark, so such a line ends the test with an exception
    // instead of coming back as nullopt.
    parsed.sequence = std::stoull(line.substr(hash + 2, attempt - hash - 2));
    parsed.attempt = line.substr(attempt + 9, textStart - attempt - 9);
    parsed.text = line.substr(textStart + 1);
    return parsed;
}

// The recorded lines of this run in a report, the title and the failed-attempt section left out.
std::vector<RecordedLine> runLines(const std::string& report) {
    std::vector<RecordedLine> lines;
    const std::vector<std::string> all = splitLines(report);
    // Index 0 is the title. The first empty line ends the run, because the report sets the
    // failed-attempt section off with one.
    for (std::size_t index = 1; index < all.size() && !all[index].empty(); ++index) {
        if (std::optional<RecordedLine> line = parseLine(all[index])) {
            lines.push_back(*line);
        } else {
            ADD_FAILURE() << "unparsable line: " << all[index];
        }
    }
    return lines;
}

// The newest line of the run itself, even when a failed-attempt section follows it in the report;
// empty if nothing has been recorded.
std::string lastText(const DiagnosticHistory& history) {
    const std::vector<RecordedLine> lines = runLines(history.report());
    return lines.empty() ? std::string() : lines.back().text;
}

// Upper-case digits are refused: the identifier is compared exactly, so its one spelling matters.
bool isAttemptId(std::string_view id) {
    return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(DiagnosticHistory, DirectoryIsDiagnosticsInTheApplicationFolderOfTheDataHome) {
    UserPaths paths;
    paths.dataHome = "/home/user/.local/share";
    EXPECT_EQ(DiagnosticHistory::directory("QuenvarVPN", paths), "/home/user/.local/share/QuenvarVPN/Diagnostics");
}

TEST(DiagnosticHistory, TitleAndLineFormUseUtcIsoTimes) {
    TempDirectory dir;
    ManualClock clock(referenceTime);
    DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.4.2", clock);
    history.record("app.launch; version=1.4.2");
    // The title keeps the time of construction in whole seconds, while every line takes the time
    // of its own record call, with milliseconds. Moving the clock by an hour tells the two apart.
    clock.setWall(referenceTime + 1h);
    history.record("session.phase; from=disconnected; to=connecting");

    EXPECT_EQ(history.report(), "2025-01-02T03:04:05Z Quenvar macOS 1.4.2\n"
                                "2025-01-02T03:04:05.678Z #1 attempt=none app.launch; version=1.4.2\n"
                                "2025-01-02T04:04:05.678Z #2 attempt=none session.phase; from=disconnected; "
                                "to=connecting");
}

// The title is redacted like every file text, except for the header's trailing version; log lines keep the rule
// that a four-part number is an address.
TEST(DiagnosticHistory, TitleKeepsTheHeadersTrailingVersion) {
    struct Case {
        const char* name;
        const char* header;
        const char* title; // after the date and a space
    };
    // A version escapes redaction only at the very end, standing alone or after a space, and not
    // as the value of a secret key or a bearer. Five groups survive for another reason: they do
    // not have the form of an address.
    const Case cases[] = {
        {"four-part version", "Quenvar macOS 1.2.3.4", "Quenvar macOS 1.2.3.4"},
        {"version with a build number", "Quenvar macOS 1.4.2 (87)", "Quenvar macOS 1.4.2 (87)"},
        {"the header is only a version", "1.2.3.4", "1.2.3.4"},
        {"the rest is still redacted", "Quenvar https://a.example/x 203.0.113.5 1.2.3.4",
         "Quenvar [redacted] [redacted] 1.2.3.4"},
        {"a four-part number before the end", "Quenvar 1.2.3.4 macOS", "Quenvar [redacted] macOS"},
        {"glued to a word", "Quenvar macOS/1.2.3.4", "Quenvar macOS/[redacted]"},
        {"the value of a secret key", "Quenvar password= 1.2.3.4", "Quenvar password= [redacted]"},
        {"after a bearer", "Quenvar Bearer 1.2.3.4", "Quenvar Bearer [redacted]"},
        {"five groups are no version", "Quenvar 1.2.3.4.5", "Quenvar 1.2.3.4.5"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        ManualClock clock(referenceTime);
        DiagnosticHistory history(dir.path("Diagnostics"), row.header, clock);
        // The same digits that the title may keep are redacted here, although they end the line
        // too.
        history.record("app.launch; build 1.2.3.4");
        const std::vector<std::string> lines = splitLines(history.report());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string("2025-01-02T03:04:05Z ") + row.title);
        EXPECT_EQ(parseLine(lines[1]).value().text, "app.launch; build [redacted]");
    }
    // A long header is cut with its version kept whole at the end.
    TempDirectory dir;
    // The version is set aside and the x are cut instead: the date and its space take 21 of the
    // 1800 scalars, " 1.4.2 (87)" takes 11, and 1768 x remain.
    DiagnosticHistory history(dir.path("Diagnostics"), std::string(2000, 'x') + " 1.4.2 (87)");
    const std::string title = splitLines(history.report()).front();
    EXPECT_EQ(unicode::scalars(title).size(), 1800u);
    EXPECT_TRUE(title.ends_with("xxx 1.4.2 (87)")) << title.substr(title.size() - 40);
}

TEST(DiagnosticHistory, RotationOverFiveRunsKeepsThreeEarlierRunsNewestFirst) {
    TempDirectory dir(0000); // no umask help: every mode below is set by the history itself
    const std::filesystem::path diagnostics = dir.path("data/QuenvarVPN/Diagnostics");
    ManualClock clock(referenceTime);
    // Run 1 starts on 2 January and each run a day later, so run 3 is dated 2025-01-04. The single
    // digit after the zero is enough for five runs.
    auto title = [](int run) {
        return "2025-01-0" + std::to_string(run + 1) + "T03:04:05Z Quenvar macOS 1." + std::to_string(run);
    };

    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        clock.setWall(referenceTime + std::chrono::hours(24 * (run - 1)));
        {
            DiagnosticHistory history(diagnostics, "Quenvar macOS 1." + std::to_string(run), clock);
            std::vector<std::string> titles;
            for (const DiagnosticHistory::Entry& entry : history.previous()) {
                titles.push_back(entry.title);
                // An entry's text is the whole file, title line included, so the title must be its
                // first line.
                EXPECT_EQ(entry.text.rfind(entry.title + "\n", 0), 0u) << entry.text;
            }
            std::vector<std::string> expected;
            // Lists the titles newest first and at most three of them: run 3 expects 2 and 1, run
            // 5 expects 4, 3 and 2, and run 1 none.
            for (int earlier = run - 1; earlier >= 1 && earlier >= run - 3; --earlier) {
                expected.push_back(title(earlier));
            }
            EXPECT_EQ(titles, expected);
            if (!history.previous().empty()) {
                // The lines of the run just ended have to be there as well as its title, so its
                // history must have written them out before it was gone.
                EXPECT_NE(history.previous().front().text.find("work of run " + std::to_string(run - 1)),
                          std::string::npos);
            }
            history.record("work of run " + std::to_string(run));
        }
        std::vector<std::string> files = {"current.log"};
        // Run 2 finds one earlier file and run 4 three. At run 5 it stays at three, and the file
        // of run 1 is gone.
        for (int earlier = 1; earlier <= std::min(run - 1, 3); ++earlier) {
            files.push_back("previous-" + std::to_string(earlier) + ".log");
        }
        EXPECT_EQ(dir.list("data/QuenvarVPN/Diagnostics"), files);
        EXPECT_EQ(dir.readMode("data/QuenvarVPN/Diagnostics"), 0700u);
        // The folder above did not exist either; it has to be created just as private.
        EXPECT_EQ(dir.readMode("data/QuenvarVPN"), 0700u);
        for (const std::string& file : files) {
            EXPECT_EQ(dir.readMode("data/QuenvarVPN/Diagnostics/" + file), 0600u) << file;
        }
        const std::string current = dir.readFile("data/QuenvarVPN/Diagnostics/current.log");
        EXPECT_EQ(current.rfind(title(run) + "\n", 0), 0u) << current;
        EXPECT_NE(current.find(" work of run " + std::to_string(run) + "\n"), std::string::npos) << current;
    }
}

// A directory at one of the names blocks the rotation: it ends before anything is moved, the earlier runs stay
// where they are and are still read, and this run is kept in memory only.
TEST(DiagnosticHistory, ABlockedShiftEndsTheRotationWithNothingRenamedOver) {
    struct Case {
        const char* name;
        std::array<const char*, 4> entries; // current.log, previous-1...3.log: a run's title, "dir" or none
        std::vector<std::string> previous;  // the titles read
    };
    // The titles read skip the directory and go on behind it. Run C is not among them: it is still
    // in current.log, and only a finished rotation would have made it an earlier run.
    const Case cases[] = {
        {"directory at previous-2.log", {"run C", "run B", "dir", nullptr}, {"run B"}},
        {"directory at previous-1.log", {"run C", "dir", "run B", "run A"}, {"run B", "run A"}},
        {"directory at previous-3.log", {"run C", "run B", "run A", "dir"}, {"run B", "run A"}},
    };
    const std::array<std::string, 4> names = {"current.log", "previous-1.log", "previous-2.log", "previous-3.log"};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        for (std::size_t index = 0; index < names.size(); ++index) {
            // A null entry leaves a gap, so that the rotation also meets a missing file.
            if (row.entries[index] == nullptr) {
                continue;
            }
            if (std::string_view(row.entries[index]) == "dir") {
                dir.makeDirectory("Diagnostics/" + names[index]);
            } else {
                dir.writeFile("Diagnostics/" + names[index], std::string(row.entries[index]) + "\nits lines\n");
            }
        }
        {
            DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
            std::vector<std::string> titles;
            for (const DiagnosticHistory::Entry& entry : history.previous()) {
                titles.push_back(entry.title);
            }
            EXPECT_EQ(titles, row.previous);
            history.record("kept in memory");
            std::vector<std::string> texts;
            for (const RecordedLine& line : runLines(history.report())) {
                texts.push_back(line.text);
            }
            // The notice was recorded during construction and therefore precedes the first line of
            // the caller.
            EXPECT_EQ(texts, (std::vector<std::string>{"diagnostics.history-unavailable; step=rotate; errno=" +
                                                           std::to_string(EISDIR),
                                                       "kept in memory"}));
        }
        // Every entry is where it was, with the same contents.
        for (std::size_t index = 0; index < names.size(); ++index) {
            SCOPED_TRACE(names[index]);
            const std::filesystem::path path = dir.path("Diagnostics/" + names[index]);
            // The words "none" and "dir" cannot be mistaken for contents, as every file written
            // above contains line feeds. Looking after the history is gone also catches a late
            // write: current.log must still hold run C.
            std::string found = "none";
            // Asked first, because exists is true for a directory as well.
            if (std::filesystem::is_directory(path)) {
                found = "dir";
            } else if (std::filesystem::exists(path)) {
                found = dir.readFile("Diagnostics/" + names[index]);
            }
            std::string expected = "none";
            if (row.entries[index] != nullptr) {
                expected = row.entries[index];
                if (expected != "dir") {
                    expected += "\nits lines\n";
                }
            }
            EXPECT_EQ(found, expected);
        }
    }
}

// Each row plants one foreign entry at a name the rotation uses. The history has to get it out of
// the way without opening it to others' data or touching the file behind it, and then work as
// usual.
TEST(DiagnosticHistory, EntriesThatAreNotOurPrivateFilesAreNeitherFollowedNorRead) {
    struct Case {
        const char* name;
        const char* entry;
        enum { symlink, fifo, hardLink } kind;
    };
    const Case cases[] = {
        {"symlink at current.log", "current.log", Case::symlink},
        {"symlink at previous-1.log", "previous-1.log", Case::symlink},
        {"symlink at previous-3.log", "previous-3.log", Case::symlink},
        {"FIFO at previous-2.log", "previous-2.log", Case::fifo},
        {"second hard link at previous-1.log", "previous-1.log", Case::hardLink},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        dir.writeFile("outside/secret.log", "SECRET first line\n", 0644);
        // Deliberately wider than the history wants, so that the 0700 below shows an existing
        // directory being narrowed.
        dir.makeDirectory("Diagnostics", 0755);
        const std::string planted = std::string("Diagnostics/") + row.entry;
        switch (row.kind) {
        case Case::symlink:
            dir.plantSymlink(dir.path("outside/secret.log"), planted);
            break;
        case Case::fifo:
            // Opening a FIFO for reading normally blocks until a writer comes, and none does here,
            // so a careless open would hang the test.
            dir.plantFIFO(planted);
            break;
        case Case::hardLink:
            // Not a link that O_NOFOLLOW could refuse: both names share one inode, so writing or
            // changing the mode through the planted name would alter the outside file.
            dir.plantHardLink("outside/secret.log", planted);
            break;
        }
        {
            DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
            EXPECT_TRUE(history.previous().empty());
            history.record("after start");
            // Unlike a directory at one of the names, these entries do not stop the rotation, and
            // the run goes to disk.
            EXPECT_EQ(history.report().find("history-unavailable"), std::string::npos) << history.report();
        }
        EXPECT_EQ(dir.readFile("outside/secret.log"), "SECRET first line\n");
        EXPECT_EQ(dir.readMode("outside/secret.log"), 0644u);
        EXPECT_EQ(dir.readMode("Diagnostics"), 0700u);
        EXPECT_EQ(dir.readMode("Diagnostics/current.log"), 0600u);
        EXPECT_NE(dir.readFile("Diagnostics/current.log").find("after start"), std::string::npos);
        // The planted entry is gone unless our own rotation put a file of ours at that name.
        for (const std::string& name : dir.list("Diagnostics")) {
            // The outside file is 0644, so a second name for it that survived would show by its
            // mode as well as by its text.
            EXPECT_EQ(dir.readMode("Diagnostics/" + name), 0600u) << name;
            EXPECT_EQ(dir.readFile("Diagnostics/" + name).find("SECRET"), std::string::npos) << name;
        }
    }
}

TEST(DiagnosticHistory, LinkedDirectoryIsRefusedAndTheHistoryStaysInMemory) {
    TempDirectory dir;
    dir.makeDirectory("elsewhere");
    dir.plantSymlink(dir.path("elsewhere"), "Diagnostics");
    DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
    history.record("kept in memory");
    // The link leads to an existing directory, so only the refusal to go through it keeps this one
    // empty.
    EXPECT_TRUE(dir.list("elsewhere").empty());
    const std::vector<RecordedLine> lines = runLines(history.report());
    ASSERT_EQ(lines.size(), 2u);
    // O_DIRECTORY|O_NOFOLLOW on a link: Linux answers ENOTDIR.
    EXPECT_EQ(lines[0].text, "diagnostics.history-unavailable; step=open directory; errno=" + std::to_string(ENOTDIR));
    EXPECT_EQ(lines[1].text, "kept in memory");
}

TEST(DiagnosticHistory, UnwritableDirectoryNeverFailsTowardsTheCaller) {
    TempDirectory dir;
    // A regular file in the middle of the path makes mkdir fail for root as well, which missing
    // write permission would not do.
    dir.writeFile("blocker", "a regular file where a directory should be\n");
    ManualClock clock(referenceTime);
    // Optional, so that the history can be destroyed before the directory is listed.
    std::optional<DiagnosticHistory> history;
    ASSERT_NO_THROW(history.emplace(dir.path("blocker/QuenvarVPN/Diagnostics"), "Quenvar macOS 1.0", clock));
    history->record("still recorded");
    const std::string id = history->beginAttempt("connect", false, false, false, "NL");
    history->finishAttempt(id, "failed");

    EXPECT_TRUE(history->previous().empty());
    const std::vector<std::string> lines = splitLines(history->report());
    // Not an exact count, because the two lines of the attempt follow the three compared below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2025-01-02T03:04:05Z Quenvar macOS 1.0");
    EXPECT_EQ(lines[1], "2025-01-02T03:04:05.678Z #1 attempt=none diagnostics.history-unavailable; step=mkdir; errno=" +
                            std::to_string(ENOTDIR));
    EXPECT_EQ(lines[2], "2025-01-02T03:04:05.678Z #2 attempt=none still recorded");
    history.reset();
    // Destruction must not make another try that leaves something behind.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"blocker"});
}

TEST(DiagnosticHistory, AttemptLinesAreExact) {
    struct Case {
        const char* name;
        const char* kind;
        bool automaticSelection;
        bool requestedBypass;
        bool automaticBypass;
        const char* country;
        const char* outcome;
        const char* context; // after "attempt.context; id=<id>"
    };
    // The rows set each flag at least once, so that two of them swapped in the line would show. An
    // empty country is written as "unknown".
    const Case cases[] = {
        {"connect, automatic, country", "connect", true, false, false, "DE", "connected",
         "; kind=connect; selection=auto; country=DE; requested-bypass=false; automatic-bypass=false; "
         "effective-mode=see-runtime-evidence"},
        {"import, manual, bypass requested", "import", false, true, false, "unknown", "succeeded",
         "; kind=import; selection=manual; country=unknown; requested-bypass=true; automatic-bypass=false; "
         "effective-mode=see-runtime-evidence"},
        {"empty country reads unknown", "connect", false, false, true, "", "cancelled",
         "; kind=connect; selection=manual; country=unknown; requested-bypass=false; automatic-bypass=true; "
         "effective-mode=see-runtime-evidence"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
        history.record("before");
        const std::string id = history.beginAttempt(row.kind, row.automaticSelection, row.requestedBypass,
                                                    row.automaticBypass, row.country);
        EXPECT_TRUE(isAttemptId(id)) << id;
        history.record("during");
        history.finishAttempt(id, row.outcome);
        history.record("after");

        const std::vector<RecordedLine> lines = runLines(history.report());
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0].attempt, "none");
        EXPECT_EQ(lines[1].text, "attempt.context; id=" + id + row.context);
        // The context and the result line bear the identifier too: the attempt is opened before
        // the first is recorded and closed only after the second.
        EXPECT_EQ(lines[1].attempt, id);
        EXPECT_EQ(lines[2].text, "during");
        EXPECT_EQ(lines[2].attempt, id);
        EXPECT_EQ(lines[3].text, "attempt.result; id=" + id + "; outcome=" + row.outcome);
        EXPECT_EQ(lines[3].attempt, id);
        EXPECT_EQ(lines[4].text, "after");
        EXPECT_EQ(lines[4].attempt, "none");
        for (std::size_t index = 0; index < lines.size(); ++index) {
            // One counter serves all lines, within an attempt or outside, and starts at 1 without
            // gaps.
            EXPECT_EQ(lines[index].sequence, index + 1);
        }
    }
}

TEST(DiagnosticHistory, AttemptIdentifiersAreFresh) {
    TempDirectory dir;
    DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
    const std::string first = history.beginAttempt("connect", false, false, false, "DE");
    const std::string second = history.beginAttempt("connect", false, false, false, "DE");
    EXPECT_NE(first, second);
    // A new attempt replaces the open one: the older identifier no longer closes anything.
    history.finishAttempt(first, "failed");
    // Had the older identifier still counted, an attempt.result line would now be the last;
    // instead it is still the context line of the second attempt.
    EXPECT_EQ(lastText(history).rfind("attempt.context; id=" + second, 0), 0u);
}

TEST(DiagnosticHistory, FinishWithAnotherIdentifierChangesNothing) {
    TempDirectory dir;
    DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
    const std::string id = history.beginAttempt("connect", false, false, false, "DE");
    const std::string before = history.report();
    std::string upper = id;
    for (char& character : upper) {
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    for (const std::string& wrong :
         {std::string("0000000000000000"), std::string(), upper, id + "0", id.substr(0, 15)}) {
        SCOPED_TRACE("finish with \"" + wrong + "\"");
        history.finishAttempt(wrong, "failed");
        // Comparing the whole report covers a stray result line and a failed-attempt section at
        // once.
        EXPECT_EQ(history.report(), before);
    }
    history.record("still inside");
    // The failed tries must not have closed the attempt either, so a line recorded now still
    // carries its identifier.
    EXPECT_EQ(runLines(history.report()).back().attempt, id);

    history.finishAttempt(id, "connected");
    EXPECT_EQ(lastText(history), "attempt.result; id=" + id + "; outcome=connected");
    // Closed now: a second finish of the same attempt is a wrong identifier too.
    const std::string closed = history.report();
    history.finishAttempt(id, "failed");
    EXPECT_EQ(history.report(), closed);
    // The second finish said "failed", yet an attempt already closed as connected does not become
    // the last failed one.
    EXPECT_EQ(closed.find("diagnostics.last-failed-attempt"), std::string::npos);
}

TEST(DiagnosticHistory, FailedAttemptStaysInTheReportAfterItsLinesLeaveTheRun) {
    TempDirectory dir;
    DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
    const std::string failed = history.beginAttempt("connect", false, false, false, "DE");
    history.record("helper said no");
    history.finishAttempt(failed, "failed");
    const std::string succeeded = history.beginAttempt("connect", false, false, false, "NL");
    history.record("helper said yes");
    history.finishAttempt(succeeded, "connected");
    // As many lines as the run can hold, which pushes out everything recorded before. What the
    // report still shows of the failed attempt must come from a copy kept apart from the run.
    for (std::size_t index = 0; index < DiagnosticHistory::maxRunLines; ++index) {
        history.record("filler " + std::to_string(index));
    }

    const std::string report = history.report();
    EXPECT_EQ(report.find("helper said yes"), std::string::npos) << "the run keeps only its newest lines";
    // The two line feeds make the empty line at which runLines stops.
    const std::string marker = "\n\ndiagnostics.last-failed-attempt; id=" + failed + "\n";
    const std::size_t section = report.find(marker);
    ASSERT_NE(section, std::string::npos) << report.substr(report.size() - 400);
    std::vector<RecordedLine> lines;
    for (const std::string& line : splitLines(report.substr(section + marker.size()))) {
        // Nothing but the attempt's own lines may follow the marker: value throws on one that does
        // not have the form of a recorded line.
        lines.push_back(parseLine(line).value());
    }
    // Context, one line in between and the result. Neither the attempt that succeeded nor the
    // filler has got in.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text.rfind("attempt.context; id=" + failed + "; kind=connect;", 0), 0u);
    EXPECT_EQ(lines[1].text, "helper said no");
    EXPECT_EQ(lines[2].text, "attempt.result; id=" + failed + "; outcome=failed");

    // A later failure takes its place.
    const std::string later = history.beginAttempt("import", false, false, false, "");
    history.finishAttempt(later, "failed");
    EXPECT_NE(history.report().find("diagnostics.last-failed-attempt; id=" + later + "\n"), std::string::npos);
    EXPECT_EQ(history.report().find("diagnostics.last-failed-attempt; id=" + failed), std::string::npos);
}

TEST(DiagnosticHistory, LinesAreRedactedThenJoinedThenCut) {
    const std::string filler(1780, 'x'); // not a hexadecimal digit: a long hex run is redacted itself
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // The order of the steps shows in the lengths. Two CR LF in a row give two spaces, not four or
    // one. In the last row the key ends at scalar 1790 and "[redacted]" fills the line to exactly
    // 1800, so the cut takes nothing away.
    const Case cases[] = {
        {"line breaks, CR LF as one", "one\r\ntwo\nthree\rfour\r\n\r\nfive", "one two three four  five"},
        {"Unicode line separators", "a\u2028b\u2029c\u0085d", "a b c d"},
        {"ill-formed UTF-8 repaired", "bad \xFF byte", "bad \uFFFD byte"},
        {"exactly 1800 scalars kept", std::string(1800, 'x'), std::string(1800, 'x')},
        {"cut at 1800 scalars", std::string(1801, 'x'), std::string(1800, 'x')},
        {"a multi-byte scalar at the cut stays whole", std::string(1799, 'x') + "\u00e9\u00e9",
         std::string(1799, 'x') + "\u00e9"},
        {"a four-byte scalar at the cut stays whole", std::string(1799, 'x') + "\U0001F600z",
         std::string(1799, 'x') + "\U0001F600"},
        // The secret begins before scalar 1800 and ends after it: redaction sees it whole.
        {"secret straddling the cut stays hidden", filler + " password=hunter2-very-secret-value",
         filler + " password=[redacted]"},
    };
    TempDirectory dir;
    // One history serves all rows, which works because lastText looks only at the newest line.
    DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        history.record(row.input);
        const std::string text = lastText(history);
        EXPECT_EQ(text, row.expected);
        // Counted in scalars, since the byte length may be larger: 1799 x and one two-byte letter
        // are 1800 scalars in 1801 bytes.
        EXPECT_LE(unicode::scalars(text).size(), 1800u);
        EXPECT_EQ(text.find("hunter"), std::string::npos);
    }
}

TEST(DiagnosticHistory, RunIsBoundedAndKeepsItsTitle) {
    TempDirectory dir;
    ManualClock clock(referenceTime);
    {
        DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0", clock);
        for (int index = 1; index <= 1500; ++index) {
            history.record("line " + std::to_string(index));
        }
        const std::vector<std::string> report = splitLines(history.report());
        ASSERT_EQ(report.size(), 1 + DiagnosticHistory::maxRunLines);
        EXPECT_EQ(report.front(), "2025-01-02T03:04:05Z Quenvar macOS 1.0");
        // The oldest lines go first: 1500 recorded and 1000 kept leave 501 as the first. Sequence
        // numbers are not given out again after lines are dropped.
        EXPECT_EQ(parseLine(report[1]).value().sequence, 501u);
        EXPECT_EQ(parseLine(report.back()).value().text, "line 1500");
    }
    const std::vector<std::string> file = splitLines(dir.readFile("Diagnostics/current.log"));
    // The title is not one of the counted lines; the file has it in front of the kept ones, as the
    // report does.
    ASSERT_EQ(file.size(), 1 + DiagnosticHistory::maxRunLines);
    EXPECT_EQ(file.front(), "2025-01-02T03:04:05Z Quenvar macOS 1.0");
    EXPECT_EQ(parseLine(file[1]).value().text, "line 501");
    EXPECT_EQ(parseLine(file.back()).value().text, "line 1500");
}

TEST(DiagnosticHistory, FileIsRewrittenWithoutWaitingForTheEnd) {
    TempDirectory dir;
    DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
    history.record("written soon");
    // The history is still alive while the file is polled, so the text cannot have come from a
    // final write on destruction. Five seconds is only the limit for a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (dir.readFile("Diagnostics/current.log").find("written soon") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(dir.readFile("Diagnostics/current.log").find(" written soon\n"), std::string::npos);
}

TEST(DiagnosticHistory, BurstOfTenThousandRecordsFromEightThreadsIsFast) {
    TempDirectory dir;
    constexpr int threads = 8;
    constexpr int perThread = 1250;
    // The measured time includes construction and destruction, and so the final write of the file,
    // not just the calls to record.
    const auto start = std::chrono::steady_clock::now();
    {
        DiagnosticHistory history(dir.path("Diagnostics"), "Quenvar macOS 1.0");
        std::vector<std::thread> workers;
        for (int thread = 0; thread < threads; ++thread) {
            // The number is captured by value because the loop goes on changing it. The history
            // can be captured by reference, as the workers are joined before it is destroyed.
            workers.emplace_back([&history, thread] {
                for (int index = 0; index < perThread; ++index) {
                    history.record("burst; thread=" + std::to_string(thread) + "; index=" + std::to_string(index) +
                                   "; elapsed-ms=12");
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";

    const std::vector<std::string> file = splitLines(dir.readFile("Diagnostics/current.log"));
    ASSERT_EQ(file.size(), 1 + DiagnosticHistory::maxRunLines);
    for (std::size_t index = 1; index < file.size(); ++index) {
        // With 8 times 1250 = 10000 records and 1000 kept, index 1 must be number 9001 and the
        // last 10000. The threads may interleave as they like, but the file has to be in sequence
        // order without gaps.
        EXPECT_EQ(parseLine(file[index]).value().sequence,
                  threads * perThread - DiagnosticHistory::maxRunLines + index);
    }
}

TEST(DiagnosticHistory, CountryCodeOfAFlag) {
    struct Case {
        const char* name;
        const char* flag;
        const char* code;
    };
    // A flag is a pair of regional indicators, which run from U+1F1E6 for A. U+1F1E9 is 3 further
    // on and gives D, U+1F1EA gives E. The whole string must be exactly one such pair: one or
    // three indicators, a trailing space or another emoji all give "unknown".
    const Case cases[] = {
        {"German flag", "\U0001F1E9\U0001F1EA", "DE"},
        {"Dutch flag", "\U0001F1F3\U0001F1F1", "NL"},
        {"plain letters", "DE", "unknown"},
        {"empty", "", "unknown"},
        {"one regional indicator", "\U0001F1E9", "unknown"},
        {"three regional indicators", "\U0001F1E9\U0001F1EA\U0001F1EA", "unknown"},
        {"flag with a trailing space", "\U0001F1E9\U0001F1EA ", "unknown"},
        {"other emoji", "\U0001F3F3\uFE0F", "unknown"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DiagnosticHistory::countryCode(row.flag), row.code);
    }
}

TEST(DiagnosticHistory, RedactIsTheRedactionOfEveryLine) {
    const std::string text = "login; password=hunter2; url=https://example.com/a";
    EXPECT_EQ(DiagnosticHistory::redact(text), redactDiagnosticText(text));
    // Equality alone would also hold if neither function redacted anything, so the secret's
    // absence is checked separately.
    EXPECT_EQ(DiagnosticHistory::redact(text).find("hunter2"), std::string::npos);
}

} // namespace
} // namespace quenvar
