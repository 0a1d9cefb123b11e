import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// "/settings": the choices in three groups, each with one line saying what it does. Everything
// comes from SettingsScreenModel; a change applies at once.
Page {
    id: page

    readonly property alias model: vm

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    SettingsScreenModel {
        id: vm
    }

    header: ToolBar {
        Material.background: Theme.surface
        Material.elevation: 0
        height: 56
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spaceXs
            spacing: Theme.spaceXs
            ToolButton {
                objectName: "backButton"
                focusPolicy: Qt.StrongFocus
                Accessible.name: "Back"
                contentItem: Icon { glyph: Icons.arrowBack; color: Theme.textStrong }
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: Shell.navigator.pop()
            }
            Label {
                Layout.fillWidth: true
                text: "Settings"
                font.pixelSize: Theme.fontTitle
                font.weight: Font.Bold
                color: Theme.textStrong
                Accessible.role: Accessible.TitleBar
                Accessible.name: text
            }
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.outlineVariant
        }
    }
    Keys.onEscapePressed: Shell.navigator.pop()

    // One choice: a title, the line that explains it, and its switch on the right.
    component SettingRow: ItemDelegate {
        id: row
        property string title
        property string explanation
        property bool on: false
        property bool busy: false
        signal toggled(bool on)

        Layout.fillWidth: true
        padding: Theme.spaceM
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.CheckBox
        Accessible.name: title
        Accessible.description: explanation
        Accessible.checkable: true
        Accessible.checked: on
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: if (enabled && !busy) toggled(!on)
        background: Rectangle {
            color: row.visualFocus || row.hovered ? Theme.surfaceVariant : "transparent"
            radius: Theme.radiusS
        }
        contentItem: RowLayout {
            spacing: Theme.spaceM
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: row.title
                    color: row.enabled ? Theme.textStrong : Theme.textDisabled
                    font.pixelSize: Theme.fontBody
                    font.weight: Font.Medium
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: row.explanation
                    color: row.enabled ? Theme.textMedium : Theme.textDisabled
                    font.pixelSize: Theme.fontBodySmall
                    wrapMode: Text.Wrap
                }
            }
            Switch {
                id: toggle
                objectName: row.objectName + "Switch"
                checked: row.on
                enabled: row.enabled && !row.busy
                focusPolicy: Qt.NoFocus  // the row takes the focus and the key
                Accessible.ignored: true
                // Drawn in the theme's colours: the style's handle is an elevated item that the
                // software renderer leaves blank.
                indicator: Rectangle {
                    implicitWidth: 44
                    implicitHeight: 24
                    x: toggle.leftPadding
                    y: (toggle.height - height) / 2
                    radius: height / 2
                    color: toggle.checked ? Theme.primary : Theme.surfaceVariant
                    border.width: 2
                    border.color: !toggle.enabled ? Theme.disabled : toggle.checked ? Theme.primary : Theme.outline
                    Rectangle {
                        x: toggle.checked ? parent.width - width - 4 : 4
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        height: 16
                        radius: 8
                        color: !toggle.enabled ? Theme.textDisabled
                                               : toggle.checked ? Theme.textOnPrimary : Theme.outline
                        Behavior on x { NumberAnimation { duration: 120 } }
                    }
                }
                onToggled: {
                    row.toggled(checked)
                    checked = Qt.binding(function() { return row.on })
                }
            }
        }
    }

    component GroupTitle: Label {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spaceL
        Layout.leftMargin: Theme.spaceM
        font.pixelSize: Theme.fontLabel
        font.weight: Font.Bold
        font.capitalization: Font.AllUppercase
        color: Theme.primary
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    component Group: Rectangle {
        default property alias content: groupColumn.data
        Layout.fillWidth: true
        implicitHeight: groupColumn.implicitHeight + 2 * Theme.spaceXs
        radius: Theme.radiusM
        color: Theme.surface
        border.color: Theme.outlineVariant
        ColumnLayout {
            id: groupColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: Theme.spaceXs
            spacing: 0
        }
    }

    Flickable {
        id: flick
        objectName: "settingsFlick"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spaceL
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Math.max(Theme.spaceL, (flick.width - width) / 2)
            y: Theme.spaceS
            width: Math.min(flick.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
            spacing: Theme.spaceS

            GroupTitle { text: "Start-up" }
            Group {
                SettingRow {
                    objectName: "startWithSystem"
                    title: "Start with the system"
                    explanation: "Open VedovOZI when you sign in to this computer."
                    on: vm.startWithSystem
                    busy: vm.startWithSystemBusy
                    onToggled: (on) => vm.setStartWithSystem(on)
                }
                SettingRow {
                    objectName: "connectAtStart"
                    title: "Connect at start"
                    explanation: vm.connectAtStartAvailable
                                 ? "When VedovOZI starts signed in, connect to this account's saved connection."
                                 : "Sign in to choose this for your account."
                    enabled: vm.connectAtStartAvailable
                    on: vm.connectAtStart
                    onToggled: (on) => vm.setConnectAtStart(on)
                }
            }

            GroupTitle { text: "Connection" }
            Group {
                SettingRow {
                    objectName: "autoReconnect"
                    title: "Reconnect automatically"
                    explanation: "When the connection is lost, try again after 1, 2, 4 … up to 60 seconds."
                    on: vm.autoReconnect
                    onToggled: (on) => vm.setAutoReconnect(on)
                }
                SettingRow {
                    objectName: "blockWhileReconnecting"
                    visible: vm.autoReconnect
                    title: "Block traffic while reconnecting"
                    explanation: "While the connection is lost, the system proxy stays on VedovOZI, so applications that use it fail instead of going out directly."
                    on: vm.blockWhileReconnecting
                    onToggled: (on) => vm.setBlockWhileReconnecting(on)
                }
                Label {
                    objectName: "blockNote"
                    visible: vm.autoReconnect
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spaceM
                    Layout.rightMargin: Theme.spaceM
                    Layout.bottomMargin: Theme.spaceM
                    text: "It does not protect applications that ignore the system proxy: they still go out directly. Your own proxy settings come back when you disconnect, log out or exit."
                    wrapMode: Text.Wrap
                    color: Theme.textMedium
                    font.pixelSize: Theme.fontSmall
                }
            }

            GroupTitle { text: "Appearance" }
            Group {
                Label {
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spaceM
                    Layout.topMargin: Theme.spaceM
                    text: "Theme"
                    color: Theme.textStrong
                    font.pixelSize: Theme.fontBody
                    font.weight: Font.Medium
                }
                Label {
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spaceM
                    text: "Follow the system's light or dark mode, or always use one."
                    color: Theme.textMedium
                    font.pixelSize: Theme.fontBodySmall
                    wrapMode: Text.Wrap
                }
                ButtonGroup { id: themeGroup }
                Repeater {
                    model: [
                        { value: "system", label: "Follow the system" },
                        { value: "light", label: "Light" },
                        { value: "dark", label: "Dark" }
                    ]
                    delegate: RadioButton {
                        required property var modelData
                        objectName: "theme_" + modelData.value
                        Layout.leftMargin: Theme.spaceXs
                        ButtonGroup.group: themeGroup
                        text: modelData.label
                        checked: vm.theme === modelData.value
                        Accessible.name: "Theme: " + modelData.label
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        onClicked: vm.setTheme(modelData.value)
                        contentItem: Label {
                            leftPadding: parent.indicator.width + parent.spacing
                            text: parent.text
                            color: Theme.textStrong
                            font.pixelSize: Theme.fontBody
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
            }
        }
    }
}
