#pragma once

#include "QuenvarVPN/model/HelperInstallationGate.h"
#include "QuenvarVPN/model/HelperSocketClient.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace quenvar {

inline constexpr std::string_view otherHelperVersionRunningText =
    "Работает другая версия системного компонента. Сначала отключите активное подключение; оно не было изменено.";
inline constexpr std::string_view installerMissingText = "Установщик системного компонента не найден.";
// The failed attempt's logs keep this many characters from their end.
inline constexpr std::size_t failedAttemptLogLimit = 16'384;

// One installation through the gate; without a gate it fails at once with installerMissingText. Blocks.
void installThroughGate(HelperInstallationGate* gate, bool force);

// The preparation of a user's connect while no helper of this version has answered: nothing when it answers with
// this version; ClientError otherHelperVersionRunningText when another version runs a tunnel; else the forced
// installation through the gate. Throws the installation's failure. Blocks; never on the main thread.
void updateHelper(const HelperSocketClient& client, HelperInstallationGate* gate);

// The description of a connect step's error; empty for one that is not a std::exception.
std::string errorText(const std::exception_ptr& error);

// The last `count` characters (grapheme clusters) of the text; the text itself when it is not longer.
std::string lastCharacters(std::string_view text, std::size_t count);

} // namespace quenvar
