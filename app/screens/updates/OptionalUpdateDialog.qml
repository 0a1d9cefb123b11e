import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The optional update dialog: modal, centred over the window. Give it `update` (the map of
// Shell.takeOptionalUpdate()) and open() it. "Later", Escape and a click outside only close it;
// "Update" closes it and opens the update screen for the same update on top of everything.
Dialog {
    id: dialog

    property var update
    readonly property alias model: vm

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, (parent ? parent.width : 420) - 2 * Theme.spaceXl)
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: Theme.spaceXl
    Material.accent: Theme.primary
    background: Rectangle {
        color: Theme.surface
        radius: Theme.radiusL
    }

    OptionalUpdateDialogModel {
        id: vm
        update: dialog.update
    }

    header: Item {
        implicitHeight: titleRow.implicitHeight + Theme.spaceXl
        RowLayout {
        id: titleRow
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: Theme.spaceXl
        anchors.rightMargin: Theme.spaceXl
        spacing: Theme.spaceM
        Icon {
            objectName: "newReleaseIcon"
            glyph: Icons.newReleases
            size: 28
            color: Theme.primary
        }
        Label {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            text: vm.title
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            color: Theme.textStrong
        }
        }
    }

    contentItem: ColumnLayout {
        spacing: Theme.spaceS
        Label {
            objectName: "dialogMessage"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            // The offer comes from a plain-HTTP answer: never rich text.
            textFormat: Text.PlainText
            text: vm.message
            font.pixelSize: Theme.fontBody
            font.weight: Font.DemiBold
            color: Theme.textStrong
        }
        Label {
            objectName: "dialogNotes"
            visible: vm.showNotes
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: vm.notes
            font.pixelSize: Theme.fontBodySmall
            color: Theme.textMedium
        }
        Label {
            objectName: "dialogKeepUsing"
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceXs
            wrapMode: Text.Wrap
            text: vm.keepUsing
            font.pixelSize: Theme.fontSmall
            color: Theme.muted
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + Theme.spaceL + Theme.spaceXl
        RowLayout {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: Theme.spaceL
            anchors.leftMargin: Theme.spaceXl
            anchors.rightMargin: Theme.spaceXl
            spacing: Theme.spaceS
            Item { Layout.fillWidth: true }
            TextLinkButton {
                objectName: "laterButton"
                text: "Later"
                onClicked: dialog.close()
            }
            PrimaryButton {
                id: updateButton
                objectName: "updateButton"
                text: "Update"
                contentItem: Item {
                    implicitWidth: row.implicitWidth + 2 * Theme.spaceL
                    implicitHeight: row.implicitHeight
                    Row {
                        id: row
                        anchors.centerIn: parent
                        spacing: Theme.spaceS
                        Icon { glyph: Icons.download; size: 18; color: Theme.textOnPrimary }
                        Label {
                            text: updateButton.text
                            font: updateButton.font
                            color: Theme.textOnPrimary
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                onClicked: {
                    dialog.close()
                    vm.accept()
                }
            }
        }
    }
}
