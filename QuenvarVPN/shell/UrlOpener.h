#pragma once

#include <QUrl>

namespace quenvar {

// Opens an address in the user's browser. Tests replace it, so no test starts a browser.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual void open(const QUrl& url) = 0;
};

// QDesktopServices: the desktop's default handler of the scheme. Its result is not checked.
class DesktopUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override;
};

} // namespace quenvar
