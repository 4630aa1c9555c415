/*
 * Holds the debug log's one sink behind a mutex and turns exceptions into one-line text. Logging
 * takes a shared copy of the sink under the lock and calls it after the lock is released, so
 * replacing the sink never waits for a delivery. Both error overloads pass log() a builder that
 * calls describe(), which leaves the walk through nested causes undone when no sink is installed.
 */
#include "QuenvarCore/diagnostics/DebugLog.h"

#include <mutex>
#include <utility>

namespace quenvar {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the shared slot itself, so callers must hold sinkMutex() for as long as
// they use it.
std::shared_ptr<const DebugLog::Sink>& installedSink() {
    static std::shared_ptr<const DebugLog::Sink> sink;
    return sink;
}

constexpr std::string_view unknownError = "unknown error";

// Appends text with CR, LF and CR LF each turned into one space, so that a description stays on its line.
void appendOneLine(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += ' ';
            // Consumes the LF of a CR LF pair: "a\r\nb" becomes "a b", while "a\n\rb" gets two
            // spaces.
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
}

// Walks the causes behind a std::nested_exception without recursion.
void appendCauses(std::string& out, const std::exception& error) {
    auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    std::exception_ptr cause = nested ? nested->nested_ptr() : nullptr;
    while (cause) {
        out += ": ";
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& inner) {
            appendOneLine(out, inner.what());
            nested = dynamic_cast<const std::nested_exception*>(&inner);
            // The handler keeps inner alive while cause is overwritten; a null nested_ptr() ends
            // the loop.
            cause = nested ? nested->nested_ptr() : nullptr;
        } catch (...) {
            out += unknownError;
            cause = nullptr;
        }
    }
}

} // namespace

void DebugLog::setSink(Sink sink) {
    // An empty function is stored as a null pointer, which is what log() tests before it builds a
    // message.
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::shared_ptr<const Sink> previous;
    {
        std::lock_guard lock(sinkMutex());
        previous = std::exchange(installedSink(), std::move(next));
    }
    // The old sink is released outside the lock: its captures may log or take locks of their own.
}

std::shared_ptr<const DebugLog::Sink> DebugLog::currentSink() {
    std::lock_guard lock(sinkMutex());
    // The copy is made before the lock is released and shares ownership, so a concurrent setSink()
    // cannot destroy a sink in use.
    return installedSink();
}

std::string DebugLog::describe(const std::exception& error) {
    std::string out;
    appendOneLine(out, error.what());
    appendCauses(out, error);
    return out;
}

std::string DebugLog::describe(std::exception_ptr error) {
    if (!error) {
        return std::string(unknownError);
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return std::string(unknownError);
    }
}

void DebugLog::error(Component component, std::string_view stage, const std::exception& error) noexcept {
    // Capturing by reference works because log() runs the builder before it returns, and its catch
    // also covers a failed string allocation here.
    log(component, [&] { return "error; stage=" + std::string(stage) + "; " + describe(error); });
}

void DebugLog::error(Component component, std::string_view stage, std::exception_ptr error) noexcept {
    log(component, [&] { return "error; stage=" + std::string(stage) + "; " + describe(error); });
}

std::string_view rawValue(DebugLog::Component component) noexcept {
    switch (component) {
    case DebugLog::Component::ios:
        return "iOS";
    case DebugLog::Component::vpn:
        return "VPN";
    case DebugLog::Component::packetTunnel:
        return "PacketTunnel";
    case DebugLog::Component::xray:
        return "Xray";
    case DebugLog::Component::keychain:
        return "Keychain";
    case DebugLog::Component::native:
        return "Native";
    case DebugLog::Component::mac:
        return "macOS";
    case DebugLog::Component::helper:
        return "HelperIPC";
    case DebugLog::Component::subscription:
        return "Subscription";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "";
}

} // namespace quenvar
