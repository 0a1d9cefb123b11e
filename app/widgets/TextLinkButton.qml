import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A flat text button in the accent colour, its label written as given (no capitals forced).
Button {
    flat: true
    font.pixelSize: 14
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase
    Material.foreground: Material.accent
}
