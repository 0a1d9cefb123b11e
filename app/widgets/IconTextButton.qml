import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// A KeyButton with a glyph of the icon font before its text.
KeyButton {
    id: control
    property string glyph: ""
    property color foreground: control.flat ? Theme.primary
                             : control.highlighted ? Theme.textOnPrimary : Theme.textStrong
    property int glyphSize: 18

    contentItem: RowLayout {
        spacing: Theme.spaceS
        Item { Layout.fillWidth: true }
        Icon {
            visible: control.glyph.length > 0
            glyph: control.glyph
            size: control.glyphSize
            color: control.enabled ? control.foreground : Theme.textDisabled
        }
        Label {
            text: control.text
            font: control.font
            color: control.enabled ? control.foreground : Theme.textDisabled
            elide: Text.ElideRight
        }
        Item { Layout.fillWidth: true }
    }
}
