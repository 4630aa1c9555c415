import QtQuick
import QtQuick.Controls
import QtTest
import Quenvar.Ui
import "UiTestSupport.js" as Ui

TestCase {
    id: testCase

    name: "Controls"
    width: 600
    height: 400
    visible: true
    when: windowShown

    Component {
        id: hoverButton

        Button {
            x: 100
            y: 100
            width: 160
            height: 48
            hoverEnabled: true

            NeutralHover {
                radius: 12
            }
            PointerCursor {}
        }
    }

    Component {
        id: contourButton

        Button {
            x: 100
            y: 100
            width: 160
            height: 48

            NeutralHover {
                hoverContour: true
            }
        }
    }

    Component {
        id: powerButton

        QuenvarPowerButton {
            x: 200
            y: 150
            contentItem: Rectangle {
                implicitWidth: 76
                implicitHeight: 76
                color: "transparent"
            }
        }
    }

    Component {
        id: clippedObserver

        Item {
            property int presses: 0

            x: 50
            y: 50
            width: 200
            height: 100
            clip: true

            ControlPressObserver {
                objectName: "observer"
                x: 100
                y: 0
                width: 200
                height: 100
                onPressed: parent.presses++
            }
        }
    }

    Component {
        id: modality

        ControlInputModality {
            anchors.fill: parent
        }
    }

    Component {
        id: focusPair

        Item {
            anchors.fill: parent

            property alias field: field
            property alias other: other
            property alias region: region

            TextField {
                id: field

                x: 20
                y: 20
                width: 200
                height: 40
            }

            FieldFocusRegion {
                id: region

                anchors.fill: field
                onFocusedChanged: if (focused) field.forceActiveFocus()
            }

            TextField {
                id: other

                x: 20
                y: 120
                width: 200
                height: 40
            }
        }
    }

    Component {
        id: usageBar

        UsageProgressBar {
            width: 200
        }
    }

    function test_usageFractions_data() {
        return [
            {tag: "below zero", value: -1, width: 0},
            {tag: "half", value: 0.5, width: 100},
            {tag: "above one", value: 1.5, width: 200},
            {tag: "not a number", value: NaN, width: 0},
            {tag: "infinite", value: Infinity, width: 0},
        ]
    }

    function test_usageFractions(data) {
        const bar = createTemporaryObject(usageBar, testCase, {value: data.value})
        compare(Ui.findNamed(bar, "usage-fill").width, data.width)
        compare(bar.height, 4)
        // The fill follows the width it is given.
        bar.width = 100
        compare(Ui.findNamed(bar, "usage-fill").width, data.width / 2)
    }

    function test_usageTracks() {
        const bar = createTemporaryObject(usageBar, testCase, {value: 0.5})
        const track = Ui.findNamed(bar, "usage-track")
        const rows = [
            {dark: false, contrast: false, opacity: 0.1},
            {dark: false, contrast: true, opacity: 0.48},
            {dark: true, contrast: false, opacity: 0.18},
            {dark: true, contrast: true, opacity: 0.46},
        ]
        for (let i = 0; i < rows.length; ++i) {
            world.setDark(rows[i].dark)
            world.setIncreaseContrast(rows[i].contrast)
            fuzzyCompare(track.opacity, rows[i].opacity, 0.0001)
            compare(track.color, Theme.primary)
        }
        bar.highlighted = true
        compare(track.color, Theme.controlAccent)
        compare(Ui.findNamed(bar, "usage-fill").color, Theme.controlAccent)
        world.setIncreaseContrast(false)
        world.setDark(true)
    }

    Component {
        id: focusRing

        Item {
            width: 76
            height: 76

            property alias ring: ring
            property alias ink: ink

            ConnectionFocusRing {
                id: ring
            }
            NeutralControlInk {
                id: ink
            }
        }
    }

    function test_theFocusRingAndTheInk() {
        const holder = createTemporaryObject(focusRing, testCase)
        compare(holder.ring.border.color.a, 0)
        compare(holder.ring.width, 84)
        // At the trailing edge, 4 points further right.
        compare(holder.ring.x + holder.ring.width, 80)
        holder.ring.focused = true
        compare(holder.ring.border.color, Theme.controlAccent)
        compare(holder.ink.color, Theme.primary)
        holder.ink.enabled = false
        compare(holder.ink.color, Theme.secondary)
        holder.ink.enabled = true
        holder.ink.secondary = true
        compare(holder.ink.color, Theme.secondary)
    }

    function highlight(control) {
        return Ui.findNamed(control, "neutral-hover-highlight")
    }

    function init() {
        mouseMove(testCase, 5, 5)
    }

    function test_neutralHoverStates() {
        const button = createTemporaryObject(hoverButton, testCase)
        const fill = highlight(button)
        compare(fill.opacity, 0)
        compare(fill.color, Theme.primary)
        mouseMove(button, 20, 20)
        tryCompare(fill, "opacity", 0.055)
        // A press hides it at once; moving inside does not bring it back.
        mousePress(button, 20, 20)
        compare(fill.opacity, 0)
        mouseRelease(button, 20, 20)
        mouseMove(button, 60, 30)
        compare(fill.opacity, 0)
        // Leaving and coming back does.
        mouseMove(testCase, 5, 5)
        tryCompare(fill, "opacity", 0)
        mouseMove(button, 30, 20)
        tryCompare(fill, "opacity", 0.055)
        // Hidden while disabled, back when enabled again.
        button.enabled = false
        compare(fill.opacity, 0)
        button.enabled = true
        compare(fill.opacity, 0.055)
        verify(!Ui.findNamed(button, "neutral-hover-contour").visible)
    }

    function test_theContourIsDrawnWhileThePointerIsElsewhere() {
        const button = createTemporaryObject(contourButton, testCase)
        const contour = Ui.findNamed(button, "neutral-hover-contour")
        verify(contour.visible)
        compare(contour.border.width, 1)
        compare(contour.anchors.margins, 1)
        compare(highlight(button).opacity, 0)
    }

    function test_theHandOnlyOverEnabledControls() {
        const button = createTemporaryObject(hoverButton, testCase)
        const cursor = Ui.findNamed(button, "pointer-cursor")
        compare(cursor.cursorShape, Qt.PointingHandCursor)
        verify(cursor.enabled)
        button.enabled = false
        verify(!cursor.enabled)
    }

    function test_powerFills() {
        const button = createTemporaryObject(powerButton, testCase)
        const fill = Ui.findNamed(button, "power-button-fill")
        compare(fill.width, 76)
        compare(fill.opacity, 0)
        mouseMove(button, 38, 38)
        tryCompare(fill, "opacity", 0.075)
        mousePress(button, 38, 38)
        compare(fill.opacity, 0.13)
        mouseRelease(button, 38, 38)
        tryCompare(fill, "opacity", 0.075)
        button.enabled = false
        tryCompare(fill, "opacity", 0)
        mousePress(button, 38, 38)
        compare(fill.opacity, 0)
        mouseRelease(button, 38, 38)
    }

    function test_aPressOutsideTheVisiblePartIsNotSeen() {
        const box = createTemporaryObject(clippedObserver, testCase)
        // The observer spans 150..350 in the window; the clip leaves 150..250 of it.
        mouseClick(testCase, 200, 80)
        compare(box.presses, 1)
        mouseClick(testCase, 300, 80)
        compare(box.presses, 1)
        mouseClick(testCase, 200, 80, Qt.RightButton)
        compare(box.presses, 1)
    }

    function test_keysTurnKeyboardNavigationOnAndClicksOff() {
        const probe = createTemporaryObject(modality, testCase)
        verify(!probe.keyboardNavigation)
        keyClick(Qt.Key_Tab)
        verify(probe.keyboardNavigation)
        mouseClick(testCase, 10, 10)
        verify(!probe.keyboardNavigation)
        keyClick(Qt.Key_A)
        verify(probe.keyboardNavigation)
        mouseClick(testCase, 10, 10, Qt.RightButton)
        verify(!probe.keyboardNavigation)
    }

    function test_aClickElsewhereEndsTheFieldsFocusUnlessAnotherControlTookIt() {
        const pair = createTemporaryObject(focusPair, testCase)
        mouseClick(pair.field, 10, 10)
        tryVerify(function() { return pair.field.activeFocus })
        verify(pair.region.focused)
        // Empty space: the focus leaves the field.
        mouseClick(testCase, 400, 300)
        verify(!pair.region.focused)
        tryVerify(function() { return !pair.field.activeFocus })
        mouseClick(pair.field, 10, 10)
        tryVerify(function() { return pair.field.activeFocus })
        // Another field takes it: it keeps it.
        mouseClick(pair.other, 10, 10)
        wait(20)
        verify(pair.other.activeFocus)
        verify(!pair.region.focused)
        // Disabled: a click inside does not ask for focus.
        pair.region.enabled = false
        mouseClick(pair.field, 10, 10)
        verify(!pair.region.focused)
    }
}
