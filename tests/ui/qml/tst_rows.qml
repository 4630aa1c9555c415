import QtQuick
import QtTest
import Quenvar.Ui
import "UiTestSupport.js" as Ui

TestCase {
    id: testCase

    name: "LocationRow"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Component {
        id: rowComponent

        ServerRow {
            width: 300
            flag: "🇩🇪"
            name: "Германия"
            serverDescription: "Франкфурт"
            latencyText: "42 мс"
        }
    }

    function part(row, name) {
        const item = Ui.findNamed(row, name)
        verify(item, name)
        return item
    }

    function test_layouts_data() {
        return [
            {tag: "normal", dense: false, compact: false, height: 62, flag: 27, spacing: 12, description: true},
            {tag: "dense", dense: true, compact: false, height: 40, flag: 22, spacing: 12, description: false},
            {tag: "compact", dense: false, compact: true, height: 48, flag: 27, spacing: 0, description: false},
            {tag: "dense and compact", dense: true, compact: true, height: 48, flag: 27, spacing: 0,
             description: false},
        ]
    }

    function test_layouts(data) {
        const row = createTemporaryObject(rowComponent, testCase, {dense: data.dense, compact: data.compact})
        compare(row.implicitHeight, data.height)
        compare(part(row, "location-row-flag").font.pixelSize, data.flag)
        compare(part(row, "location-row-flag").parent.spacing, data.spacing)
        compare(part(row, "location-row-description").visible, data.description)
        const details = part(row, "location-row-details")
        compare(details.visible, !data.compact)
        compare(details.Accessible.ignored, data.compact)
    }

    function test_anEmptyDescriptionLeavesTheNameAlone() {
        const row = createTemporaryObject(rowComponent, testCase, {serverDescription: ""})
        verify(!part(row, "location-row-description").visible)
        verify(part(row, "location-row-name").visible)
    }

    function test_noLatencyTextNoLabel() {
        const row = createTemporaryObject(rowComponent, testCase, {latencyText: ""})
        verify(!part(row, "location-row-latency").visible)
        row.latencyText = "…"
        verify(part(row, "location-row-latency").visible)
        compare(part(row, "location-row-latency").text, "…")
    }

    function test_theSelectedRowIsTintedAndChecked() {
        const row = createTemporaryObject(rowComponent, testCase)
        const background = part(row, "location-row-background")
        compare(background.color.a, 0)
        verify(part(row, "location-row-indicator").source.toString().indexOf("chevron-right") > 0)
        row.selected = true
        tryCompare(background.color, "a", 0.13, 1000)
        fuzzyCompare(background.border.color.a, 0.16, 0.01)
        verify(part(row, "location-row-indicator").source.toString().indexOf("/check/") > 0)
    }

    function test_namesAreShownAsWritten() {
        const marked = "<b>x</b><img src=\"https://198.51.100.9/p.png\">"
        const row = createTemporaryObject(rowComponent, testCase, {name: marked, serverDescription: marked})
        compare(part(row, "location-row-name").text, marked)
        compare(part(row, "location-row-name").textFormat, Text.PlainText)
        compare(part(row, "location-row-description").textFormat, Text.PlainText)
    }
}
