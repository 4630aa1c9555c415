/*
 * Checks the core's output journal against real files, pipes, threads and a child process. A case
 * usually builds a journal on xray.log in a temporary directory with a clock that stands still,
 * feeds it through append or through a write end from makeOutputPipe, and reads the file back.
 * Piped text is written by a reader thread, so those cases poll with waitForLines before they
 * compare, while append is checked straight after it returns. The two cases about shutdown compare
 * counts from /proc/self/task and /proc/self/fd taken before and after, so they need Linux and a
 * process that is otherwise idle.
 */
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/WriteAll.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program; it hands the test's own environment on to the
// spawned shell.
extern char** environ;

namespace quenvar {
namespace {

using test::TempDirectory;
using namespace std::chrono_literals;

// 2025-01-02T03:04:05.678Z: the journal writes whole seconds.
const test::ManualClock fixedClock(Clock::WallTime(1735787045678ms));
// Has to agree with fixedClock: 03:04:05.678 is cut to 03:04:05, not rounded up to 06. The
// trailing space belongs to the prefix, so that what follows it is exactly the text.
constexpr std::string_view linePrefix = "[2025-01-02T03:04:05Z] ";

// getline drops the line feed and gives no extra element for a final one: "a\nb\n" yields two
// lines, "a\n\nb" three. An unterminated tail counts as a line as well.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The texts of the journal's lines, each checked for the time prefix.
std::vector<std::string> journalTexts(const TempDirectory& dir, std::string_view file = "xray.log") {
    std::vector<std::string> texts;
    for (const std::string& line : splitLines(dir.readFile(file))) {
        // rfind with position 0 can match only at the start, which makes it a plain prefix test.
        EXPECT_EQ(line.rfind(linePrefix, 0), 0u) << line;
        // A failed EXPECT does not stop the loop, so a line shorter than the prefix gets here too;
        // without min, substr would throw out_of_range for it.
        texts.push_back(line.substr(std::min(line.size(), linePrefix.size())));
    }
    return texts;
}

// Waits (briefly) until the journal holds `count` lines; the readers run on their own threads.
std::vector<std::string> waitForLines(const TempDirectory& dir, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Running out of time is not reported here. The caller compares the returned texts with what
    // it expects, and a missing line fails there with both lists printed.
    while (splitLines(dir.readFile("xray.log")).size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    // Reads the file afresh, so lines that arrived after the last count are returned too and a
    // surplus line is noticed.
    return journalTexts(dir);
}

// Listing /proc/self/fd opens a descriptor that is itself listed. Each count is therefore too high
// by the same one, which cancels out when two counts are compared.
std::size_t entriesIn(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

// The number of threads once it has settled: a joined thread can stay listed for a moment while the kernel
// finishes its exit.
std::size_t settledThreads(std::optional<std::size_t> expected = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::size_t count = entriesIn("/proc/self/task");
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        const std::size_t next = entriesIn("/proc/self/task");
        // With an expected count, only that count ends the wait early. Without one, two equal
        // readings in a row do: 4, 3, 3 returns 3 at the third reading. After the deadline the
        // last reading is returned, and the caller's check shows the difference.
        if (expected ? next == *expected : next == count) {
            return next;
        }
        count = next;
    }
    return count;
}

// The threads of the process before a test's own: one thread started and joined first, so that a runtime
// helper thread started lazily with the first thread (ThreadSanitizer's) is already counted.
std::size_t baselineThreads() {
    std::thread([] {}).join();
    return settledThreads();
}

// Checks which step failed as well as the errno, since the same errno could come from several
// steps. An exception of another type is not caught here and fails the test through GoogleTest.
void expectPrivateFileError(const std::function<void()>& action, std::string_view operation, int errorNumber) {
    try {
        action();
        ADD_FAILURE() << "expected PrivateFileError " << operation << ", nothing was thrown";
    } catch (const PrivateFileError& error) {
        EXPECT_EQ(error.operation(), operation);
        EXPECT_EQ(error.errorNumber(), errorNumber) << error.what();
    }
}

TEST(CodedServiceJournal, InitReplacesTheFileByAnEmptyPrivateOne) {
    struct Case {
        const char* name;
        std::optional<mode_t> existingMode;
    };
    // The row without a file covers creation; the others show that the final 0600 does not depend
    // on the mode found, be it already right, readable or writable by everyone.
    const Case cases[] = {
        {"no file yet", std::nullopt},
        {"earlier journal 0600", 0600},
        {"world-readable 0644", 0644},
        {"world-writable 0666", 0666},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // With nothing masked off by the umask, the 0600 checked below has to come from the
        // journal itself.
        TempDirectory dir(0000);
        if (row.existingMode) {
            dir.writeFile("xray.log", "output of an earlier session\n", *row.existingMode);
        }
        CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
        EXPECT_EQ(dir.readFile("xray.log"), "");
        EXPECT_EQ(dir.readMode("xray.log"), 0600u);
        // Also rules out a temporary file left beside the journal by the replacement.
        EXPECT_EQ(dir.list(), std::vector<std::string>{"xray.log"});
    }
}

TEST(CodedServiceJournal, InitRefusesSymbolicLinks) {
    TempDirectory dir;
    dir.writeFile("outside/target.log", "not the journal's\n", 0644);
    dir.plantSymlink(dir.path("outside/target.log"), "state/xray.log");
    expectPrivateFileError([&] { CodedServiceJournal journal(dir.path("state/xray.log")); }, "target", ELOOP);
    // Following the link would show in one of two ways: emptying the file would change its
    // contents, and making it private would turn 0644 into 0600.
    EXPECT_EQ(dir.readFile("outside/target.log"), "not the journal's\n");
    EXPECT_EQ(dir.readMode("outside/target.log"), 0644u);

    // Now the parent directory is the link, and the file name below it is ordinary.
    dir.plantSymlink(dir.path("outside"), "linked");
    // O_DIRECTORY|O_NOFOLLOW on a link: Linux answers ENOTDIR.
    expectPrivateFileError([&] { CodedServiceJournal journal(dir.path("linked/xray.log")); }, "open directory",
                           ENOTDIR);
    expectPrivateFileError([&] { CodedServiceJournal journal(dir.path("missing/xray.log")); }, "open directory",
                           ENOENT);
    // An xray.log in this listing would mean that the journal had been created through the linked
    // directory.
    EXPECT_EQ(dir.list("outside"), std::vector<std::string>{"target.log"});
}

TEST(CodedServiceJournal, AppendWritesTheLineForm) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The cut counts scalars, not bytes: 1790 x and ten two-byte letters are 1800 scalars in 1810
    // bytes, and only the z goes. In the last row the key ends at scalar 1790 and its value runs
    // on to 1815; redacted first, the line is 1790 + 10 = 1800 scalars long and nothing is left to
    // cut.
    const Case cases[] = {
        {"event line", "tunnel.stopped; user-or-cleanup=true", "tunnel.stopped; user-or-cleanup=true"},
        {"line breaks become spaces", "one\r\ntwo\nthree", "one two three"},
        {"cut to 1800 scalars",
         std::string(1790, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9z",
         std::string(1790, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
        {"secret straddling the cut stays hidden", std::string(1780, 'x') + " password=hunter2-very-secret-value",
         std::string(1780, 'x') + " password=[redacted]"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
        journal.append(row.text);
        // No waiting here: the line has to be in the file by the time append returns.
        EXPECT_EQ(dir.readFile("xray.log"), std::string(linePrefix) + row.expected + "\n");
        EXPECT_EQ(dir.readMode("xray.log"), 0600u);
    }
}

TEST(CodedServiceJournal, CapKeepsTheNewestPartFromALineBeginning) {
    TempDirectory dir;
    CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
    const std::string padding(700, 'p');
    int last = 0;
    std::size_t largest = 0;
    for (int index = 1; index <= 3500; ++index) { // about 2.5 MiB: the cap is reached more than once
        journal.append("core.output; n=" + std::to_string(index) + "; " + padding);
        last = index;
        // Measured after every append, because a file that went over the cap and was trimmed later
        // would look right at the end.
        largest = std::max(largest, static_cast<std::size_t>(std::filesystem::file_size(dir.path("xray.log"))));
    }
    EXPECT_LE(largest, CodedServiceJournal::maxFileBytes);
    const std::string contents = dir.readFile("xray.log");
    // The kept part starts at a line beginning, so up to one line is lost from it. A line here
    // takes at most 23 + 15 + 4 + 2 + 700 + 1 = 745 bytes, which the 800 covers.
    EXPECT_GT(contents.size(), CodedServiceJournal::keptFileBytes - 800);
    EXPECT_EQ(dir.readMode("xray.log"), 0600u);
    ASSERT_EQ(contents.back(), '\n');

    const std::vector<std::string> texts = journalTexts(dir); // every line starts with the time prefix
    ASSERT_FALSE(texts.empty());
    // The survivors must be the newest lines without a gap: if 1000 were left of 3500, the first
    // would have to be number 2501.
    int expected = last - static_cast<int>(texts.size()) + 1;
    for (const std::string& text : texts) {
        EXPECT_EQ(text, "core.output; n=" + std::to_string(expected) + "; " + padding);
        ++expected;
    }
    EXPECT_EQ(dir.list(), std::vector<std::string>{"xray.log"}) << "no temporary file left behind";
}

TEST(CodedServiceJournal, AppendGoesByNameAndNeverFollowsALinkPlantedLater) {
    TempDirectory dir;
    dir.writeFile("outside/target.log", "keep\n", 0644);
    CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
    journal.append("first");

    std::filesystem::remove(dir.path("xray.log"));
    dir.plantSymlink(dir.path("outside/target.log"), "xray.log");
    // The message is dropped without an exception, so a planted link cannot make logging fail
    // towards the caller.
    EXPECT_NO_THROW(journal.append("must not reach the target"));
    EXPECT_EQ(dir.readFile("outside/target.log"), "keep\n");

    std::filesystem::remove(dir.path("xray.log"));
    journal.append("after removal");
    // With the link gone, append creates the file anew. Neither "first" nor the message refused
    // before comes back, so the journal does not replay earlier lines.
    EXPECT_EQ(journalTexts(dir), std::vector<std::string>{"after removal"});
    EXPECT_EQ(dir.readMode("xray.log"), 0600u);

    // A file replaced by someone else's wider copy is narrowed again.
    dir.writeFile("xray.log", std::string(linePrefix) + "replaced\n", 0644);
    journal.append("next");
    // The foreign line stays in front of the new one: narrowing the mode does not empty the file.
    EXPECT_EQ(journalTexts(dir), (std::vector<std::string>{"replaced", "next"}));
    EXPECT_EQ(dir.readMode("xray.log"), 0600u);
}

TEST(CodedServiceJournal, ChildOutputGivesOneLinePerOutputLine) {
    TempDirectory dir;
    CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
    UniqueFd writeEnd = journal.makeOutputPipe();

    // Partial lines in separate writes, both streams, a CR LF and an unterminated last line.
    const char* script = "printf 'first '; sleep 0.05; printf 'half\\nsecond'; sleep 0.05; printf ' line\\r\\n';"
                         "printf 'to stderr\\n' >&2; sleep 0.05; printf 'unterminated'";
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    pid_t child = -1;
    // posix_spawn takes an array of pointers to non-const characters, hence the cast.
    const int spawned = posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    // Released before the assertion below, which leaves the test when it fails.
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    writeEnd.reset(); // the parent's copy; end of file comes when the child exits
    int status = 0;
    // The child has written everything once it is reaped, but the reader thread may still be
    // behind, so the comparison below waits.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(waitForLines(dir, 4),
              (std::vector<std::string>{"first half", "second line", "to stderr", "unterminated"}));
}

// A blank output line would journal a bare time stamp, which the status and the start failure would then show as the
// core's last words.
TEST(CodedServiceJournal, BlankOutputLinesAreNotJournaled) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> expected;
    };
    // A line goes only if nothing but white space is in it, Unicode spaces and separators
    // included. The last row shows that the spaces around real text are not trimmed.
    const Case cases[] = {
        {"empty lines after the last words", "Failed to start: boom\n\n\n", {"Failed to start: boom"}},
        {"white space only", "one\n  \t\n\r\n\v\f\ntwo\n", {"one", "two"}},
        {"Unicode spaces and line separators", "one\n\u00a0\u2003\n\u2028\u2029\u0085\ntwo\n", {"one", "two"}},
        {"text between spaces stays as it is", "  indented  \n", {"  indented  "}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory dir;
        CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
        UniqueFd writeEnd = journal.makeOutputPipe();
        writeAll(writeEnd.get(), row.output);
        // Waiting for a number of lines cannot show that a blank one was left out. This closing
        // line can: once it is in the file, everything before it has been dealt with, and a blank
        // line journaled on the way would upset the comparison.
        writeAll(writeEnd.get(), "\nend\n");
        writeEnd.reset();
        std::vector<std::string> expected = row.expected;
        expected.push_back("end");
        EXPECT_EQ(waitForLines(dir, expected.size()), expected);
    }
}

TEST(CodedServiceJournal, LargeWritesAndSplitUtf8GiveWholeLines) {
    TempDirectory dir;
    CodedServiceJournal journal(dir.path("xray.log"), fixedClock);

    // About 20 KB in one write, read in pieces of at most 8192 bytes; a three-byte and a four-byte scalar sit
    // across the first two read boundaries.
    std::vector<std::string> expected;
    std::string output;
    int number = 0;
    auto addLine = [&](const std::string& line) {
        expected.push_back(line);
        output += line + "\n";
    };
    auto ordinaryLine = [&] {
        return "line " + std::to_string(number++) + " " + std::string(150, 'w') + "\u00e9";
    };
    // Each scalar starts one byte before its boundary, so the first read ends with its lead byte
    // and the next begins with the other two or three.
    const std::pair<std::size_t, std::string> straddles[] = {{8192, "\u20ac"}, {16384, "\U0001F600"}};
    for (const auto& [boundary, scalar] : straddles) {
        // Stops with room to spare: an ordinary line is under 165 bytes, so at least 35 are left
        // before the boundary and the unsigned subtraction below cannot wrap.
        while (output.size() + 200 < boundary) {
            addLine(ordinaryLine());
        }
        std::string head = "line " + std::to_string(number++) + " ";
        head += std::string(boundary - 1 - output.size() - head.size(), 'z'); // no hex run: it would be redacted
        addLine(head + scalar + " tail");
        // Checks the test data itself; with the scalar elsewhere the case would pass without
        // covering a split.
        ASSERT_EQ(output.substr(boundary - 1, scalar.size()), scalar);
    }
    while (output.size() < 20000) {
        addLine(ordinaryLine());
    }
    UniqueFd bulk = journal.makeOutputPipe();
    ASSERT_EQ(writeAll(bulk.get(), output), 0);
    bulk.reset();
    EXPECT_EQ(waitForLines(dir, expected.size()), expected);

    // One scalar split by hand over two writes, the reader reading in between.
    UniqueFd split = journal.makeOutputPipe();
    const std::string euro = "\u20ac";
    // Sends the lead byte alone. A reader that decoded each read separately would journal
    // replacement characters instead of the euro sign.
    ASSERT_EQ(writeAll(split.get(), "price " + euro.substr(0, 1)), 0);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(writeAll(split.get(), euro.substr(1) + " total\n"), 0);
    split.reset();
    expected.push_back("price \u20ac total");
    EXPECT_EQ(waitForLines(dir, expected.size()), expected);
}

TEST(CodedServiceJournal, LongUnterminatedLineIsHeldCappedAndStaysOneLine) {
    TempDirectory dir;
    CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
    UniqueFd writeEnd = journal.makeOutputPipe();
    std::string words;
    while (words.size() < 3 * CodedServiceJournal::maxPendingLineBytes) {
        words += "word ";
    }
    ASSERT_EQ(writeAll(writeEnd.get(), words), 0);
    // The line feed ends the long line. Whatever exceeded the held part must have been dropped by
    // then, or it would turn up as a line of its own before "next".
    ASSERT_EQ(writeAll(writeEnd.get(), "\nnext\n"), 0);
    writeEnd.reset();
    const std::vector<std::string> texts = waitForLines(dir, 2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(unicode::scalars(texts[0]).size(), 1800u);
    // The text is ASCII, so 1800 scalars are 1800 bytes: 360 times "word ", with the last space
    // kept.
    EXPECT_EQ(texts[0], words.substr(0, 1800));
    EXPECT_EQ(texts[1], "next");
}

TEST(CodedServiceJournal, SeveralPipesFeedOneJournal) {
    TempDirectory dir;
    CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
    UniqueFd xray = journal.makeOutputPipe();
    UniqueFd singBox = journal.makeOutputPipe();
    ASSERT_EQ(writeAll(xray.get(), "from xray\n"), 0);
    ASSERT_EQ(writeAll(singBox.get(), "from sing-box\n"), 0);
    xray.reset();
    singBox.reset();
    std::vector<std::string> texts = waitForLines(dir, 2);
    // Each pipe has its own reader thread, so the order of the two lines is open.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"from sing-box", "from xray"}));
}

TEST(CodedServiceJournal, CloseStopsBlockedReadersAndLeavesNoThreadOrDescriptor) {
    // Writing to a pipe without a reader would otherwise kill the whole test process instead of
    // returning EPIPE. The setting is process-wide and stays in force afterwards.
    std::signal(SIGPIPE, SIG_IGN);
    TempDirectory dir;
    const std::size_t threadsBefore = baselineThreads();
    const std::size_t descriptorsBefore = entriesIn("/proc/self/fd");
    // Optional, so that the journal can be destroyed before the test ends and the descriptors
    // counted afterwards.
    std::optional<CodedServiceJournal> journal;
    journal.emplace(dir.path("xray.log"), fixedClock);
    // Write ends kept open: both readers sit in a blocking wait when close comes.
    UniqueFd first = journal->makeOutputPipe();
    UniqueFd second = journal->makeOutputPipe();
    ASSERT_EQ(writeAll(first.get(), "before close\n"), 0);
    ASSERT_EQ(waitForLines(dir, 1), std::vector<std::string>{"before close"});
    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore + 2);

    const auto start = std::chrono::steady_clock::now();
    journal->close();
    // No end of file arrives while both write ends are open, so close has to wake the readers
    // itself; otherwise it would hang here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(settledThreads(threadsBefore), threadsBefore);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore + 2) << "only the test's own two write ends";

    // The read ends are closed: the writers see a broken pipe; nothing more reaches the file.
    EXPECT_EQ(::write(second.get(), "late\n", 5), -1);
    EXPECT_EQ(errno, EPIPE);
    // After close, append drops its line silently, whereas asking for a new pipe throws.
    journal->append("after close");
    EXPECT_EQ(journalTexts(dir), std::vector<std::string>{"before close"});
    try {
        journal->makeOutputPipe();
        ADD_FAILURE() << "expected Error, nothing was thrown";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "The core journal is closed.");
    }

    journal->close(); // idempotent
    // Destroying a closed journal must not join or close anything a second time.
    journal.reset();
    first.reset();
    second.reset();
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore);
}

TEST(CodedServiceJournal, ReaderAtEndOfFileDetachesAndDestructionJoinsTheRest) {
    const std::size_t threadsBefore = baselineThreads();
    const std::size_t descriptorsBefore = entriesIn("/proc/self/fd");
    {
        TempDirectory dir;
        UniqueFd stillOpen; // outlives the journal: its reader is blocked when the journal goes
        // Declared last and so destroyed first, while stillOpen still keeps its pipe open. The
        // destructor must therefore stop that reader without an end of file.
        CodedServiceJournal journal(dir.path("xray.log"), fixedClock);
        for (int index = 0; index < 5; ++index) {
            // Closed at the end of each round, which gives this reader its end of file while the
            // journal lives on.
            UniqueFd writeEnd = journal.makeOutputPipe();
            ASSERT_EQ(writeAll(writeEnd.get(), "run " + std::to_string(index) + "\n"), 0);
        }
        // Only the number is checked, since five readers may write in any order.
        EXPECT_EQ(waitForLines(dir, 5).size(), 5u);
        stillOpen = journal.makeOutputPipe();
    }
    EXPECT_EQ(settledThreads(threadsBefore), threadsBefore);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore);
}

} // namespace
} // namespace quenvar
