import QtQuick
import Quenvar.Ui

// Fades a notice in when its value appears, swaps it in place when the value changes and fades it out when the
// value empties. Every step is guarded by the revision it was scheduled under, so a newer value voids it.
Item {
    id: presentation

    // What should be shown; "" for nothing.
    property string value
    property Component content
    // What is laid out now, and whether it is faded in.
    property string presented: ""
    property bool shown: false
    property int revision: 0

    implicitWidth: loader.implicitWidth
    implicitHeight: presented.length > 0 ? loader.implicitHeight : 0

    function update(next) {
        revision += 1
        if (next.length === 0) {
            shown = false
            removal.revision = revision
            removal.restart()
        } else {
            presented = next
            fadeIn.revision = revision
            fadeIn.restart()
        }
    }

    onValueChanged: update(value)
    Component.onCompleted: update(value)
    Component.onDestruction: revision += 1

    Timer {
        id: fadeIn

        property int revision: -1

        interval: 16
        onTriggered: {
            if (revision === presentation.revision) {
                presentation.shown = true
            }
        }
    }
    Timer {
        id: removal

        property int revision: -1

        interval: Theme.reduceMotion ? 120 : 200
        onTriggered: {
            if (revision === presentation.revision) {
                presentation.presented = ""
            }
        }
    }

    Loader {
        id: loader

        width: parent.width
        active: presentation.presented.length > 0
        sourceComponent: presentation.content
        opacity: presentation.shown ? 1 : 0
        enabled: presentation.shown
        Accessible.ignored: !presentation.shown

        Behavior on opacity {
            NumberAnimation {
                duration: Theme.reduceMotion ? 120 : (presentation.shown ? 260 : 200)
                easing.type: presentation.shown ? Easing.OutQuad : Easing.InQuad
            }
        }
    }
}
