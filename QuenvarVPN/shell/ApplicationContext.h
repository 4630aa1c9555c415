#pragma once

#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/shell/Appearance.h"
#include "QuenvarVPN/shell/HelpMenu.h"
#include "QuenvarVPN/shell/Localization.h"
#include "QuenvarVPN/ui/Theme.h"

#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <memory>

namespace quenvar {

// The objects every view reaches by name: Localization, Appearance, HelpMenu and ClientModel (the process's model;
// a preview one in render mode). They outlive the engine. InterfaceLanguage, SidebarLayout, the Theme singleton and the
// icon provider are made for the engine. `accessibility` reads the desktop's reduce-motion and contrast switches for
// the Theme; none reads both as off.
struct ApplicationContext {
    Localization& localization;
    Appearance& appearance;
    HelpMenu& helpMenu;
    ClientModel& model;
    DesktopAccessibilityReader accessibility = {};
    // The store of appLanguage behind InterfaceLanguage and of the sidebar's forms behind SidebarLayout; none: a
    // store in memory.
    std::shared_ptr<KeyValueStore> userDefaults = {};
};

// Makes them known to the engine's views, lets the engine find the module Quenvar.Ui ("qrc:/Quenvar/Ui"), gives it
// the Theme singleton and the icon provider, and has qsTr answer with `localized`.
void installApplicationContext(QQmlEngine& engine, const ApplicationContext& context);

// The product's main window, qrc:/Quenvar/Ui/Main.qml, on an engine that carries the context; `preview` is render
// mode. Null when it cannot be loaded.
QQuickWindow* loadMainWindow(QQmlApplicationEngine& engine, bool preview);

} // namespace quenvar
