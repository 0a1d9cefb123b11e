import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// A tinted row: an icon, the message filling the row, and an optional button at the end.
Rectangle {
    id: root

    property string glyph: Icons.info
    property color tint: Theme.infoContainer
    property color foreground: Theme.info
    property string message: ""
    property string buttonText: ""
    signal buttonClicked()

    implicitHeight: row.implicitHeight + 2 * Theme.spaceM
    radius: Theme.radiusM
    color: root.tint
    Accessible.role: Accessible.StaticText
    Accessible.name: root.message

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: Theme.spaceM
        spacing: Theme.spaceM

        Icon {
            glyph: root.glyph
            color: root.foreground
            Layout.alignment: Qt.AlignTop
        }
        Label {
            Layout.fillWidth: true
            text: root.message
            wrapMode: Text.Wrap
            color: Theme.textStrong
            font.pixelSize: Theme.fontBodySmall
        }
        Button {
            visible: root.buttonText.length > 0
            text: root.buttonText
            flat: true
            font.capitalization: Font.MixedCase
            Material.foreground: root.foreground
            Accessible.name: root.buttonText
            onClicked: root.buttonClicked()
            Keys.onReturnPressed: root.buttonClicked()
            Keys.onEnterPressed: root.buttonClicked()
        }
    }
}
