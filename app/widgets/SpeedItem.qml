import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VedovOZI

// One cell of the live traffic panel: an icon, a small label and the value in bold, centred.
ColumnLayout {
    id: root
    property string label: ""
    property string value: ""
    property string glyph: ""

    spacing: 2
    Accessible.role: Accessible.StaticText
    Accessible.name: root.label + " " + root.value

    Icon {
        Layout.alignment: Qt.AlignHCenter
        glyph: root.glyph
        size: 18
        color: Theme.primary
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        text: root.label
        font.pixelSize: Theme.fontSmall
        color: Theme.textMedium
    }
    Label {
        objectName: "speedValue"
        Layout.alignment: Qt.AlignHCenter
        text: root.value
        font.pixelSize: Theme.fontBodySmall
        font.weight: Font.Bold
        color: Theme.textStrong
    }
}
