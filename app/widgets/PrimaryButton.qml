import QtQuick
import VedovOZI
import QtQuick.Controls
import QtQuick.Controls.Material

// The main action of a form: a filled pill in the accent colour that shows a small spinner instead
// of its label while `busy`, and takes no presses then.
Button {
    id: control

    property bool busy: false

    enabled: !busy
    focusPolicy: Qt.StrongFocus
    Accessible.name: control.text
    Keys.onReturnPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }
    Keys.onEnterPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }
    topInset: 0
    bottomInset: 0
    implicitHeight: 46
    font.pixelSize: 15
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Label {
            id: label
            anchors.centerIn: parent
            visible: !control.busy
            text: control.text
            font: control.font
            color: control.enabled ? Theme.textOnPrimary : Theme.textDisabled
        }
        BusyIndicator {
            anchors.centerIn: parent
            width: 26
            height: 26
            padding: 0
            running: control.busy
            visible: control.busy
            Material.accent: control.Material.accent
        }
    }

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 46
        radius: height / 2
        color: !control.enabled ? Theme.disabled
             : control.down ? Qt.darker(control.Material.accent, 1.15)
             : control.hovered ? Qt.lighter(control.Material.accent, 1.08) : control.Material.accent
        Behavior on color { ColorAnimation { duration: 90 } }
    }
}
