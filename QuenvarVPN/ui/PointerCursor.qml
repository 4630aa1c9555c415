import QtQuick

// The pointing hand over a control while it is enabled; it takes no clicks. Put it inside the control.
HoverHandler {
    objectName: "pointer-cursor"
    enabled: parent ? parent.enabled : false
    cursorShape: Qt.PointingHandCursor
}
