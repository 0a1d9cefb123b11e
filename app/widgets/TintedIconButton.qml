import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// A button with an icon of the bundled font before its label. Enter and Space both press it.
// `outlined` draws a border instead of a flat background; `tint` colours icon, label and border.
Button {
    id: control

    property string glyph: ""
    property color tint: Material.accent
    property bool outlined: false
    property bool small: false

    flat: true
    font.pixelSize: small ? Theme.fontSmall : Theme.fontBodySmall
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase
    topInset: 0
    bottomInset: 0
    implicitHeight: small ? 30 : 40
    leftPadding: small ? Theme.spaceS : Theme.spaceM
    rightPadding: small ? Theme.spaceS : Theme.spaceM
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: RowLayout {
        spacing: Theme.spaceXs
        Icon {
            visible: control.glyph.length > 0
            glyph: control.glyph
            size: control.small ? 16 : 18
            color: control.enabled ? control.tint : Theme.textDisabled
        }
        Label {
            text: control.text
            font: control.font
            color: control.enabled ? control.tint : Theme.textDisabled
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }

    background: Rectangle {
        radius: control.small ? Theme.radiusS : height / 2
        color: control.down ? Theme.surfaceHover : control.hovered || control.visualFocus ? Theme.surfaceVariant : "transparent"
        border.width: control.outlined || control.visualFocus ? 1 : 0
        border.color: control.visualFocus ? control.tint : Theme.outlineVariant
    }
}
