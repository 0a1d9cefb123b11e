import QtQuick
import VedovOZI
import QtQuick.Controls
import QtQuick.Controls.Material

// A compact outlined text field: the label sits inside while the field is empty and floats onto the
// outline once it has focus or text; the validator's message shows under it in the error colour.
Column {
    id: root

    property alias text: field.text
    property string label
    property string hint
    property string errorText
    property alias echoMode: field.echoMode
    property alias readOnly: field.readOnly
    property alias inputMethodHints: field.inputMethodHints
    property alias field: field
    property alias trailingButton: trailingButton
    // A Material Icons code point for a button at the end of the field ("" for none).
    property string trailingIcon
    property string trailingToolTip

    signal textEdited()
    signal accepted()
    signal trailingClicked()

    readonly property color outlineColor: Theme.outline
    readonly property color errorColor: Theme.error
    readonly property color focusColor: Material.accent
    readonly property bool floated: field.activeFocus || field.text.length > 0 || field.preeditText.length > 0

    spacing: 3

    TextField {
        id: field
        width: root.width
        implicitHeight: 46
        leftPadding: 14
        rightPadding: root.trailingIcon.length > 0 ? 44 : 14
        topPadding: 8
        bottomPadding: 8
        font.pixelSize: 15
        selectByMouse: true
        placeholderText: root.floated ? root.hint : ""
        Accessible.name: root.label
        onTextEdited: root.textEdited()
        onAccepted: root.accepted()

        background: Rectangle {
            radius: 6
            color: field.readOnly ? Theme.surfaceVariant : Theme.surface
            border.width: field.activeFocus ? 2 : 1
            border.color: root.errorText.length > 0 ? root.errorColor
                        : field.activeFocus ? root.focusColor : root.outlineColor
        }

        Label {
            id: floatingLabel
            text: root.label
            x: 10
            y: root.floated ? -height / 2 : (field.height - height) / 2
            leftPadding: 4
            rightPadding: 4
            font.pixelSize: root.floated ? 12 : 15
            color: root.errorText.length > 0 ? root.errorColor
                 : field.activeFocus ? root.focusColor : Theme.textMedium
            background: Rectangle { color: root.floated ? (field.readOnly ? Theme.surfaceVariant : Theme.surface) : "transparent" }
            Behavior on y { NumberAnimation { duration: 120 } }
        }

        ToolButton {
            visible: root.trailingIcon.length > 0
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            id: trailingButton
            objectName: "trailingButton"
            focusPolicy: Qt.StrongFocus
            font.family: Theme.iconFont
            font.pixelSize: 20
            text: root.trailingIcon
            Accessible.name: root.trailingToolTip
            ToolTip.visible: (hovered || visualFocus) && root.trailingToolTip.length > 0
            ToolTip.text: root.trailingToolTip
            onClicked: root.trailingClicked()
            Keys.onReturnPressed: root.trailingClicked()
            Keys.onEnterPressed: root.trailingClicked()
        }
    }

    Label {
        visible: root.errorText.length > 0
        text: root.errorText
        leftPadding: 14
        font.pixelSize: 12
        color: root.errorColor
    }
}
