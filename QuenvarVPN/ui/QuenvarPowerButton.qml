import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// The big connect button's style: its label with a 76-point circle at the label's trailing edge, filled with the
// primary colour at 0.13 while pressed and 0.075 while hovered (never while disabled). The label is the contentItem.
Button {
    id: control

    hoverEnabled: true
    padding: 0
    background: null

    Rectangle {
        id: fill

        objectName: "power-button-fill"
        width: 76
        height: 76
        radius: 38
        anchors.right: control.contentItem ? control.contentItem.right : undefined
        anchors.verticalCenter: control.contentItem ? control.contentItem.verticalCenter : undefined
        color: Theme.primary
        opacity: 0
        Accessible.ignored: true

        states: [
            State {
                name: "pressed"
                when: control.enabled && control.down

                PropertyChanges {
                    target: fill
                    opacity: 0.13
                }
            },
            State {
                name: "hovered"
                when: control.enabled && control.hovered

                PropertyChanges {
                    target: fill
                    opacity: 0.075
                }
            }
        ]

        // Hover eases in and out; a press shows at once.
        transitions: Transition {
            from: ""
            to: "hovered"
            reversible: true
            enabled: !Theme.reduceMotion

            NumberAnimation {
                property: "opacity"
                duration: 140
                easing.type: Easing.OutQuad
            }
        }
    }

    PointerCursor {}
}
