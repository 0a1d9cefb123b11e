import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// A server's WireGuard configuration for an outside WireGuard program: copy it or save it as a
// .conf file. Opened and closed by the Servers tab's model (configOpen); Escape, a press outside or a
// drag down dismisses it.
Drawer {
    id: sheet

    property var model: null

    // A popup sits in the window's overlay and inherits nothing from the tab.
    Material.accent: Theme.primary
    objectName: "configSheet"
    edge: Qt.BottomEdge
    width: parent ? parent.width : 0
    height: Overlay.overlay ? Math.round(Overlay.overlay.height * 0.75) : 0
    dragMargin: 0
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: Theme.surface
        radius: Theme.radiusL
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
    }

    Connections {
        target: sheet.model
        function onConfigChanged() {
            if (sheet.model.configOpen) {
                if (!sheet.opened && !sheet.visible)
                    sheet.open()
            } else if (sheet.opened || sheet.visible) {
                sheet.close()
            }
        }
    }
    onOpened: copyButton.forceActiveFocus()
    onClosed: {
        if (sheet.model && sheet.model.configOpen)
            sheet.model.closeConfig()
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: content.implicitHeight + 2 * Theme.spaceL
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }
        Accessible.role: Accessible.Dialog
        Accessible.name: sheet.model ? sheet.model.configTitle : ""

        ColumnLayout {
            id: content
            // The tabs' column width, centred: on a wide window the buttons stay near the text.
            width: Math.min(scroller.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
            x: Math.round((scroller.width - width) / 2)
            y: Theme.spaceL
            spacing: Theme.spaceM

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 36
                implicitHeight: 4
                radius: 2
                color: Theme.outlineVariant
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spaceM
                FlagView {
                    flag: sheet.model ? sheet.model.configFlag : ""
                    size: 28
                }
                Label {
                    objectName: "configTitle"
                    Layout.fillWidth: true
                    text: sheet.model ? sheet.model.configTitle : ""
                    font.pixelSize: Theme.fontTitleSmall
                    font.weight: Font.Bold
                    color: Theme.textStrong
                    elide: Text.ElideRight
                }
                Chip {
                    objectName: "speedChip"
                    visible: sheet.model ? sheet.model.configSpeed.length > 0 : false
                    glyph: Icons.speed
                    text: sheet.model ? sheet.model.configSpeed : ""
                    tint: Theme.primaryContainer
                    foreground: Theme.textOnPrimaryContainer
                }
            }

            Label {
                Layout.fillWidth: true
                text: "Hand this configuration to the WireGuard app:"
                font.pixelSize: Theme.fontBodySmall
                color: Theme.muted
                wrapMode: Text.Wrap
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: configEdit.implicitHeight + 2 * Theme.spaceM
                radius: Theme.radiusS
                color: Theme.surfaceVariant
                border.color: Theme.outlineVariant
                TextEdit {
                    id: configEdit
                    objectName: "configText"
                    anchors.fill: parent
                    anchors.margins: Theme.spaceM
                    text: sheet.model ? sheet.model.configText : ""
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    activeFocusOnTab: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: Theme.monoFont
                    font.pixelSize: Theme.fontLabel
                    color: Theme.textStrong
                    selectionColor: Theme.primary
                    selectedTextColor: Theme.textOnPrimary
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "WireGuard configuration"
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spaceS
                TintedIconButton {
                    id: copyButton
                    objectName: "copyConfigButton"
                    Layout.fillWidth: true
                    outlined: true
                    glyph: Icons.contentCopy
                    text: "Copy config"
                    onClicked: sheet.model.copyConfig()
                }
                TintedIconButton {
                    id: saveButton
                    objectName: "saveConfigButton"
                    Layout.fillWidth: true
                    outlined: true
                    glyph: Icons.save
                    text: "Save .conf file"
                    onClicked: sheet.model.saveConfig()
                }
            }

            Repeater {
                model: sheet.model ? sheet.model.configHelp : []
                delegate: Label {
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.topMargin: index === 0 ? Theme.spaceS : 0
                    text: modelData
                    font.pixelSize: Theme.fontSmall
                    font.weight: index === 0 ? Font.DemiBold : Font.Normal
                    color: Theme.muted
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    // "Save .conf file" found a file of that name in Documents: replace it only on a yes.
    Connections {
        target: sheet.model
        function onReplaceChanged() {
            if (sheet.model.replaceDialogOpen)
                replaceDialog.open()
            else if (replaceDialog.visible)
                replaceDialog.close()
        }
    }
    Dialog {
        id: replaceDialog
        objectName: "replaceDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min((parent ? parent.width : 420) - 2 * Theme.spaceL, 420)
        modal: true
        focus: true
        Material.accent: Theme.primary
        // Drawn by us: the style's elevated panel needs the GPU renderer.
        background: Rectangle {
            radius: Theme.radiusXl
            color: Theme.surface
            border.color: Theme.outlineVariant
        }
        title: "Replace file?"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // Escape, a click outside and "Cancel" all answer no.
        onClosed: {
            if (sheet.model && sheet.model.replaceDialogOpen)
                sheet.model.answerReplace(false)
            // Back to the sheet, so that Escape and Tab act there again (after the popup has
            // handed focus back on its own).
            Qt.callLater(function() { if (sheet.opened) saveButton.forceActiveFocus() })
        }

        contentItem: Label {
            text: sheet.model ? sheet.model.replaceText : ""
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
                    objectName: "replaceCancelButton"
                    text: "Cancel"
                    flat: true
                    onClicked: sheet.model.answerReplace(false)
                }
                PrimaryButton {
                    objectName: "replaceConfirmButton"
                    implicitHeight: 40
                    leftPadding: Theme.spaceL
                    rightPadding: Theme.spaceL
                    text: "Replace"
                    onClicked: sheet.model.answerReplace(true)
                }
                Item { implicitWidth: Theme.spaceS }
            }
        }
    }
}
