import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// "/forgot": asks for a reset link and stays open after sending.
Page {
    id: page

    readonly property alias model: vm

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    ForgotScreenModel {
        id: vm
    }

    header: ToolBar {
        Material.background: Theme.background
        Material.foreground: Theme.textStrong
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "backButton"
                focusPolicy: Qt.StrongFocus
                font.family: Theme.iconFont
                font.pixelSize: 22
                text: Icons.arrowBack
                Accessible.name: "Back"
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: "Back"
                onClicked: vm.back()
                Keys.onReturnPressed: vm.back()
                Keys.onEnterPressed: vm.back()
            }
            Label {
                Layout.fillWidth: true
                text: vm.title
                font.pixelSize: 20
                font.weight: Font.Medium
            }
        }
    }

    ColumnLayout {
        width: Math.min(page.width - 48, 400)
        anchors.horizontalCenter: parent.horizontalCenter
        y: 24
        spacing: 14

        // An empty line while there is no message, so the form does not jump when one arrives.
        Label {
            objectName: "successLabel"
            Layout.fillWidth: true
            text: vm.successMessage.length > 0 ? vm.successMessage : " "
            wrapMode: Text.Wrap
            color: Theme.success
        }

        Label {
            objectName: "errorLabel"
            visible: vm.errorText.length > 0
            Layout.fillWidth: true
            text: vm.errorText
            wrapMode: Text.Wrap
            color: Theme.error
        }

        OutlinedField {
            objectName: "forgotEmailField"
            Layout.fillWidth: true
            label: "Account email"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            text: vm.email
            onTextEdited: vm.email = text
            onAccepted: vm.sendResetLink()
            Component.onCompleted: field.forceActiveFocus()
        }

        PrimaryButton {
            objectName: "sendLinkButton"
            Layout.fillWidth: true
            busy: vm.loading
            text: "Send reset link"
            onClicked: vm.sendResetLink()
        }
    }
}
