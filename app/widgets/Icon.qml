import QtQuick
import VedovOZI
import QtQuick.Controls

// One glyph of the bundled icon font: `Icon { glyph: Icons.dashboard; size: 22 }`.
Label {
    property string glyph: ""
    property int size: Theme.iconSize

    text: glyph
    font.family: Theme.iconFont
    font.pixelSize: size
    color: Theme.textMedium
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
