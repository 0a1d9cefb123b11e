import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The update screen: one card in the middle of the window with the offer, "Update now", the
// download's progress and its failure. Everything it shows comes from UpdateScreenModel.
Page {
    id: page

    // The offered update (a map); by default the one the shell holds for the update screen.
    property var update: Shell.updateScreenUpdate
    readonly property alias model: vm

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    UpdateScreenModel {
        id: vm
        update: page.update
    }

    // Enter or Space starts the update at once.
    Component.onCompleted: updateNow.forceActiveFocus()

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.implicitHeight + 2 * Theme.spaceXl)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Rectangle {
            id: card
            objectName: "updateCard"
            anchors.centerIn: parent
            width: Math.min(page.width - 2 * Theme.spaceXl, 440)
            implicitHeight: column.implicitHeight + 2 * Theme.spaceXl
            height: implicitHeight
            radius: Theme.radiusL
            color: Theme.surface
            border.color: Theme.outlineVariant

            ColumnLayout {
                id: column
                anchors.fill: parent
                anchors.margins: Theme.spaceXl
                spacing: Theme.spaceL

                Icon {
                    id: updateIcon
                    objectName: "updateIcon"
                    Layout.alignment: Qt.AlignHCenter
                    glyph: Icons.systemUpdate
                    size: 72
                    color: Theme.primary
                    // A slow pulse for as long as the screen exists; it carries no information.
                    SequentialAnimation on opacity {
                        loops: Animation.Infinite
                        running: true
                        NumberAnimation { from: 0.55; to: 1.0; duration: 2000; easing.type: Easing.InOutSine }
                        NumberAnimation { from: 1.0; to: 0.55; duration: 2000; easing.type: Easing.InOutSine }
                    }
                }

                Label {
                    objectName: "titleText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: vm.title
                    font.pixelSize: Theme.fontHeadline
                    font.weight: Font.Bold
                    color: Theme.textStrong
                    Accessible.role: Accessible.Heading
                }

                Label {
                    objectName: "messageText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    // The offer comes from a plain-HTTP answer: never rich text.
                    textFormat: Text.PlainText
                    text: vm.message
                    font.pixelSize: Theme.fontBody
                    color: Theme.textMedium
                }

                Rectangle {
                    objectName: "versionBadge"
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: badgeText.implicitWidth + 2 * Theme.spaceL
                    implicitHeight: badgeText.implicitHeight + Theme.spaceS * 1.5
                    radius: height / 2
                    color: Theme.primaryContainer
                    Label {
                        id: badgeText
                        objectName: "versionBadgeText"
                        anchors.centerIn: parent
                        textFormat: Text.PlainText
                        text: vm.versionBadge
                        font.pixelSize: Theme.fontLabel
                        font.weight: Font.DemiBold
                        color: Theme.textOnPrimaryContainer
                    }
                }

                Rectangle {
                    objectName: "notesBox"
                    visible: vm.showNotes
                    Layout.fillWidth: true
                    implicitHeight: notesText.implicitHeight + 2 * Theme.spaceM
                    radius: Theme.radiusS
                    color: Theme.surfaceVariant
                    Label {
                        id: notesText
                        objectName: "notesText"
                        anchors.fill: parent
                        anchors.margins: Theme.spaceM
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: vm.notes
                        font.pixelSize: Theme.fontBodySmall
                        color: Theme.textMedium
                    }
                }

                PrimaryButton {
                    id: updateNow
                    objectName: "updateNowButton"
                    visible: vm.showUpdateButton
                    focus: visible
                    Layout.fillWidth: true
                    text: "Update now"
                    Accessible.name: text
                    contentItem: Item {
                        implicitWidth: row.implicitWidth
                        implicitHeight: row.implicitHeight
                        Row {
                            id: row
                            anchors.centerIn: parent
                            spacing: Theme.spaceS
                            Icon { glyph: Icons.download; size: 20; color: Theme.textOnPrimary }
                            Label {
                                text: updateNow.text
                                font: updateNow.font
                                color: Theme.textOnPrimary
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                    onClicked: vm.startUpdate()
                    Keys.onReturnPressed: vm.startUpdate()
                    Keys.onEnterPressed: vm.startUpdate()
                }

                ColumnLayout {
                    objectName: "progressArea"
                    visible: vm.showProgress
                    Layout.fillWidth: true
                    spacing: Theme.spaceS

                    ProgressBar {
                        id: bar
                        objectName: "progressBar"
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: vm.progress
                        // Every new value is reached smoothly from the previous one.
                        Behavior on value { NumberAnimation { duration: 250 } }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "statusText"
                            Layout.fillWidth: true
                            text: vm.status
                            elide: Text.ElideRight
                            font.pixelSize: Theme.fontLabel
                            color: Theme.textMedium
                        }
                        Label {
                            objectName: "percentText"
                            text: vm.percentText
                            font.pixelSize: Theme.fontLabel
                            font.weight: Font.DemiBold
                            color: Theme.textStrong
                        }
                    }
                }

                ColumnLayout {
                    visible: vm.hasError
                    Layout.fillWidth: true
                    spacing: Theme.spaceXs
                    Label {
                        objectName: "errorText"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: vm.error
                        font.pixelSize: Theme.fontBodySmall
                        color: Theme.error
                    }
                    TextLinkButton {
                        objectName: "tryAgainButton"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Try again"
                        onClicked: vm.startUpdate()
                    }
                    TextLinkButton {
                        objectName: "continueButton"
                        visible: vm.canContinue
                        Layout.alignment: Qt.AlignHCenter
                        text: vm.continueText
                        onClicked: vm.continueWithoutUpdate()
                    }
                }

                // An optional update can wait: back to where the offer was made.
                TextLinkButton {
                    objectName: "laterButton"
                    visible: !!vm.update && vm.update.mandatory === false && !vm.downloading && !vm.installing
                    Layout.alignment: Qt.AlignHCenter
                    text: "Later"
                    onClicked: Shell.navigator.pop()
                }

                Label {
                    objectName: "footerText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: vm.footer
                    font.pixelSize: Theme.fontCaption
                    color: Theme.muted
                }
            }
        }
    }
}
