import QtQuick
import Quenvar.Ui

// A control's foreground: secondary when it is disabled or asks for the secondary ink, else primary.
QtObject {
    property bool secondary: false
    property bool enabled: true
    readonly property color color: !enabled || secondary ? Theme.secondary : Theme.primary
}
