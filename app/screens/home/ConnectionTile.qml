import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VedovOZI

// One connection in the picker: name and selection mark, protocol badge, server name, and the
// "Test" button or the latency result. A press anywhere else chooses it.
AbstractButton {
    id: tile

    property var connection: ({})
    property bool selected: false
    property string result: ""
    signal testRequested()

    focusPolicy: Qt.StrongFocus
    padding: Theme.spaceM
    implicitHeight: content.implicitHeight + topPadding + bottomPadding
    Accessible.role: Accessible.RadioButton
    Accessible.checkable: true
    Accessible.checked: tile.selected
    Accessible.name: tile.connection.name + ", " + tile.connection.protocol + ", " + tile.connection.serverName
                     + (tile.result.length > 0 ? ", latency " + tile.result : "")
    Keys.onReturnPressed: tile.clicked()
    Keys.onEnterPressed: tile.clicked()

    background: Rectangle {
        radius: Theme.radiusM
        color: tile.selected ? Theme.primaryContainer
             : tile.visualFocus || tile.hovered ? Theme.surfaceVariant : Theme.surface
        border.color: tile.selected ? Theme.primary : tile.visualFocus ? Theme.outline : Theme.outlineVariant
        border.width: tile.selected ? 2 : 1
    }

    contentItem: ColumnLayout {
        id: content
        spacing: Theme.spaceS
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceS
            FlagView { flag: tile.connection.flag || ""; size: 22 }
            Label {
                Layout.fillWidth: true
                text: tile.connection.name || ""
                font.pixelSize: Theme.fontBody
                font.weight: Font.Bold
                color: Theme.textStrong
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Icon {
                objectName: "selectionMark"
                glyph: tile.selected ? Icons.checkCircle : Icons.radioButtonUnchecked
                color: tile.selected ? Theme.primary : Theme.outline
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceS
            ProtocolBadge { label: tile.connection.protocol || "" }
            Label {
                Layout.fillWidth: true
                text: tile.connection.serverName || ""
                font.pixelSize: Theme.fontSmall
                color: Theme.textMedium
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            IconTextButton {
                objectName: "testButton"
                visible: tile.result.length === 0
                text: "Test"
                Accessible.name: "Test latency of " + (tile.connection.name || "")
                glyph: Icons.speed
                glyphSize: 14
                flat: true
                font.pixelSize: Theme.fontSmall
                implicitHeight: 30
                topInset: 0
                bottomInset: 0
                onClicked: tile.testRequested()
            }
            RowLayout {
                objectName: "latencyResult"
                visible: tile.result.length > 0
                spacing: 3
                readonly property bool testing: tile.result === "testing"
                Icon {
                    glyph: parent.testing ? Icons.hourglassTop : Icons.speed
                    size: 14
                    color: parent.testing ? Theme.warning : Theme.primary
                }
                Label {
                    objectName: "latencyText"
                    text: tile.result
                    font.pixelSize: Theme.fontSmall
                    font.weight: Font.Medium
                    color: parent.testing ? Theme.warning : Theme.primary
                }
            }
        }
    }
}
