// Stands in for a screen that is not built yet: shows the route's name.
import QtQuick
import QtQuick.Controls

Item {
    property string route

    Label {
        anchors.centerIn: parent
        text: parent.route
        font.pixelSize: 20
        opacity: 0.6
    }
}
