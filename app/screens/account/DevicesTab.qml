import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The Devices tab of the home screen. Everything it shows comes from DevicesTabModel.
Item {
    id: tab

    property var home: null
    readonly property alias model: vm

    DevicesTabModel {
        id: vm
        onRevokeDialogChanged: {
            if (vm.revokeDialogOpen)
                revokeDialog.open()
            else if (revokeDialog.visible)
                revokeDialog.close()
        }
    }

    Component.onCompleted: vm.open()

    Label {
        objectName: "devicesError"
        visible: vm.error.length > 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * Theme.spaceXl, Theme.formMaxWidth)
        text: vm.error
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Theme.textStrong
        font.pixelSize: Theme.fontBody
    }

    BusyIndicator {
        objectName: "devicesProgress"
        anchors.centerIn: parent
        visible: vm.error.length === 0 && !vm.loaded
        running: visible
        Accessible.name: "Loading devices"
    }

    RefreshableFlickable {
        id: flick
        objectName: "devicesFlick"
        visible: vm.error.length === 0 && vm.loaded
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spaceL
        // The tab's own list: it loads again by itself.
        onRefreshRequested: vm.reload()

        ColumnLayout {
            id: column
            x: Math.max(Theme.spaceL, (flick.width - width) / 2)
            y: Theme.spaceL
            width: Math.min(flick.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
            spacing: Theme.spaceM

            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: "Devices"
                    font.pixelSize: Theme.fontHeadline
                    font.weight: Font.Bold
                    color: Theme.textStrong
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Chip {
                    objectName: "devicesChip"
                    visible: vm.hasChip
                    glyph: Icons.devices
                    text: vm.chipText
                    tint: Theme.primaryContainer
                    foreground: Theme.textOnPrimaryContainer
                }
            }

            Label {
                Layout.fillWidth: true
                text: "If the device limit is reached, revoke a device here before logging in from a new one."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontLabel
                color: Theme.textMedium
            }

            Repeater {
                model: vm.devices
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    required property int index
                    objectName: "deviceCard" + index
                    Layout.fillWidth: true
                    implicitHeight: row.implicitHeight + 2 * Theme.spaceM
                    radius: Theme.radiusL
                    color: Theme.surface
                    border.color: Theme.outlineVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.name + ", " + modelData.subtitle + ", "
                                     + (modelData.active ? "active" : "revoked")

                    RowLayout {
                        id: row
                        anchors.fill: parent
                        anchors.margins: Theme.spaceM
                        spacing: Theme.spaceM
                        Rectangle {
                            implicitWidth: 44
                            implicitHeight: 44
                            radius: 22
                            color: Theme.surfaceVariant
                            Icon {
                                anchors.centerIn: parent
                                glyph: card.modelData.icon === "android" ? Icons.android
                                     : card.modelData.icon === "windows" ? Icons.laptopWindows : Icons.devicesOther
                                color: card.modelData.active ? Theme.primary : Theme.outline
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: card.modelData.name
                                elide: Text.ElideRight
                                font.pixelSize: Theme.fontBody
                                font.weight: Font.DemiBold
                                color: Theme.textStrong
                            }
                            Label {
                                Layout.fillWidth: true
                                text: card.modelData.subtitle
                                elide: Text.ElideRight
                                font.pixelSize: Theme.fontLabel
                                color: Theme.textMedium
                            }
                        }
                        Chip {
                            text: card.modelData.active ? "active" : "revoked"
                            tint: card.modelData.active ? Theme.successContainer : Theme.surfaceVariant
                            foreground: card.modelData.active ? Theme.success : Theme.textMedium
                        }
                        ToolButton {
                            id: revokeButton
                            objectName: "revokeButton" + card.index
                            visible: card.modelData.active
                            focusPolicy: Qt.StrongFocus
                            ToolTip.visible: hovered || visualFocus
                            ToolTip.text: "Revoke"
                            Accessible.name: "Revoke " + card.modelData.name
                            contentItem: Icon { glyph: Icons.trash; color: Theme.error }
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            onClicked: vm.askRevoke(card.index)
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: revokeDialog
        objectName: "revokeDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(tab.width - 2 * Theme.spaceL, 420)
        modal: true
        focus: true
        Material.accent: Theme.primary
        // Drawn by us: the style's elevated panel needs the GPU renderer.
        background: Rectangle {
            radius: Theme.radiusXl
            color: Theme.surface
            border.color: Theme.outlineVariant
        }
        title: "Revoke device?"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // Escape, a click outside and "Cancel" all answer no.
        onClosed: if (vm.revokeDialogOpen) vm.answerRevoke(false)

        contentItem: Label {
            text: vm.revokeDialogText
            wrapMode: Text.Wrap
            color: Theme.textMedium
        }
        footer: Item {
            implicitHeight: 40 + Theme.spaceXl
            RowLayout {
                anchors.fill: parent
                anchors.topMargin: Theme.spaceS
                anchors.bottomMargin: Theme.spaceL
                spacing: Theme.spaceS
                Item { Layout.fillWidth: true }
                KeyButton {
                    objectName: "revokeCancelButton"
                    text: "Cancel"
                    flat: true
                    onClicked: vm.answerRevoke(false)
                }
                PrimaryButton {
                    objectName: "revokeConfirmButton"
                    implicitHeight: 40
                    leftPadding: Theme.spaceL
                    rightPadding: Theme.spaceL
                    text: "Revoke"
                    Material.accent: Theme.error
                    onClicked: vm.answerRevoke(true)
                }
                Item { implicitWidth: Theme.spaceS }
            }
        }
    }
}
