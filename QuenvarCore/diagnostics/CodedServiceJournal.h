#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenvar {

// The helper's journal of core output (xray.log): a private, capped file of lines "[" + UTC ISO 8601 time + "] "
// + the text in its diagnostics form (diagnosticLineText: redacted, one line, at most 1800 scalars). The core
// processes write into pipes that the journal reads on threads of its own. Every append opens the file by name
// (O_APPEND, O_NOFOLLOW) inside the directory opened at creation, so no descriptor outlives an atomic replacement
// and a symbolic link planted later is never followed. Thread-safe.
class CodedServiceJournal {
public:
    // The cap: a file that would grow past 1 MiB is replaced atomically by its newest 768 KiB, starting at the
    // beginning of a line.
    static constexpr std::size_t maxFileBytes = std::size_t(1) << 20;
    static constexpr std::size_t keptFileBytes = std::size_t(768) << 10;
    // Reads from a pipe take at most this many bytes.
    static constexpr std::size_t readChunkBytes = 8192;
    // Our choice: an output line without its line feed is held up to 16 KiB; the rest of that line is dropped (the
    // journal keeps only its first 1800 scalars anyway).
    static constexpr std::size_t maxPendingLineBytes = std::size_t(16) << 10;

    // Replaces `file` by an empty 0600 file, atomically, whatever its earlier mode. Throws PrivateFileError: for a
    // symbolic link at `file` (ELOOP, "target"), a missing or linked directory ("open directory"), or a write,
    // sync or rename failure.
    explicit CodedServiceJournal(std::filesystem::path file, const Clock& clock = Clock::system());
    // Closes the journal.
    ~CodedServiceJournal();
    CodedServiceJournal(const CodedServiceJournal&) = delete;
    CodedServiceJournal& operator=(const CodedServiceJournal&) = delete;

    const std::filesystem::path& file() const noexcept { return file_; }

    // Appends one line; nothing once the journal is closed. Never fails towards the caller: a line that cannot be
    // written is dropped.
    void append(std::string_view text) noexcept;

    // A new close-on-exec pipe and its reader. The result is the write end, to be the child's standard output
    // and standard error; the caller closes its own copy once the child is spawned. The reader appends one
    // journal line per complete output line that is not blank (a line may arrive in several reads, a UTF-8
    // sequence split across reads stays whole); at end of file an unterminated last line is appended too and the
    // reader detaches.
    // Throws SystemError (errno as the code) when no pipe can be made, Error when the journal is closed.
    UniqueFd makeOutputPipe();

    // Marks the journal closed, stops every reader (a reader blocked in a read is woken, its data dropped),
    // waits for them and closes their read ends and the journal's own descriptors. Nothing is appended
    // afterwards. Idempotent.
    void close() noexcept;

private:
    struct Reader {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void appendLines(const std::vector<std::string>& texts);
    void writeLinesLocked(const std::string& lines);
    void readLoop(UniqueFd readEnd, int wakeFd, Reader& reader);

    const std::filesystem::path file_;
    const std::string name_;
    const Clock& clock_;

    std::mutex mutex_; // guards the file, closed_ and directoryFd_
    bool closed_ = false;
    UniqueFd directoryFd_;

    std::mutex readersMutex_; // guards readers_ and wakeFd_
    std::list<Reader> readers_;
    // An eventfd that becomes readable once, at close, and wakes every reader.
    UniqueFd wakeFd_;
    std::atomic<bool> closing_{false};
};

} // namespace quenvar
