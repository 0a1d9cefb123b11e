import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// "/home": app bar, the selected tab, the bottom navigation. Everything it shows comes from
// HomeScreenModel; the tabs are loaded by file name, so a tab that is not built yet shows its name.
Page {
    id: page

    readonly property alias model: vm
    // Notices rise above the bottom navigation.
    readonly property real noticeInset: navBar.height

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    HomeScreenModel {
        id: vm
    }

    Component.onCompleted: {
        const offer = Shell.takeOptionalUpdate()
        if (offer)
            vm.optionalUpdate = offer
        vm.start()
    }

    // The optional update, once, after the home screen's first frame.
    Connections {
        target: page.Window.window
        enabled: vm.optionalUpdate !== null && vm.optionalUpdate !== undefined
        function onFrameSwapped() { updateTimer.start() }
    }
    Timer {
        id: updateTimer
        interval: 0
        onTriggered: {
            const update = vm.takeOptionalUpdate()
            if (!update || !vm.componentExists("OptionalUpdateDialog"))
                return
            updateDialog.setSource(vm.componentUrl("OptionalUpdateDialog"), { update: update })
        }
    }
    Loader {
        id: updateDialog
        objectName: "optionalUpdateLoader"
        onLoaded: {
            if (typeof item.open === "function")
                item.open()
        }
    }

    header: ToolBar {
        Material.background: Theme.surface
        Material.elevation: 0
        height: 56
        Label {
            anchors.left: parent.left
            anchors.leftMargin: Theme.spaceL
            anchors.verticalCenter: parent.verticalCenter
            text: vm.title
            font.pixelSize: Theme.fontTitle
            font.weight: Font.Bold
            color: Theme.textStrong
            Accessible.role: Accessible.TitleBar
            Accessible.name: vm.title
        }
        ToolButton {
            objectName: "settingsButton"
            anchors.right: parent.right
            anchors.rightMargin: Theme.spaceXs
            anchors.verticalCenter: parent.verticalCenter
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: "Settings"
            ToolTip.visible: hovered
            ToolTip.text: "Settings"
            contentItem: Icon { glyph: Icons.settings; color: Theme.textStrong }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: Shell.navigator.push("/settings")
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.outlineVariant
        }
    }

    // Body: progress, inline error with "Retry", or the selected tab; the navigation below it
    // (one column, so Tab reaches the tab's controls before the navigation).
    Item {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: navBar.top

        BusyIndicator {
            objectName: "homeProgress"
            anchors.centerIn: parent
            running: vm.loading
            visible: vm.loading
            Accessible.name: "Loading"
        }

        ColumnLayout {
            objectName: "homeError"
            visible: !vm.loading && vm.failed
            anchors.centerIn: parent
            width: Math.min(parent.width - 2 * Theme.spaceXl, Theme.formMaxWidth)
            spacing: Theme.spaceM

            Icon {
                Layout.alignment: Qt.AlignHCenter
                glyph: Icons.cloudOff
                size: 56
                color: Theme.error
            }
            Label {
                objectName: "homeErrorText"
                Layout.fillWidth: true
                text: vm.error
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.textStrong
                font.pixelSize: Theme.fontBody
            }
            KeyButton {
                id: retryButton
                objectName: "retryButton"
                Layout.alignment: Qt.AlignHCenter
                text: "Retry"
                icon.source: ""
                highlighted: true
                contentItem: RowLayout {
                    spacing: Theme.spaceS
                    Icon { glyph: Icons.refresh; size: 18; color: Theme.textOnPrimary }
                    Label { text: retryButton.text; color: Theme.textOnPrimary; font.weight: Font.Medium }
                }
                onClicked: vm.refresh()
            }
        }

        Loader {
            id: tabLoader
            objectName: "tabLoader"
            anchors.fill: parent
            active: !vm.loading && !vm.failed
            readonly property string name: vm.tabComponent(vm.tab)

            function load() {
                if (!active || name.length === 0) {
                    source = ""
                    return
                }
                if (vm.componentExists(name))
                    setSource(vm.componentUrl(name), { home: vm })
                else
                    setSource(vm.componentUrl("RoutePlaceholder"), { route: name })
            }
            onActiveChanged: load()
            onNameChanged: load()
            Component.onCompleted: load()
        }
    }

    // The bottom navigation: four entries; Devices carries the used/limit badge.
    Rectangle {
        id: navBar
        objectName: "bottomNavigation"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 64
        color: Theme.surface
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.outlineVariant
        }
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: [
                    { label: vm.tabLabel(0), glyph: Icons.dashboard },
                    { label: vm.tabLabel(1), glyph: Icons.vpnLock },
                    { label: vm.tabLabel(2), glyph: Icons.devices },
                    { label: vm.tabLabel(3), glyph: Icons.person }
                ]
                delegate: KeyButton {
                    id: navButton
                    required property var modelData
                    required property int index
                    readonly property bool selected: vm.tab === index
                    objectName: "navTab" + index
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    flat: true
                    checkable: false
                    text: modelData.label
                    Accessible.role: Accessible.PageTab
                    Accessible.name: index === 2 && vm.badgeVisible
                                     ? modelData.label + ", " + vm.badgeText : modelData.label
                    Accessible.selected: selected
                    background: Rectangle {
                        color: navButton.visualFocus ? Theme.surfaceHover : "transparent"
                    }
                    contentItem: ColumnLayout {
                        spacing: 2
                        Item {
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: 64
                            implicitHeight: 30
                            Rectangle {
                                anchors.fill: parent
                                radius: height / 2
                                color: navButton.selected ? Theme.primaryContainer : "transparent"
                            }
                            Icon {
                                anchors.centerIn: parent
                                glyph: navButton.modelData.glyph
                                color: navButton.selected ? Theme.primary : Theme.textMedium
                            }
                            Rectangle {
                                objectName: navButton.index === 2 ? "devicesBadge" : ""
                                visible: navButton.index === 2 && vm.badgeVisible
                                anchors.left: parent.horizontalCenter
                                anchors.leftMargin: 6
                                anchors.top: parent.top
                                anchors.topMargin: -2
                                height: 16
                                width: Math.max(height, badgeLabel.implicitWidth + 8)
                                radius: height / 2
                                color: Theme.badge
                                Label {
                                    id: badgeLabel
                                    anchors.centerIn: parent
                                    text: vm.badgeText
                                    color: Theme.textOnBadge
                                    font.pixelSize: Theme.fontCaption
                                    font.weight: Font.Bold
                                }
                            }
                        }
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            text: navButton.text
                            font.pixelSize: Theme.fontSmall
                            font.weight: navButton.selected ? Font.Bold : Font.Normal
                            color: navButton.selected ? Theme.primary : Theme.textMedium
                        }
                    }
                    onClicked: vm._onNav(index)
                }
            }
        }
    }
}
