#pragma once

#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/shell/Appearance.h"
#include "QuenvarVPN/shell/HelpMenu.h"
#include "QuenvarVPN/shell/Localization.h"

#include <QQmlEngine>

namespace quenvar {

// The objects every view reaches by name: Localization, Appearance, HelpMenu and ClientModel (the process's model;
// a preview one in render mode). They outlive the engine.
struct ApplicationContext {
    Localization& localization;
    Appearance& appearance;
    HelpMenu& helpMenu;
    ClientModel& model;
};

// Makes them known to the engine's views and lets the engine find the application's QML module ("qrc:/QuenvarVPN").
void installApplicationContext(QQmlEngine& engine, const ApplicationContext& context);

} // namespace quenvar
