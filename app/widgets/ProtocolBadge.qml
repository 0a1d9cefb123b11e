import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VedovOZI

// A small rounded badge naming a connection's protocol: a shield for WireGuard, a network icon
// for anything else.
Rectangle {
    id: root
    property string label: ""
    readonly property bool wireguard: root.label === "WireGuard"

    implicitWidth: row.implicitWidth + 2 * Theme.spaceS
    implicitHeight: 22
    radius: Theme.radiusS
    color: root.wireguard ? Theme.infoContainer : Theme.primaryContainer
    Accessible.role: Accessible.StaticText
    Accessible.name: root.label

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 3
        Icon {
            glyph: root.wireguard ? Icons.shield : Icons.hub
            size: 13
            color: root.wireguard ? Theme.info : Theme.primary
        }
        Label {
            text: root.label
            font.pixelSize: Theme.fontCaption
            font.weight: Font.Medium
            color: root.wireguard ? Theme.info : Theme.textOnPrimaryContainer
        }
    }
}
