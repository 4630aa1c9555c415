#pragma once

namespace quenvar {

// One attempt of the protected runtime (an import or a protected connect), as its owners hold it: they can cancel it
// at any time from any thread; a second cancel changes nothing.
class NativeDesktopImportAttempt {
public:
    virtual ~NativeDesktopImportAttempt() = default;
    virtual void cancel() noexcept = 0;
};

} // namespace quenvar
