import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VedovOZI

// A rounded pill with a small icon and a text.
Rectangle {
    id: root

    property string glyph: ""
    property string text: ""
    property color tint: Theme.surfaceVariant
    property color foreground: Theme.textMedium

    implicitWidth: row.implicitWidth + 2 * Theme.spaceM
    implicitHeight: 30
    radius: height / 2
    color: root.tint
    Accessible.role: Accessible.StaticText
    Accessible.name: root.text

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: Theme.spaceXs
        Icon {
            visible: root.glyph.length > 0
            glyph: root.glyph
            size: 16
            color: root.foreground
        }
        Label {
            text: root.text
            color: root.foreground
            font.pixelSize: Theme.fontSmall
            font.weight: Font.Medium
        }
    }
}
