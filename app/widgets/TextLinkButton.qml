import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A flat text button in the accent colour, its label written as given (no capitals forced).
Button {
    id: control
    flat: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: control.text
    Keys.onReturnPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }
    Keys.onEnterPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }
    font.pixelSize: 14
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase
    Material.foreground: Material.accent
}
