import QtQuick
import QtQuick.Controls
import VedovOZI

// A server's flag. A pair of regional indicator letters is drawn from the bundled flag images
// (no system font draws them as flags on Windows); any other text ("🔗", "🌍") is drawn as text.
Item {
    id: root

    property string flag: ""
    property int size: 28

    readonly property url imageUrl: FlagImages.imageUrl(flag)
    readonly property bool showsImage: imageUrl.toString().length > 0 && image.status !== Image.Error

    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Graphic
    Accessible.name: FlagImages.isoCode(flag).toUpperCase()

    Image {
        id: image
        anchors.centerIn: parent
        visible: root.showsImage
        width: root.size
        height: Math.round(root.size * 3 / 4)
        source: root.imageUrl
        sourceSize.width: width * 2
        sourceSize.height: height * 2
        fillMode: Image.PreserveAspectFit
        asynchronous: false
        smooth: true
    }

    Label {
        anchors.centerIn: parent
        visible: !root.showsImage
        text: root.flag
        font.pixelSize: Math.round(root.size * 0.8)
    }
}
