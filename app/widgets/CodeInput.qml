import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VedovOZI

// The six-box entry for e-mailed codes. All the rules live in CodeInputModel; each box forwards
// its edits there and shows what the model holds.
Row {
    id: root

    property int length: 6
    readonly property alias model: codeModel
    readonly property string code: codeModel.code

    signal codeCompleted(string code)

    function focusBox(index) {
        const box = boxes.itemAt(index)
        if (box)
            box.forceActiveFocus()
    }

    spacing: 8

    CodeInputModel {
        id: codeModel
        length: root.length
        onCompleted: code => root.codeCompleted(code)
        onFocusRequested: index => root.focusBox(index)
    }

    Repeater {
        id: boxes
        model: root.length

        TextField {
            required property int index

            objectName: "codeBox" + index
            width: 46
            height: 54
            padding: 0
            topPadding: 0
            bottomPadding: 0
            horizontalAlignment: TextInput.AlignHCenter
            verticalAlignment: TextInput.AlignVCenter
            font.pixelSize: 22
            font.weight: Font.DemiBold
            inputMethodHints: Qt.ImhDigitsOnly
            EnterKey.type: index < root.length - 1 ? Qt.EnterKeyNext : Qt.EnterKeyDone
            Accessible.name: "Digit " + (index + 1)
            text: codeModel.boxes[index] ?? ""
            onTextEdited: codeModel.edit(index, text)
            onAccepted: codeModel.submitAction(index)

            background: Rectangle {
                radius: 8
                color: Theme.surface
                border.width: parent.activeFocus ? 2 : 1
                border.color: parent.activeFocus ? parent.Material.accent : Theme.outline
            }
        }
    }

    Component.onCompleted: focusBox(0)
}
