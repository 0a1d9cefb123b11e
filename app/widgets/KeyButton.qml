import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A Button that Enter and Return press as well as Space, and that is named for screen readers by
// its text unless told otherwise. Its panel is drawn here in the theme's colours: the style's own
// is an elevation effect (a shader), which Qt Quick's software renderer leaves blank.
//   highlighted: filled in Material.accent (a screen may set another accent, e.g. the error colour)
//   flat:        no panel until hovered, pressed or focused
//   otherwise:   outlined, on the surface colour
Button {
    id: control
    focusPolicy: Qt.StrongFocus
    font.capitalization: Font.MixedCase
    Accessible.name: control.text
    Keys.onReturnPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }
    Keys.onEnterPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }

    topInset: 0
    bottomInset: 0
    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)

    readonly property color panelColor: {
        if (control.highlighted && !control.flat) {
            if (!control.enabled)
                return Theme.disabled
            const accent = control.Material.accent
            return control.down ? Qt.darker(accent, 1.15) : control.hovered ? Qt.lighter(accent, 1.08) : accent
        }
        if (control.flat)
            return control.down ? Theme.surfaceHover
                 : control.hovered || control.visualFocus ? Theme.surfaceVariant : "transparent"
        return control.down ? Theme.surfaceHover : control.hovered ? Theme.surfaceVariant : Theme.surface
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: height / 2
        color: control.panelColor
        border.width: control.visualFocus ? 2 : (!control.flat && !control.highlighted ? 1 : 0)
        border.color: control.visualFocus ? (control.highlighted && !control.flat ? Theme.textStrong : Theme.primary)
                    : control.enabled ? Theme.outline : Theme.outlineVariant
        Behavior on color { ColorAnimation { duration: 90 } }
    }
}
