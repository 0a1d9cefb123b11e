// The window's content: the screen stack and the notices above it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VedovOZI

Page {
    id: root
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Shell.app ? Shell.app.seedColor : Theme.primary
    Material.accent: Shell.app ? Shell.app.seedColor : Theme.primary
    // The height of the current screen's bottom bar, when it declares one (`noticeInset`).
    readonly property real noticeInset: stack.currentItem && typeof stack.currentItem.noticeInset === "number"
                                        ? stack.currentItem.noticeInset : 0

    function build(route) {
        const url = Shell.navigator.urlOf(route)
        const placeholder = !Shell.navigator.exists(route)
        return { url: url, props: placeholder ? { route: route } : {} }
    }

    // Every screen carries its route, so that the stack can be read back (diagnostics, tests).
    function named(item, route) {
        if (item)
            item.objectName = "screen:" + route
        return item
    }

    StackView {
        id: stack
        objectName: "screenStack"
        anchors.fill: parent
        Component.onCompleted: {
            if (!Shell.app)
                return
            const first = root.build(Shell.app.firstScreen)
            root.named(stack.push(first.url, first.props, StackView.Immediate), Shell.app.firstScreen)
        }
    }

    Connections {
        target: Shell.navigator
        function onNavigated(route, replace) {
            const next = root.build(route)
            if (replace)
                root.named(stack.replace(null, next.url, next.props), route)
            else
                root.named(stack.push(next.url, next.props), route)
        }
        function onPagePushed(name, properties) {
            root.named(stack.push(Shell.navigator.urlOf(name), properties), name)
        }
        function onPopped() {
            if (stack.depth > 1)
                stack.pop()
        }
    }

    NoticesArea {
        // Above sheets and dialogs too: a notice raised from an open sheet ("Saved to ...") must
        // not be hidden behind it.
        parent: root.Overlay.overlay ? root.Overlay.overlay : root
        z: 1000
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        // Above the screen's own bottom bar (the home screen's navigation, a page's footer), which a
        // notice would otherwise cover.
        anchors.bottomMargin: 16 + root.noticeInset
    }
}
