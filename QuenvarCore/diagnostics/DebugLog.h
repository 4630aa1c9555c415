#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quenvar {

// The process-wide debug log: one installable sink, no levels. Every line is an event name followed by
// "; key=value" pairs; the sink decides where it goes (the application's sink records it in the diagnostics
// history, the helper installs none). Safe to call from any thread.
class DebugLog {
public:
    // The raw values are what the sink line shows (see rawValue).
    enum class Component {
        ios,          // "iOS"
        vpn,          // "VPN"
        packetTunnel, // "PacketTunnel"
        xray,         // "Xray"
        keychain,     // "Keychain"
        native,       // "Native": route selection and the private core probes
        mac,          // "macOS": the application model
        helper,       // "HelperIPC": the helper socket client and the helper installation
        subscription, // "Subscription"
    };

    using Sink = std::function<void(Component component, std::string_view message)>;

    // Installs the single process-wide sink, replacing any earlier one; an empty function removes it. A line
    // that is being delivered while the sink changes still goes to the sink it started with.
    static void setSink(Sink sink);

    // Builds the message only when a sink is installed and hands (component, message) to it unchanged. Never
    // fails: an exception from the builder or the sink is dropped, because the log has nowhere to report it.
    template <typename Builder>
    requires std::invocable<Builder&> && std::convertible_to<std::invoke_result_t<Builder&>, std::string_view>
    static void log(Component component, Builder&& builder) noexcept {
        try {
            // Called outside the log's lock, so a sink may itself log.
            std::shared_ptr<const Sink> sink = currentSink();
            if (!sink) {
                return;
            }
            // The builder's result lives until the end of this statement, so a temporary string is fine.
            (*sink)(component, std::string_view(std::invoke(builder)));
        } catch (...) {
        }
    }

    // Logs "error; stage=" + stage + "; " + the one-line description of the error chain: what() of the error
    // and of each nested cause (std::throw_with_nested) joined by ": ", with every line break (CR, LF or CR LF)
    // turned into one space. Nothing is computed without a sink.
    static void error(Component component, std::string_view stage, const std::exception& error) noexcept;
    static void error(Component component, std::string_view stage, std::exception_ptr error) noexcept;

    // The one-line description that error() writes after the stage. A cause that is not a std::exception reads
    // "unknown error", as does an empty pointer.
    static std::string describe(const std::exception& error);
    static std::string describe(std::exception_ptr error);

private:
    static std::shared_ptr<const Sink> currentSink();
};

std::string_view rawValue(DebugLog::Component component) noexcept;

} // namespace quenvar
