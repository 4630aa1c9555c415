import QtQuick
import Quenvar.Ui

// The capsule behind a control: with transparency reduced (always, here) the plain control background.
Rectangle {
    objectName: "control-glass"
    anchors.fill: parent
    z: -1
    radius: height / 2
    color: Theme.controlBackground
}
