import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VedovOZI

// A segmented control: one segment per {code, label} of `segments`, exactly one selected
// (`current`). Choosing one emits chosen(code); the owner sets `current`.
Rectangle {
    id: root

    property var segments: []
    property string current: ""
    signal chosen(string code)

    implicitHeight: 44
    radius: height / 2
    color: Theme.surfaceVariant
    border.color: Theme.outlineVariant
    Accessible.role: Accessible.PageTabList
    Accessible.name: "Billing period"

    RowLayout {
        anchors.fill: parent
        anchors.margins: 3
        spacing: 3
        Repeater {
            model: root.segments
            delegate: AbstractButton {
                id: segment
                required property var modelData
                readonly property bool selected: modelData.code === root.current
                objectName: "segment_" + modelData.code
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1  // equal segments
                focusPolicy: Qt.StrongFocus
                hoverEnabled: true
                text: modelData.label
                Accessible.role: Accessible.PageTab
                Accessible.name: text
                Accessible.selected: selected
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: root.chosen(modelData.code)
                background: Rectangle {
                    radius: height / 2
                    color: segment.selected ? Theme.primary : segment.hovered ? Theme.surfaceHover : "transparent"
                    border.color: segment.visualFocus ? Theme.primary : "transparent"
                    border.width: 2
                }
                contentItem: Label {
                    text: segment.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: Theme.fontBodySmall
                    font.weight: segment.selected ? Font.DemiBold : Font.Normal
                    color: segment.selected ? Theme.textOnPrimary : Theme.textMedium
                }
            }
        }
    }
}
