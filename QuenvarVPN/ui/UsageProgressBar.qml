import QtQuick
import Quenvar.Ui

// The thin traffic bar: a rounded track and the accent fill as wide as the used share, clamped to 0...1 (nothing for
// a value that is not a finite number). With `highlighted` (the allow-list bypass) the track takes the accent.
Item {
    id: bar

    property real value: 0
    property bool highlighted: false
    readonly property real shownFraction: !isFinite(value) || value < 0 ? 0 : Math.min(value, 1)
    readonly property real trackOpacity: Theme.dark ? (Theme.increaseContrast ? 0.46 : 0.18)
                                                    : (Theme.increaseContrast ? 0.48 : 0.1)

    implicitHeight: 4
    height: 4

    Rectangle {
        objectName: "usage-track"
        anchors.fill: parent
        radius: height / 2
        color: bar.highlighted ? Theme.controlAccent : Theme.primary
        opacity: bar.trackOpacity
    }

    Rectangle {
        objectName: "usage-fill"
        height: parent.height
        width: parent.width * bar.shownFraction
        radius: height / 2
        color: Theme.controlAccent
    }
}
