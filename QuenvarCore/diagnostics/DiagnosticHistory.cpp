#include "QuenvarCore/diagnostics/DiagnosticHistory.h"

#include "QuenvarCore/base/Iso8601.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/DiagnosticLine.h"
#include "QuenvarCore/diagnostics/Redaction.h"
#include "QuenvarCore/diagnostics/SupportReport.h"
#include "QuenvarCore/platform/Directories.h"
#include "QuenvarCore/platform/PrivateFile.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

constexpr std::array<std::string_view, 3> previousNames = {"previous-1.log", "previous-2.log", "previous-3.log"};
constexpr std::string_view temporaryPrefix = ".current-";
// Our choice: an earlier run's log is read up to 8 MiB, above what a bounded run of ours can reach.
constexpr std::size_t maxPreviousBytes = std::size_t(8) << 20;

// A failed storage step: its name and errno.
struct StorageFailure {
    std::string step;
    int errorNumber;
};

enum class EntryKind { absent, ours, other };

bool isPrivateRegularFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

// What sits at `name`. Our choice: anything but a private regular file of ours (a symbolic link, a FIFO, a file with a
// second hard link or of another owner) is removed, the entry itself and never its target, so that it is neither read
// nor rotated and our own file can take the name.
EntryKind inspect(int directoryFd, std::string_view name) {
    const std::string entry(name);
    struct stat status {};
    if (::fstatat(directoryFd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? EntryKind::absent : EntryKind::other;
    }
    if (isPrivateRegularFile(status)) {
        return EntryKind::ours;
    }
    if (!S_ISDIR(status.st_mode) && ::unlinkat(directoryFd, entry.c_str(), 0) == 0) {
        return EntryKind::absent;
    }
    return EntryKind::other;
}

// The contents of a private regular file of ours, at most maxPreviousBytes; none for anything else.
std::optional<std::string> readPrivateFile(int directoryFd, std::string_view name) {
    const std::string entry(name);
    // O_NONBLOCK: a FIFO planted between the check and the open must not hang the start of the application.
    UniqueFd file(::openat(directoryFd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !isPrivateRegularFile(status)) {
        return std::nullopt;
    }
    std::string contents;
    std::array<char, 65536> buffer{};
    while (contents.size() < maxPreviousBytes) {
        const std::size_t want = std::min(buffer.size(), maxPreviousBytes - contents.size());
        const ssize_t got = ::read(file.get(), buffer.data(), want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        contents.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return unicode::repairedUtf8(contents);
}

std::string attemptIdentifier() {
    std::array<unsigned char, 8> bytes{};
    try {
        systemRandomSource().fill(bytes.data(), bytes.size());
    } catch (const Error&) {
        std::random_device device;
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(device());
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        id += digits[byte >> 4];
        id += digits[byte & 0x0F];
    }
    return id;
}

// Why a rename onto `name` would fail: EISDIR for a directory (which is never removed), else what stat says.
int blockedErrorNumber(int directoryFd, std::string_view name) {
    const std::string entry(name);
    struct stat status {};
    if (::fstatat(directoryFd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    return S_ISDIR(status.st_mode) ? EISDIR : EEXIST;
}

void renameEntry(int directoryFd, std::string_view from, std::string_view to) {
    const std::string source(from);
    const std::string target(to);
    if (::renameat(directoryFd, source.c_str(), directoryFd, target.c_str()) != 0) {
        throw StorageFailure{"rotate", errno};
    }
}

// Moves current.log to previous-1.log and every earlier log of ours one name on; previous-3.log drops out. Every name
// a log moves onto must be free or hold a log of ours that moves on or drops out itself: a name held by anything
// else (a directory) ends the rotation before anything moved, so no log is lost or renamed over. Oldest first, so
// that each rename lands on a free name; a failed rename ends it too.
void rotate(int directoryFd, const std::array<EntryKind, previousNames.size()>& earlier) {
    for (std::size_t index = 0; index < previousNames.size(); ++index) {
        const bool movedOnto = index == 0 || earlier[index - 1] == EntryKind::ours;
        if (movedOnto && earlier[index] == EntryKind::other) {
            throw StorageFailure{"rotate", blockedErrorNumber(directoryFd, previousNames[index])};
        }
    }
    if (earlier.back() == EntryKind::ours) {
        const std::string oldest(previousNames.back());
        if (::unlinkat(directoryFd, oldest.c_str(), 0) != 0) {
            throw StorageFailure{"rotate", errno};
        }
    }
    for (std::size_t index = previousNames.size() - 1; index > 0; --index) {
        if (earlier[index - 1] == EntryKind::ours) {
            renameEntry(directoryFd, previousNames[index - 1], previousNames[index]);
        }
    }
    renameEntry(directoryFd, DiagnosticHistory::currentLogName, previousNames.front());
}

// Where the header's trailing version begins ("Quenvar macOS 1.4.2 (87)"): the version a support report carries,
// after a space or as the whole header.
std::optional<std::size_t> trailingVersionStart(std::string_view header) {
    const std::size_t lastSpace = header.rfind(' ');
    const std::size_t last = lastSpace == std::string_view::npos ? 0 : lastSpace + 1;
    const std::size_t previousSpace = lastSpace == std::string_view::npos || lastSpace == 0
                                          ? std::string_view::npos
                                          : header.rfind(' ', lastSpace - 1);
    const std::size_t beforeLast = previousSpace == std::string_view::npos ? 0 : previousSpace + 1;
    for (const std::size_t start : {beforeLast, last}) {
        if (SupportReport::isVersion(header.substr(start))) {
            return start;
        }
    }
    return std::nullopt;
}

// The date, a space and the header in their diagnostics form. The header's trailing version is the one text exempt
// from the rule that a four-part number is an address: a neutral stand-in is redacted in its place, so that a
// context which hides whatever stands there (a secret key before it) still hides the version.
std::string titleLine(Clock::WallTime time, std::string_view header) {
    const std::string date = iso8601(time);
    const std::optional<std::size_t> versionStart = trailingVersionStart(header);
    if (!versionStart) {
        return diagnosticLineText(date + " " + std::string(header));
    }
    // The text before the version ends with a space: the header's, or the one after the date.
    constexpr std::string_view standIn = " 0.0";
    std::string redacted = redactDiagnosticText(date + " " + std::string(header.substr(0, *versionStart)) +
                                                std::string(standIn.substr(1)));
    if (!redacted.ends_with(standIn)) {
        return diagnosticLineText(date + " " + std::string(header));
    }
    const std::string_view version = header.substr(*versionStart);
    redacted.resize(redacted.size() - standIn.size());
    std::string title(
        unicode::prefixScalars(diagnosticLineText(redacted), diagnosticLineScalarLimit - 1 - version.size()));
    title += ' ';
    title += version;
    return title;
}

std::string_view boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::filesystem::path DiagnosticHistory::directory(std::string_view applicationFolder, const UserPaths& paths) {
    return paths.dataHome / std::string(applicationFolder) / "Diagnostics";
}

DiagnosticHistory::DiagnosticHistory(std::filesystem::path directory, std::string header, const Clock& clock)
    : clock_(clock)
    , title_(titleLine(clock.wallNow(), header)) {
    try {
        openStorage(directory);
    } catch (const StorageFailure& failure) {
        directoryFd_.reset();
        // Our choice: the reason stays visible in the report, since the caller never hears of it.
        std::lock_guard lock(mutex_);
        appendLocked("diagnostics.history-unavailable; step=" + failure.step +
                     "; errno=" + std::to_string(failure.errorNumber));
        return;
    } catch (...) {
        directoryFd_.reset();
        return;
    }
    try {
        writer_ = std::thread([this] { writerLoop(); });
    } catch (...) {
        // Without a writer the history stays in memory; the destructor still writes the final state.
    }
}

void DiagnosticHistory::openStorage(const std::filesystem::path& directory) {
    try {
        makeDirectories(directory, S_IRWXU, S_IRWXU);
    } catch (const DirectoryError& error) {
        throw StorageFailure{"mkdir", error.errorNumber()};
    }
    UniqueFd directoryFd = openDirectoryNoFollow(directory);
    if (!directoryFd) {
        throw StorageFailure{"open directory", errno};
    }
    if (::fchmod(directoryFd.get(), S_IRWXU) != 0) {
        throw StorageFailure{"chmod directory", errno};
    }

    const EntryKind current = inspect(directoryFd.get(), currentLogName);
    std::array<EntryKind, previousNames.size()> earlier{};
    for (std::size_t index = 0; index < previousNames.size(); ++index) {
        earlier[index] = inspect(directoryFd.get(), previousNames[index]);
    }
    std::optional<StorageFailure> rotationFailure;
    if (current == EntryKind::ours) {
        try {
            rotate(directoryFd.get(), earlier);
        } catch (const StorageFailure& failure) {
            rotationFailure = failure; // the earlier runs are still read, wherever the rotation left them
        }
    }
    for (std::string_view name : previousNames) {
        if (std::optional<std::string> text = readPrivateFile(directoryFd.get(), name); text && !text->empty()) {
            std::string title = text->substr(0, text->find('\n'));
            previous_.push_back({std::move(title), std::move(*text)});
        }
    }
    if (rotationFailure) {
        throw *rotationFailure; // current.log keeps the previous run
    }

    try {
        writePrivateFileAtomicallyAt(directoryFd.get(), currentLogName, title_ + "\n", temporaryPrefix);
    } catch (const PrivateFileError& error) {
        throw StorageFailure{"write " + error.operation(), error.errorNumber()};
    }
    directoryFd_ = std::move(directoryFd);
}

DiagnosticHistory::~DiagnosticHistory() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    if (directoryFd_ && dirty_) {
        writeFile(composeFileLocked()); // the writer is gone: nobody else touches the state now
    }
}

void DiagnosticHistory::record(std::string_view text) noexcept {
    try {
        const std::string line = diagnosticLineText(text);
        std::lock_guard lock(mutex_);
        appendLocked(line);
    } catch (...) {
        // Out of memory: the line is lost, the caller carries on.
    }
}

std::string DiagnosticHistory::beginAttempt(std::string_view kind, bool automaticSelection, bool requestedBypass,
                                            bool automaticBypass, std::string_view country) {
    // Our choice: an attempt still open is replaced without a result line.
    const std::string id = attemptIdentifier();
    std::string context = "attempt.context; id=" + id;
    context += "; kind=";
    context += kind;
    context += "; selection=";
    context += automaticSelection ? "auto" : "manual";
    context += "; country=";
    context += country.empty() ? std::string_view("unknown") : country;
    context += "; requested-bypass=";
    context += boolText(requestedBypass);
    context += "; automatic-bypass=";
    context += boolText(automaticBypass);
    context += "; effective-mode=see-runtime-evidence";
    const std::string line = diagnosticLineText(context);

    std::lock_guard lock(mutex_);
    openAttempt_ = id;
    openAttemptLines_.clear();
    appendLocked(line);
    return id;
}

void DiagnosticHistory::finishAttempt(std::string_view attemptId, std::string_view outcome) {
    std::string result = "attempt.result; id=";
    result += attemptId;
    result += "; outcome=";
    result += outcome;
    const std::string line = diagnosticLineText(result);

    std::lock_guard lock(mutex_);
    if (!openAttempt_ || *openAttempt_ != attemptId) {
        return;
    }
    appendLocked(line);
    if (outcome == "failed") {
        lastFailedAttempt_ = FailedAttempt{*openAttempt_, std::move(openAttemptLines_)};
    }
    openAttempt_.reset();
    openAttemptLines_.clear();
}

void DiagnosticHistory::appendLocked(const std::string& text) {
    // Our choice of prefix: time with milliseconds, the run's sequence number and the open attempt.
    std::string line = iso8601Milliseconds(clock_.wallNow());
    line += " #";
    line += std::to_string(++sequence_);
    line += " attempt=";
    line += openAttempt_ ? std::string_view(*openAttempt_) : std::string_view("none");
    line += ' ';
    line += text;
    if (openAttempt_) {
        openAttemptLines_.push_back(line);
        if (openAttemptLines_.size() > maxRunLines) {
            openAttemptLines_.pop_front();
        }
    }
    lines_.push_back(std::move(line));
    if (lines_.size() > maxRunLines) {
        lines_.pop_front();
    }
    if (!dirty_) {
        dirty_ = true;
        wake_.notify_one();
    }
}

std::string DiagnosticHistory::report() const {
    std::lock_guard lock(mutex_);
    std::string text = title_;
    for (const std::string& line : lines_) {
        text += '\n';
        text += line;
    }
    if (lastFailedAttempt_) {
        // Our choice: a blank line and a heading line in the log's own event form, then that attempt's lines.
        text += "\n\ndiagnostics.last-failed-attempt; id=";
        text += lastFailedAttempt_->id;
        for (const std::string& line : lastFailedAttempt_->lines) {
            text += '\n';
            text += line;
        }
    }
    return text;
}

std::string DiagnosticHistory::composeFileLocked() const {
    std::size_t size = title_.size() + 1;
    for (const std::string& line : lines_) {
        size += line.size() + 1;
    }
    std::string contents;
    contents.reserve(size);
    contents += title_;
    contents += '\n';
    for (const std::string& line : lines_) {
        contents += line;
        contents += '\n';
    }
    return contents;
}

void DiagnosticHistory::writerLoop() {
    // Pacing uses the real monotonic clock: it only spaces out file writes and changes no line.
    std::unique_lock lock(mutex_);
    std::chrono::steady_clock::time_point nextWrite{};
    while (true) {
        wake_.wait(lock, [this] { return dirty_ || stopping_; });
        if (stopping_) {
            return; // the destructor writes what is pending
        }
        if (wake_.wait_until(lock, nextWrite, [this] { return stopping_; })) {
            return;
        }
        std::string contents = composeFileLocked();
        dirty_ = false;
        lock.unlock();
        writeFile(contents);
        nextWrite = std::chrono::steady_clock::now() + rewriteInterval;
        lock.lock();
    }
}

void DiagnosticHistory::writeFile(const std::string& contents) {
    try {
        writePrivateFileAtomicallyAt(directoryFd_.get(), currentLogName, contents, temporaryPrefix);
    } catch (const PrivateFileError& error) {
        if (!writeFailureRecorded_) {
            writeFailureRecorded_ = true;
            std::lock_guard lock(mutex_);
            appendLocked("diagnostics.history-write-failed; step=" + error.operation() +
                         "; errno=" + std::to_string(error.errorNumber()));
        }
    } catch (...) {
    }
}

std::string DiagnosticHistory::countryCode(std::string_view flag) {
    return unicode::countryCodeFromFlag(flag).value_or("unknown");
}

std::string DiagnosticHistory::redact(std::string_view text) {
    return redactDiagnosticText(text);
}

} // namespace quenvar
