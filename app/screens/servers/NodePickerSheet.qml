import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The nodes of a subscription server, with a filter; picking one closes the sheet and connects.
// Opened and closed by the Servers tab's model (pickerOpen); Escape or a press outside dismisses it.
Drawer {
    id: sheet

    property var model: null

    // A popup sits in the window's overlay and inherits nothing from the tab.
    Material.accent: Theme.primary
    objectName: "nodePicker"
    edge: Qt.BottomEdge
    width: parent ? parent.width : 0
    height: Overlay.overlay ? Math.round(Overlay.overlay.height * 0.75) : 0
    dragMargin: 0  // no opening by a drag from the window's edge
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: Theme.surface
        radius: Theme.radiusL
        // Square bottom corners: the sheet sits on the window's edge.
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
        function onPickerChanged() {
            if (sheet.model.pickerOpen) {
                filter.text = ""
                sheet.open()
            } else if (sheet.opened || sheet.visible) {
                sheet.close()
            }
        }
    }
    onOpened: filter.forceActiveFocus()
    onClosed: {
        if (sheet.model && sheet.model.pickerOpen)
            sheet.model.closePicker()
    }

    // The tabs' column width, centred: on a wide window a row's protocol stays near its name.
    ColumnLayout {
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spaceL
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
        spacing: Theme.spaceM
        Accessible.role: Accessible.Dialog
        Accessible.name: sheet.model ? sheet.model.pickerTitle : ""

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
                flag: sheet.model ? sheet.model.pickerFlag : ""
                size: 28
            }
            Label {
                objectName: "pickerTitle"
                Layout.fillWidth: true
                text: sheet.model ? sheet.model.pickerTitle : ""
                font.pixelSize: Theme.fontTitleSmall
                font.weight: Font.Bold
                color: Theme.textStrong
                elide: Text.ElideRight
            }
            Label {
                objectName: "pickerCount"
                text: sheet.model ? sheet.model.pickerCount : ""
                font.pixelSize: Theme.fontLabel
                color: Theme.muted
            }
        }

        TextField {
            id: filter
            objectName: "nodeFilter"
            Layout.fillWidth: true
            placeholderText: "Filter nodes\u2026"
            leftPadding: 40
            selectByMouse: true
            Accessible.name: "Filter nodes"
            onTextChanged: if (sheet.model) sheet.model.filterText = text
            Keys.onDownPressed: nodes.forceActiveFocus()
            // Enter picks the only match; with several, it moves to the list.
            Keys.onReturnPressed: filter.accept()
            Keys.onEnterPressed: filter.accept()
            function accept() {
                if (!sheet.model || nodes.count === 0)
                    return
                if (nodes.count === 1) {
                    sheet.model.pickNode(0)
                } else {
                    nodes.currentIndex = 0
                    nodes.forceActiveFocus()
                }
            }
            Icon {
                anchors.left: parent.left
                anchors.leftMargin: Theme.spaceM
                anchors.verticalCenter: parent.verticalCenter
                glyph: Icons.search
                size: 20
                color: Theme.outline
            }
        }

        ListView {
            id: nodes
            objectName: "nodeList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: sheet.model ? sheet.model.pickerNodes : []
            activeFocusOnTab: true
            keyNavigationEnabled: true
            ScrollBar.vertical: ScrollBar { }
            Keys.onReturnPressed: if (currentIndex >= 0) sheet.model.pickNode(currentIndex)
            Keys.onEnterPressed: if (currentIndex >= 0) sheet.model.pickNode(currentIndex)
            Keys.onSpacePressed: if (currentIndex >= 0) sheet.model.pickNode(currentIndex)

            delegate: ItemDelegate {
                id: nodeRow
                required property var modelData
                required property int index
                objectName: "nodeRow" + index
                width: nodes.width
                height: 48
                highlighted: nodes.activeFocus && ListView.isCurrentItem
                focusPolicy: Qt.NoFocus
                Accessible.name: modelData.name + ", " + modelData.protocol
                onClicked: sheet.model.pickNode(index)

                contentItem: RowLayout {
                    spacing: Theme.spaceM
                    Label {
                        Layout.fillWidth: true
                        text: nodeRow.modelData.name
                        font.pixelSize: Theme.fontBodySmall
                        color: Theme.textStrong
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Rectangle {
                        implicitWidth: pill.implicitWidth + 2 * Theme.spaceS
                        implicitHeight: 22
                        radius: height / 2
                        color: Theme.primaryContainer
                        Label {
                            id: pill
                            anchors.centerIn: parent
                            text: nodeRow.modelData.protocol
                            font.pixelSize: Theme.fontCaption
                            font.weight: Font.DemiBold
                            color: Theme.textOnPrimaryContainer
                        }
                    }
                }

                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 1
                    color: Theme.outlineVariant
                    visible: nodeRow.index < nodes.count - 1
                }
            }
        }
    }
}
