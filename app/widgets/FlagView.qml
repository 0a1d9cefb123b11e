import QtQuick
import QtQuick.Controls
import VedovOZI

// A server's flag. A pair of regional indicator letters is drawn from the bundled flag images
// (no system font draws them as flags on Windows). The two symbols the client itself uses for a
// server without a country ("🔗" subscription, "🌍" other) are drawn with the bundled icon font, so
// they show on a machine without an emoji font too; any other text is drawn as text.
Item {
    id: root

    property string flag: ""
    property int size: 28

    readonly property url imageUrl: FlagImages.imageUrl(flag)
    readonly property bool showsImage: imageUrl.toString().length > 0 && image.status !== Image.Error
    readonly property string glyph: flag === String.fromCodePoint(0x1F517) ? Icons.link
                                 : flag === String.fromCodePoint(0x1F30D) ? Icons.globe : ""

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

    Icon {
        anchors.centerIn: parent
        visible: !root.showsImage && root.glyph.length > 0
        glyph: root.glyph
        size: Math.round(root.size * 0.85)
        color: Theme.primary
    }

    Label {
        anchors.centerIn: parent
        visible: !root.showsImage && root.glyph.length === 0
        text: root.flag
        font.pixelSize: Math.round(root.size * 0.8)
    }
}
