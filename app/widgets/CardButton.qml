import QtQuick
import QtQuick.Controls
import VedovOZI

// A card that is pressed as a whole: by mouse, Space, Enter or Return. Its content goes into
// contentItem; `text` names it for screen readers.
AbstractButton {
    id: control

    property color tint: Theme.surface

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: Theme.spaceL
    Accessible.role: Accessible.Button
    Accessible.name: control.text
    Keys.onReturnPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }
    Keys.onEnterPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }

    background: Rectangle {
        radius: Theme.radiusL
        color: control.down ? Qt.darker(Theme.surfaceHover, 1.04) : control.hovered ? Theme.surfaceHover : control.tint
        border.color: control.visualFocus ? Theme.primary : Theme.outlineVariant
        border.width: control.visualFocus ? 2 : 1
    }
}
