import QtQuick
import QtQuick.Controls
import VedovOZI

// A tab's scrollable content with pull-to-refresh: dragging the content down past its top by
// `threshold` pixels and letting go emits `refreshRequested()` once. F5 does the same from the
// keyboard while the content has focus. Put the content in as children (they go into the
// contentItem); set contentHeight as for any Flickable.
Flickable {
    id: root

    property int threshold: 72
    property bool _armed: false
    signal refreshRequested()

    clip: true
    boundsBehavior: Flickable.DragOverBounds
    flickableDirection: Flickable.VerticalFlick
    ScrollBar.vertical: ScrollBar { }

    onVerticalOvershootChanged: {
        if (dragging && verticalOvershoot <= -threshold)
            _armed = true
    }
    onDraggingChanged: {
        if (!dragging && _armed) {
            _armed = false
            root.refreshRequested()
        }
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_F5) {
            event.accepted = true
            root.refreshRequested()
        }
    }

    // The pull hint above the content.
    Icon {
        parent: root
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.min(-root.verticalOvershoot, root.threshold) / 2 - height / 2
        visible: root.verticalOvershoot < -8
        glyph: Icons.refresh
        color: root._armed ? Theme.primary : Theme.outline
        rotation: Math.min(-root.verticalOvershoot / root.threshold, 1) * 270
    }
}
