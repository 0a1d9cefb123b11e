import QtQuick
import QtQuick.Controls

// A Button that Enter and Return press as well as Space, and that is named for screen readers by
// its text unless told otherwise.
Button {
    id: control
    focusPolicy: Qt.StrongFocus
    font.capitalization: Font.MixedCase
    Accessible.name: control.text
    Keys.onReturnPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }
    Keys.onEnterPressed: (event) => { event.accepted = true; if (control.enabled) control.clicked() }
}
