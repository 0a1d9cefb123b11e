import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// "/forgot": asks for a reset link and stays open after sending.
Page {
    id: page

    readonly property alias model: vm

    Material.theme: Material.Light
    Material.accent: "#4F46E5"
    Material.primary: "#4F46E5"
    background: Rectangle { color: "#FBFBFF" }

    ForgotScreenModel {
        id: vm
        navigator: Shell.navigator
        notices: Shell.notices
    }

    header: ToolBar {
        Material.background: "#FBFBFF"
        Material.foreground: "#1C1B1F"
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "backButton"
                font.family: "Material Icons"
                font.pixelSize: 22
                text: "\ue5c4"
                onClicked: vm.back()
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
            color: "#15803D"
        }

        Label {
            objectName: "errorLabel"
            visible: vm.errorText.length > 0
            Layout.fillWidth: true
            text: vm.errorText
            wrapMode: Text.Wrap
            color: "#B3261E"
        }

        OutlinedField {
            objectName: "forgotEmailField"
            Layout.fillWidth: true
            label: "Account email"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            text: vm.email
            onTextEdited: vm.email = text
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
