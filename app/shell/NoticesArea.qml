// Transient messages, one at a time, in the order they were asked for. None is dropped: a notice
// that arrives while another shows waits until that one has been up for `minimumMs` (or its own
// shorter duration), then replaces it; the last one stays for its full duration. The same text asked
// for again while it shows only restarts its time. A notice that stopped being true is withdrawn.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VedovOZI

Item {
    id: area
    objectName: "noticesArea"
    height: bubble.height
    // Long enough to read a short line; a "Connecting to ..." then gives way to its outcome at once.
    property int minimumMs: 1500
    property var queue: []
    property var current: null
    property double shownAt: 0

    function next() {
        if (area.queue.length === 0) {
            area.current = null
            return
        }
        area.current = area.queue.shift()
        area.shownAt = Date.now()
        area.schedule()
    }

    // The current notice ends at its duration, or at its minimum once another is waiting.
    function schedule() {
        const duration = Math.max(500, area.current.durationMs)
        const end = area.queue.length > 0 ? Math.min(duration, area.minimumMs) : duration
        timer.interval = Math.max(1, area.shownAt + end - Date.now())
        timer.restart()
    }

    function add(text, color, durationMs) {
        if (area.current !== null && area.queue.length === 0 && area.current.text === text
                && area.current.color === color) {
            area.current = { text: text, color: color, durationMs: durationMs }
            area.shownAt = Date.now()
            area.schedule()
            return
        }
        area.queue.push({ text: text, color: color, durationMs: durationMs })
        if (area.current === null)
            area.next()
        else
            area.schedule()
    }

    function withdraw(text) {
        area.queue = area.queue.filter(function (notice) { return notice.text !== text })
        if (area.current === null)
            return
        if (area.current.text === text) {
            timer.stop()
            area.next()
        } else {
            area.schedule()
        }
    }

    Connections {
        target: Shell.notices
        function onNoticeShown(text, color, durationMs) { area.add(text, color, durationMs) }
        function onNoticeWithdrawn(text) { area.withdraw(text) }
    }

    Timer {
        id: timer
        onTriggered: area.next()
    }

    Rectangle {
        id: bubble
        objectName: "noticeBubble"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(area.width, label.implicitWidth + 32)
        height: label.implicitHeight + 24
        radius: 6
        visible: area.current !== null
        color: area.current && area.current.color !== "" ? area.current.color : Theme.notice
        Accessible.role: Accessible.AlertMessage
        Accessible.name: label.text

        Label {
            id: label
            objectName: "noticeText"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, area.width - 32)
            wrapMode: Text.Wrap
            // A notice in a colour of its own (success, error) is white on it; the plain one is the
            // theme's inverse surface.
            color: area.current && area.current.color !== "" ? "white" : Theme.textOnNotice
            text: area.current ? area.current.text : ""
        }
    }
}
