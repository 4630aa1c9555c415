#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenvar {

// The application's per-run diagnostics history: the lines of this run (the debug log's sink records into it)
// with attempt records, kept in memory and on disk as Diagnostics/current.log, and the logs of up to three earlier
// runs (previous-1.log newest ... previous-3.log). Every file is 0600 in a 0700 directory; an entry at one of
// these names that is not a private regular file of ours (a symbolic link above all) is never read or followed.
// Storage failures never reach the caller: the history then lives in memory only. Thread-safe.
class DiagnosticHistory {
public:
    // One earlier run: the first line of its log (its date and header) and the whole log.
    struct Entry {
        std::string title;
        std::string text;
        bool operator==(const Entry&) const = default;
    };

    // Our choice: the run keeps its title plus its newest 1000 lines, in memory and in current.log; a failed
    // attempt keeps its newest 1000 lines too.
    static constexpr std::size_t maxRunLines = 1000;
    // Our choice: rewrites of current.log are coalesced to at most one per 250 ms; the last one happens when the
    // history is destroyed.
    static constexpr std::chrono::milliseconds rewriteInterval{250};

    static constexpr std::string_view currentLogName = "current.log";

    // Application Support/<applicationFolder>/Diagnostics; the user's Application Support directory is the XDG
    // data home.
    static std::filesystem::path directory(std::string_view applicationFolder, const UserPaths& paths);

    // Rotates the previous run's current.log into previous-1...3.log, reads the earlier runs once, creates the
    // directory (and missing parents) with mode 0700 and starts current.log with the title line: the UTC ISO 8601
    // date, a space and the header, redacted like a line except for the header's trailing version (the form
    // SupportReport::isVersion accepts, "1.2.3.4" included). Never throws for a storage failure.
    DiagnosticHistory(std::filesystem::path directory, std::string header, const Clock& clock = Clock::system());
    // Writes any pending lines, then stops the writer.
    ~DiagnosticHistory();
    DiagnosticHistory(const DiagnosticHistory&) = delete;
    DiagnosticHistory& operator=(const DiagnosticHistory&) = delete;

    // Appends one line: the UTC ISO 8601 time with milliseconds, "#" and the run's sequence number, "attempt="
    // and the open attempt's identifier (or "none"), then the text in its diagnostics form (diagnosticLineText:
    // redacted, one line, at most 1800 scalars). No failure visible to the caller.
    void record(std::string_view text) noexcept;

    // Opens an attempt with a fresh identifier (16 lower-case hexadecimal digits) and records its
    // "attempt.context; ..." line. An attempt still open is left without a result.
    std::string beginAttempt(std::string_view kind, bool automaticSelection, bool requestedBypass, bool automaticBypass,
                             std::string_view country);

    // When `attemptId` is the open attempt: records "attempt.result; id=...; outcome=..." and closes it; the
    // outcome "failed" keeps it as the last failed attempt. Any other identifier changes nothing.
    void finishAttempt(std::string_view attemptId, std::string_view outcome);

    // The title, this run's lines and, when an attempt failed, a section with that attempt's lines.
    std::string report() const;

    // The earlier runs, newest first, as read at creation.
    const std::vector<Entry>& previous() const noexcept { return previous_; }

    // The two-letter code spelled by a text of exactly two regional-indicator symbols, else "unknown".
    static std::string countryCode(std::string_view flag);

    // The redaction every history line gets.
    static std::string redact(std::string_view text);

private:
    struct FailedAttempt {
        std::string id;
        std::deque<std::string> lines;
    };

    void openStorage(const std::filesystem::path& directory);
    // Callers hold mutex_; `text` is already in its diagnostics form.
    void appendLocked(const std::string& text);
    std::string composeFileLocked() const;
    void writerLoop();
    void writeFile(const std::string& contents);

    const Clock& clock_;
    std::string title_;
    std::vector<Entry> previous_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    std::uint64_t sequence_ = 0;
    std::optional<std::string> openAttempt_;
    std::deque<std::string> openAttemptLines_;
    std::optional<FailedAttempt> lastFailedAttempt_;
    bool dirty_ = false;
    bool stopping_ = false;
    bool writeFailureRecorded_ = false;

    // Valid only while the files can be written; the writer thread exists only then.
    UniqueFd directoryFd_;
    std::thread writer_;
};

} // namespace quenvar
