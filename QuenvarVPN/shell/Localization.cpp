/*
 * Gives QML the same text lookup as C++ and fills "%@" placeholders in looked-up formats.
 */
#include "QuenvarVPN/shell/Localization.h"

#include "QuenvarCore/base/Localized.h"

namespace quenvar {

QString Localization::localized(const QString& key) const {
    return QString::fromStdString(quenvar::localized(key.toStdString()));
}

std::string formatLocalized(std::string_view key, std::initializer_list<std::string_view> arguments) {
    constexpr std::string_view placeholder = "%@";
    const std::string format = localized(key);
    std::string text;
    std::size_t copied = 0;
    auto argument = arguments.begin();
    // The search runs over the format, never over the result: "%@ of %@" with "%@" and "5" finds
    // places 0 and 6 and gives "%@ of 5".
    for (std::size_t at = format.find(placeholder); at != std::string::npos && argument != arguments.end();
         at = format.find(placeholder, copied)) {
        text.append(format, copied, at - copied);
        text.append(*argument++);
        copied = at + placeholder.size();
    }
    text.append(format, copied);
    return text;
}

} // namespace quenvar
