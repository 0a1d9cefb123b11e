import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The home screen's second tab: the live status bar of the VPN engine above the account's servers.
// "Connect" on a subscription server opens the node picker; "Config" on any other server opens its
// WireGuard configuration. Pulling the list down reloads it.
Item {
    id: tab

    property var home: null
    Material.accent: Theme.primary
    readonly property alias model: vm
    // The error text scrolls beyond this height.
    readonly property int errorMaxHeight: 280

    ServersTabModel {
        id: vm
        objectName: "serversTabModel"
        home: tab.home
    }

    Component.onCompleted: vm.start()

    readonly property var bar: vm.statusBar
    readonly property color toneDark: bar.tone === "success" ? Theme.success
                                    : bar.tone === "warning" ? Theme.warning : Theme.error
    readonly property color tonePale: bar.tone === "success" ? Theme.successContainer
                                    : bar.tone === "warning" ? Theme.warningContainer : Theme.errorContainer

    // A centred column as wide as the other tabs' content, so a wide window keeps each server's
    // buttons beside its name.
    ColumnLayout {
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, Theme.contentMaxWidth + 2 * Theme.spaceL)
        spacing: 0

        // ---- Status bar ----
        Rectangle {
            id: statusBar
            objectName: "statusBar"
            visible: tab.bar.visible
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceL
            Layout.rightMargin: Theme.spaceL
            Layout.topMargin: Theme.spaceM
            implicitHeight: barColumn.implicitHeight + 2 * Theme.spaceM
            radius: Theme.radiusM
            color: tab.tonePale
            Accessible.role: Accessible.Grouping
            Accessible.name: tab.bar.title

            ColumnLayout {
                id: barColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: Theme.spaceM
                spacing: Theme.spaceXs

                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spaceM

                    Icon {
                        Layout.alignment: Qt.AlignTop
                        glyph: tab.bar.lost ? Icons.warning : tab.bar.inProgress ? Icons.hourglassTop : Icons.shield
                        size: 26
                        color: tab.toneDark
                        opacity: tab.bar.connected || tab.bar.inProgress || tab.bar.lost ? 1.0 : 0.5
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2

                        Label {
                            objectName: "statusTitle"
                            Layout.fillWidth: true
                            text: tab.bar.title
                            font.pixelSize: Theme.fontBody
                            font.weight: Font.DemiBold
                            color: Theme.textStrong
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "statusLoss"
                            visible: tab.bar.lost
                            Layout.fillWidth: true
                            text: tab.bar.lossLine
                            font.pixelSize: Theme.fontSmall
                            color: Theme.textStrong
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Label {
                            objectName: "statusSpeeds"
                            visible: tab.bar.connected
                            Layout.fillWidth: true
                            text: tab.bar.speedLine
                            font.pixelSize: Theme.fontSmall
                            color: Theme.textMedium
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "statusTotals"
                            visible: tab.bar.connected
                            Layout.fillWidth: true
                            text: tab.bar.totalsLine
                            font.pixelSize: Theme.fontSmall
                            color: Theme.textMedium
                            elide: Text.ElideRight
                        }
                        Label {
                            objectName: "statusExit"
                            visible: tab.bar.connected && tab.bar.exitLine.length > 0
                            Layout.fillWidth: true
                            text: tab.bar.exitLine
                            font.pixelSize: Theme.fontSmall
                            color: Theme.success
                            wrapMode: Text.Wrap
                        }
                    }

                    ColumnLayout {
                        Layout.alignment: Qt.AlignTop
                        spacing: Theme.spaceXs
                        TintedIconButton {
                            objectName: "disconnectButton"
                            visible: tab.bar.showDisconnect
                            Layout.alignment: Qt.AlignRight
                            text: "Disconnect"
                            tint: Theme.error
                            onClicked: vm.disconnect()
                        }
                        TintedIconButton {
                            objectName: "cancelReconnectButton"
                            visible: tab.bar.showCancel
                            Layout.alignment: Qt.AlignRight
                            text: "Cancel"
                            tint: Theme.textMedium
                            onClicked: vm.cancelReconnect()
                        }
                    }
                }

                RowLayout {
                    visible: tab.bar.showDiagnosticsRow
                    Layout.fillWidth: true
                    Layout.leftMargin: 26 + Theme.spaceM
                    spacing: Theme.spaceS
                    TintedIconButton {
                        objectName: "copyDiagnosticsButton"
                        small: true
                        outlined: true
                        glyph: Icons.contentCopy
                        text: "Copy diagnostics"
                        tint: Theme.textMedium
                        onClicked: vm.copyDiagnostics()
                    }
                    TintedIconButton {
                        objectName: "testTrayButton"
                        small: true
                        outlined: true
                        glyph: Icons.info
                        text: "Test tray menu"
                        tint: Theme.textMedium
                        onClicked: vm.testTrayMenu()
                    }
                    Item { Layout.fillWidth: true }
                }

                // The error section.
                ColumnLayout {
                    visible: tab.bar.showErrorSection
                    Layout.fillWidth: true
                    spacing: Theme.spaceS

                    Rectangle {
                        Layout.fillWidth: true
                        Layout.topMargin: Theme.spaceXs
                        implicitHeight: 1
                        color: Theme.outlineVariant
                    }
                    Flickable {
                        id: errorScroll
                        objectName: "statusErrorScroll"
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(errorEdit.implicitHeight, tab.errorMaxHeight)
                        contentHeight: errorEdit.implicitHeight
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                        TextEdit {
                            id: errorEdit
                            objectName: "statusErrorText"
                            width: errorScroll.width - Theme.spaceS
                            text: tab.bar.errorText
                            readOnly: true
                            selectByMouse: true
                            selectByKeyboard: true
                            activeFocusOnTab: true
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: Theme.fontLabel
                            color: Theme.error
                            selectionColor: Theme.primary
                            selectedTextColor: Theme.textOnPrimary
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spaceS
                        TintedIconButton {
                            objectName: "copyErrorButton"
                            small: true
                            outlined: true
                            glyph: Icons.contentCopy
                            text: "Copy error"
                            tint: Theme.error
                            onClicked: vm.copyError()
                        }
                        TintedIconButton {
                            objectName: "errorCopyDiagnosticsButton"
                            small: true
                            outlined: true
                            glyph: Icons.contentCopy
                            text: "Copy diagnostics"
                            tint: Theme.textMedium
                            onClicked: vm.copyDiagnostics()
                        }
                        Item { Layout.fillWidth: true }
                    }
                }
            }
        }

        // ---- Main area ----
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "loadErrorView"
                visible: vm.loadError.length > 0
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * Theme.spaceXl, Theme.formMaxWidth)
                spacing: Theme.spaceM
                Label {
                    objectName: "loadErrorText"
                    Layout.fillWidth: true
                    text: vm.loadError
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.error
                }
                TintedIconButton {
                    objectName: "retryButton"
                    Layout.alignment: Qt.AlignHCenter
                    outlined: true
                    glyph: Icons.refresh
                    text: "Retry"
                    onClicked: vm.reload()
                }
            }

            BusyIndicator {
                objectName: "loadingIndicator"
                anchors.centerIn: parent
                visible: vm.loadError.length === 0 && !vm.loaded
                running: visible
            }

            RefreshableFlickable {
                id: list
                objectName: "serverList"
                anchors.fill: parent
                visible: vm.loadError.length === 0 && vm.loaded
                contentHeight: rows.implicitHeight + 2 * Theme.spaceM
                onRefreshRequested: vm.reload()

                Column {
                    id: rows
                    x: Theme.spaceL
                    y: Theme.spaceM
                    width: list.width - 2 * Theme.spaceL
                    spacing: Theme.spaceS

                    Repeater {
                        model: vm.servers
                        delegate: Rectangle {
                            id: row
                            required property var modelData
                            required property int index
                            objectName: "serverRow" + index
                            width: rows.width
                            implicitHeight: rowLayout.implicitHeight + 2 * Theme.spaceM
                            radius: Theme.radiusM
                            color: Theme.surface
                            border.color: Theme.outlineVariant
                            Accessible.role: Accessible.ListItem
                            Accessible.name: modelData.name + ", " + modelData.subtitle

                            RowLayout {
                                id: rowLayout
                                anchors.fill: parent
                                anchors.margins: Theme.spaceM
                                spacing: Theme.spaceM

                                FlagView {
                                    flag: row.modelData.flag
                                    size: 34
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        Layout.fillWidth: true
                                        text: row.modelData.name
                                        font.pixelSize: Theme.fontBody
                                        font.weight: Font.DemiBold
                                        color: Theme.textStrong
                                        elide: Text.ElideRight
                                    }
                                    Label {
                                        Layout.fillWidth: true
                                        text: row.modelData.subtitle
                                        font.pixelSize: Theme.fontSmall
                                        color: Theme.textMedium
                                        elide: Text.ElideRight
                                    }
                                }
                                BusyIndicator {
                                    visible: vm.busy
                                    running: visible
                                    Layout.preferredWidth: 28
                                    Layout.preferredHeight: 28
                                    padding: 0
                                }
                                TintedIconButton {
                                    objectName: "serverButton" + row.index
                                    visible: !vm.busy
                                    outlined: true
                                    glyph: row.modelData.button === "Connect" ? Icons.power : Icons.vpnKey
                                    text: row.modelData.button
                                    Accessible.name: row.modelData.button + " " + row.modelData.name
                                    onClicked: vm.connectServer(row.index)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    NodePickerSheet {
        model: vm
    }

    WireguardConfigSheet {
        model: vm
    }
}
