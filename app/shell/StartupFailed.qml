// Shown when the start-up stopped before the application could be built.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Page {
    id: page
    property string errorText
    objectName: "startupFailed"
    Material.theme: Theme.dark ? Material.Dark : Material.Light

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 560)
        spacing: 12

        Label {
            text: "VedovOZI could not start"
            font.pixelSize: 22
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            text: page.errorText
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: "Close the window and start VedovOZI again. If this keeps happening, reinstall it."
            wrapMode: Text.Wrap
            opacity: 0.7
        }
    }
}
