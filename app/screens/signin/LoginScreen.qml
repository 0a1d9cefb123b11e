import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// "/login". Everything it shows comes from LoginScreenModel; this file only lays it out.
Page {
    id: page

    readonly property alias model: vm
    readonly property color errorColor: Theme.error

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    LoginScreenModel {
        id: vm
    }

    Component.onCompleted: vm.open()

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 64)
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator { }

        ColumnLayout {
            id: column
            width: Math.min(page.width - 48, 380)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(32, (parent.height - implicitHeight) / 2)
            spacing: 14

            // The application icon, 88 px with rounded corners.
            RoundedImage {
                objectName: "appIcon"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 88
                Layout.preferredHeight: 88
                radius: Theme.radiusXl
                source: vm.iconUrl
                Accessible.role: Accessible.Graphic
                Accessible.name: "VedovOZI"
            }

            Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 10
                text: vm.title
                font.pixelSize: 26
                font.weight: Font.Bold
                color: Theme.textStrong
            }

            OutlinedField {
                id: emailField
                objectName: "emailField"
                Layout.fillWidth: true
                label: "Email"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                text: vm.email
                errorText: vm.emailError
                onTextEdited: vm.email = text
                onAccepted: passwordField.field.forceActiveFocus()
            }

            OutlinedField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                label: "Password"
                echoMode: vm.passwordHidden ? TextInput.Password : TextInput.Normal
                text: vm.password
                errorText: vm.passwordError
                // A crossed-out eye while the password is hidden, an open eye while it shows.
                trailingIcon: vm.passwordHidden ? "\ue8f5" : "\ue8f4"
                trailingToolTip: vm.passwordHidden ? "Show password" : "Hide password"
                onTextEdited: vm.password = text
                onTrailingClicked: vm.togglePasswordHidden()
                onAccepted: vm.submit()
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0

                CheckBox {
                    objectName: "rememberBox"
                    Layout.leftMargin: -8
                    text: "Remember password"
                    Accessible.name: text
                    checked: vm.rememberPassword
                    enabled: !vm.loading
                    onToggled: vm.rememberPassword = checked
                    Keys.onReturnPressed: { toggle(); toggled() }
                    Keys.onEnterPressed: { toggle(); toggled() }
                }

                CheckBox {
                    id: autoLoginBox
                    objectName: "autoLoginBox"
                    Layout.leftMargin: -8
                    text: "Log in automatically"
                    Accessible.name: text
                    checked: vm.autoLogin
                    enabled: vm.autoLoginEnabled
                    onToggled: vm.autoLogin = checked
                    Keys.onReturnPressed: { toggle(); toggled() }
                    Keys.onEnterPressed: { toggle(); toggled() }
                }

                Label {
                    visible: vm.autoLoginSubtitle.length > 0
                    // Under the box's own text, not under its check mark.
                    Layout.leftMargin: autoLoginBox.Layout.leftMargin + autoLoginBox.contentItem.x
                                       + autoLoginBox.contentItem.leftPadding
                    Layout.topMargin: -10
                    text: vm.autoLoginSubtitle
                    font.pixelSize: 12
                    color: Theme.outline
                }
            }

            Label {
                objectName: "errorLabel"
                visible: vm.errorText.length > 0
                Layout.fillWidth: true
                text: vm.errorText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: page.errorColor
            }

            PrimaryButton {
                objectName: "loginButton"
                Layout.fillWidth: true
                Layout.topMargin: 4
                busy: vm.loading
                text: "Log in"
                onClicked: vm.submit()
            }

            TextLinkButton {
                objectName: "forgotLink"
                Layout.alignment: Qt.AlignHCenter
                text: "Forgot password?"
                onClicked: vm.openForgot()
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.outlineVariant
            }

            TextLinkButton {
                objectName: "registerLink"
                Layout.alignment: Qt.AlignHCenter
                text: "No account? Create one"
                onClicked: vm.openRegister()
            }

            Label {
                Layout.alignment: Qt.AlignHCenter
                text: vm.versionText
                font.pixelSize: 11
                color: Theme.muted
            }
        }
    }
}
