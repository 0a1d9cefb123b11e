// The window's content: the screen stack and the notices above it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VedovOZI

Page {
    id: root
    Material.theme: Material.Light
    Material.primary: Shell.app ? Shell.app.seedColor : "#4F46E5"
    Material.accent: Shell.app ? Shell.app.seedColor : "#4F46E5"

    function build(route) {
        const url = Shell.navigator.urlOf(route)
        const placeholder = !Shell.navigator.exists(route)
        return { url: url, props: placeholder ? { route: route } : {} }
    }

    StackView {
        id: stack
        objectName: "screenStack"
        anchors.fill: parent
        Component.onCompleted: {
            if (!Shell.app)
                return
            const first = root.build(Shell.app.firstScreen)
            stack.push(first.url, first.props, StackView.Immediate)
        }
    }

    Connections {
        target: Shell.navigator
        function onNavigated(route, replace) {
            const next = root.build(route)
            if (replace)
                stack.replace(null, next.url, next.props)
            else
                stack.push(next.url, next.props)
        }
        function onPopped() {
            if (stack.depth > 1)
                stack.pop()
        }
    }

    NoticesArea {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
    }
}
