// Transient messages, one at a time, each for its own duration, in the order they were asked for.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import VedovOZI

Item {
    id: area
    objectName: "noticesArea"
    height: bubble.height
    property var queue: []
    property var current: null

    function next() {
        if (area.current !== null || area.queue.length === 0)
            return
        area.current = area.queue.shift()
        timer.interval = Math.max(500, area.current.durationMs)
        timer.restart()
    }

    Connections {
        target: Shell.notices
        function onNoticeShown(text, color, durationMs) {
            area.queue.push({ text: text, color: color, durationMs: durationMs })
            area.next()
        }
    }

    Timer {
        id: timer
        onTriggered: {
            area.current = null
            area.next()
        }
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
