import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The connection picker: a sheet from the bottom of the window, 85% of its height, sliding in and
// out over 350 ms. Lists every connection; a tile chooses one, "Test" and "Test All" measure.
Popup {
    id: sheet

    property var dashboard: null
    property var connections: []
    property string currentId: ""
    readonly property alias picker: pickerModel

    readonly property real finalY: parent ? parent.height - height : 0
    parent: Overlay.overlay
    width: parent ? Math.min(parent.width, Theme.contentMaxWidth) : 400
    height: parent ? Math.round(parent.height * 0.85) : 400
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: finalY
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Overlay.modal: Rectangle { color: Theme.scrim }

    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent.height; to: sheet.finalY; duration: 350; easing.type: Easing.OutCubic }
    }
    // The same curve played backwards.
    exit: Transition {
        NumberAnimation { property: "y"; from: sheet.finalY; to: sheet.parent.height; duration: 350; easing.type: Easing.InCubic }
    }

    ConnectionPickerModel {
        id: pickerModel
        dashboard: sheet.dashboard
    }
    // The sheet follows the dashboard's current id while it is open.
    Connections {
        target: sheet.dashboard
        function onCurrentChanged() { sheet.currentId = sheet.dashboard.currentId }
    }

    function _close() { sheet.close() }

    background: Rectangle {
        color: Theme.surface
        radius: Theme.radiusXl
        // Square bottom corners: the sheet sits on the window's edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: Theme.radiusXl
            color: Theme.surface
        }
    }

    // A Popup is no Item: the dialog's accessible role sits on its content.
    contentItem: ColumnLayout {
        spacing: 0
        Accessible.role: Accessible.Dialog
        Accessible.name: "All Connections"

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.spaceS
            width: 40
            height: 4
            radius: 2
            color: Theme.outlineVariant
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.spaceL
            spacing: Theme.spaceS
            Label {
                Layout.fillWidth: true
                text: "All Connections"
                font.pixelSize: Theme.fontTitleSmall
                font.weight: Font.Bold
                color: Theme.textStrong
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            IconTextButton {
                objectName: "testAllButton"
                text: "Test All"
                glyph: Icons.speed
                flat: true
                onClicked: pickerModel.testAll()
            }
            ToolButton {
                id: closeButton
                objectName: "closeButton"
                focusPolicy: Qt.StrongFocus
                text: Icons.close
                font.family: Theme.iconFont
                font.pixelSize: Theme.iconSize
                Accessible.name: "Close"
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: "Close"
                onClicked: sheet._close()
                Keys.onReturnPressed: sheet._close()
                Keys.onEnterPressed: sheet._close()
            }
        }

        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.outlineVariant }

        Label {
            visible: sheet.connections.length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: "No connections available"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: Theme.textMedium
        }

        ListView {
            id: list
            objectName: "connectionList"
            visible: sheet.connections.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: Theme.spaceS
            topMargin: Theme.spaceM
            bottomMargin: Theme.spaceL
            model: sheet.connections
            keyNavigationEnabled: false
            activeFocusOnTab: false
            ScrollBar.vertical: ScrollBar { }
            delegate: ConnectionTile {
                required property var modelData
                required property int index
                objectName: "tile" + index
                x: Theme.spaceL
                width: list.width - 2 * Theme.spaceL
                connection: modelData
                selected: modelData.id === sheet.currentId
                result: pickerModel.results[modelData.id] || ""
                onClicked: {
                    sheet.dashboard.select(modelData.id)
                    sheet._close()
                }
                onTestRequested: pickerModel.testSingle(modelData.id)
                onActiveFocusChanged: if (activeFocus) list.positionViewAtIndex(index, ListView.Contain)
            }
        }
    }
}
