import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The current connection: which one is chosen, Connect or Disconnect, "Change", and while
// connected the live traffic panel. It follows the status stream itself (LastConnectionCardModel).
Rectangle {
    id: card

    // Inputs from the dashboard.
    property var dashboard: null
    property var current: null
    property var connections: []
    property bool loading: false
    property bool connected: false

    readonly property bool hasCurrent: card.current !== null && card.current !== undefined
    readonly property bool hasConnections: card.connections.length > 0
    readonly property alias status: cardModel

    implicitHeight: column.implicitHeight + 2 * Theme.spaceL
    radius: Theme.radiusL
    color: Theme.surface
    border.color: Theme.outlineVariant
    border.width: 1

    LastConnectionCardModel { id: cardModel; dashboard: card.dashboard }

    Component {
        id: pickerComponent
        ConnectionPickerModal { }
    }

    // Opens the picker over the whole window; it is destroyed once it has closed.
    function showConnectionPicker() {
        if (!card.hasConnections || !card.dashboard)
            return null
        const sheet = pickerComponent.createObject(Overlay.overlay, {
            dashboard: card.dashboard,
            connections: card.connections,
            currentId: card.hasCurrent ? card.current.id : ""
        })
        sheet.closed.connect(function() { sheet.destroy() })
        sheet.open()
        return sheet
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spaceL
        spacing: Theme.spaceM

        // Header: flag, title, the connection's line, latency, the arrow. A tap opens the picker.
        AbstractButton {
            id: header
            objectName: "cardHeader"
            Layout.fillWidth: true
            enabled: card.hasConnections
            focusPolicy: card.hasConnections ? Qt.StrongFocus : Qt.NoFocus
            Accessible.role: Accessible.Button
            Accessible.name: titleLabel.text + ", " + lineLabel.text
            Accessible.description: card.hasConnections ? "Change connection" : ""
            onClicked: card.showConnectionPicker()
            Keys.onReturnPressed: card.showConnectionPicker()
            Keys.onEnterPressed: card.showConnectionPicker()
            background: Rectangle {
                radius: Theme.radiusM
                color: header.visualFocus || header.hovered ? Theme.surfaceVariant : "transparent"
            }
            contentItem: RowLayout {
                spacing: Theme.spaceM
                Rectangle {
                    Layout.preferredWidth: 48
                    Layout.preferredHeight: 48
                    radius: Theme.radiusM
                    color: Theme.primaryContainer
                    FlagView {
                        objectName: "cardFlag"
                        anchors.centerIn: parent
                        size: 30
                        flag: card.hasCurrent ? card.current.flag : "🌍"
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        id: titleLabel
                        text: card.hasCurrent ? "Current Connection" : "Select Connection"
                        font.pixelSize: Theme.fontSmall
                        color: Theme.textMedium
                    }
                    Label {
                        id: lineLabel
                        objectName: "cardLine"
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        text: card.hasCurrent ? card.current.name + "  •  " + card.current.protocol
                            : card.loading ? "Loading connections..." : "No connections available"
                        font.pixelSize: Theme.fontBody
                        font.weight: Font.Bold
                        color: Theme.textStrong
                    }
                    Label {
                        objectName: "cardLatency"
                        visible: card.hasCurrent && card.current.latency.length > 0
                        text: card.hasCurrent ? "Latency: " + card.current.latency : ""
                        font.pixelSize: Theme.fontSmall
                        color: Theme.primary
                    }
                }
                Icon {
                    objectName: "cardArrow"
                    visible: card.hasConnections
                    glyph: Icons.arrowDropDown
                    size: 28
                }
            }
        }

        // A lost connection: the reason, what the client does about it, and "Cancel" while an
        // automatic reconnection waits or tries.
        Rectangle {
            objectName: "lossPanel"
            visible: cardModel.lossLine.length > 0
            Layout.fillWidth: true
            implicitHeight: lossRow.implicitHeight + 2 * Theme.spaceM
            radius: Theme.radiusM
            color: Theme.warningContainer
            Accessible.role: Accessible.AlertMessage
            Accessible.name: cardModel.lossLine
            RowLayout {
                id: lossRow
                anchors.fill: parent
                anchors.margins: Theme.spaceM
                spacing: Theme.spaceM
                Icon { glyph: Icons.warning; size: 22; color: Theme.warning; Layout.alignment: Qt.AlignTop }
                Label {
                    objectName: "lossText"
                    Layout.fillWidth: true
                    text: cardModel.lossLine
                    wrapMode: Text.Wrap
                    color: Theme.textStrong
                    font.pixelSize: Theme.fontBodySmall
                }
                TintedIconButton {
                    objectName: "cancelReconnectButton"
                    visible: cardModel.canCancel
                    Layout.alignment: Qt.AlignTop
                    small: true
                    outlined: true
                    text: "Cancel"
                    tint: Theme.textStrong
                    onClicked: cardModel.cancelReconnect()
                }
            }
        }

        // Buttons: Disconnect alone while connected, else Change and Connect.
        IconTextButton {
            objectName: "disconnectButton"
            visible: card.connected
            Layout.fillWidth: true
            text: "Disconnect"
            glyph: Icons.powerSettingsNew
            highlighted: true
            Material.accent: Theme.error
            foreground: Theme.textOnError
            enabled: card.hasCurrent && card.dashboard !== null
            onClicked: card.dashboard.disconnectVpn()
        }
        RowLayout {
            visible: !card.connected
            Layout.fillWidth: true
            spacing: Theme.spaceM
            IconTextButton {
                objectName: "changeButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Change"
                glyph: Icons.tune
                flat: false
                Material.background: Theme.surface
                foreground: Theme.primary
                enabled: card.hasConnections
                onClicked: card.showConnectionPicker()
            }
            IconTextButton {
                objectName: "connectButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: "Connect"
                glyph: Icons.power
                highlighted: true
                enabled: card.hasCurrent && card.dashboard !== null
                onClicked: card.dashboard.connectCurrent()
            }
        }

        // Live traffic, only while connected and the card's own status is not disconnected.
        Rectangle {
            objectName: "trafficPanel"
            visible: card.connected && cardModel.live && cardModel.lossLine.length === 0
            Layout.fillWidth: true
            implicitHeight: traffic.implicitHeight + 2 * Theme.spaceM
            radius: Theme.radiusM
            color: Theme.surfaceVariant
            RowLayout {
                id: traffic
                anchors.fill: parent
                anchors.margins: Theme.spaceM
                spacing: 0
                SpeedItem {
                    objectName: "downloadItem"
                    Layout.fillWidth: true
                    label: "Download"; glyph: Icons.arrowDownward; value: cardModel.downSpeed
                }
                Rectangle { Layout.preferredWidth: 1; Layout.fillHeight: true; color: Theme.outlineVariant }
                SpeedItem {
                    objectName: "uploadItem"
                    Layout.fillWidth: true
                    label: "Upload"; glyph: Icons.arrowUpward; value: cardModel.upSpeed
                }
                Rectangle { Layout.preferredWidth: 1; Layout.fillHeight: true; color: Theme.outlineVariant }
                SpeedItem {
                    objectName: "totalItem"
                    Layout.fillWidth: true
                    label: "Total"; glyph: Icons.dataUsage; value: cardModel.total
                }
            }
        }
    }
}
