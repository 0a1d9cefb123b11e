import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// "/register": three steps on one screen. Only the current step's content exists, so leaving the
// code step discards the code boxes with their digits.
Page {
    id: page

    readonly property alias model: vm
    readonly property color errorColor: Theme.error
    readonly property color successColor: Theme.success

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    RegisterScreenModel {
        id: vm
    }

    // The step indicator (_Steps): numbered circles joined by bars that turn green once passed.
    component Steps: Item {
        id: steps
        property int step: 1
        readonly property real slot: width / 3
        implicitHeight: 62
        implicitWidth: 300

        StepsModel { id: stepsModel; step: steps.step }

        Repeater {
            model: 2
            Rectangle {
                id: bar
                required property int index
                x: steps.slot * bar.index + steps.slot / 2 + 20
                y: 17
                width: steps.slot - 40
                height: 3
                radius: 1.5
                color: stepsModel.bars[bar.index] ? Theme.successBright : Theme.outlineVariant
            }
        }

        Repeater {
            model: 3
            Column {
                id: circle
                required property int index
                readonly property string kind: stepsModel.circles[circle.index]
                x: steps.slot * circle.index + (steps.slot - circle.width) / 2
                spacing: 6

                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 36
                    height: 36
                    radius: 18
                    color: circle.kind === "done" ? Theme.successContainer
                         : circle.kind === "current" ? page.Material.accent : Theme.surfaceHover
                    Label {
                        anchors.centerIn: parent
                        text: circle.kind === "done" ? "\ue5ca" : circle.index + 1
                        font.family: circle.kind === "done" ? "Material Icons" : page.font.family
                        font.pixelSize: circle.kind === "done" ? 20 : 15
                        font.weight: Font.DemiBold
                        color: circle.kind === "done" ? Theme.success
                             : circle.kind === "current" ? Theme.surface : Theme.outline
                    }
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: stepsModel.label(circle.index + 1)
                    font.pixelSize: 12
                    font.weight: circle.kind === "current" ? Font.Bold : Font.Normal
                    color: circle.kind === "current" ? page.Material.accent : Theme.outline
                }
            }
        }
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

    Flickable {
        anchors.fill: parent
        contentHeight: content.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator { }

        ColumnLayout {
            id: content
            width: Math.min(page.width - 48, 400)
            anchors.horizontalCenter: parent.horizontalCenter
            y: 16
            spacing: 20

            Steps {
                objectName: "steps"
                Layout.fillWidth: true
                step: vm.step
            }

            Loader {
                id: stepLoader
                objectName: "stepLoader"
                Layout.fillWidth: true
                sourceComponent: vm.step === 1 ? emailStep : vm.step === 2 ? codeStep : detailsStep
            }
        }
    }

    component ErrorLine: Label {
        visible: vm.errorText.length > 0
        Layout.fillWidth: true
        text: vm.errorText
        wrapMode: Text.Wrap
        color: page.errorColor
    }

    Component {
        id: emailStep
        ColumnLayout {
            spacing: 14
            Label {
                Layout.fillWidth: true
                text: "We will send a 6-digit code to your email."
                wrapMode: Text.Wrap
                color: Theme.textMedium
            }
            OutlinedField {
                objectName: "registerEmailField"
                Layout.fillWidth: true
                label: "Email"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                text: vm.email
                errorText: vm.emailError
                onTextEdited: vm.email = text
                onAccepted: vm.sendCode()
                Component.onCompleted: field.forceActiveFocus()
            }
            ErrorLine { }
            PrimaryButton {
                Layout.fillWidth: true
                objectName: "sendCodeButton"
                busy: vm.loading
                text: "Send code"
                onClicked: vm.sendCode()
            }
        }
    }

    Component {
        id: codeStep
        ColumnLayout {
            spacing: 14
            Column {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    width: parent.width
                    text: vm.codeSentText
                    wrapMode: Text.Wrap
                    font.pixelSize: 15
                    color: Theme.textStrong
                }
                Label {
                    text: vm.expiresText
                    font.pixelSize: 12
                    color: Theme.outline
                }
            }
            CodeInput {
                objectName: "codeInput"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                length: 6
                onCodeChanged: vm.codeEdited(code)
                onCodeCompleted: code => vm.submitCode(code)
            }
            ErrorLine { }
            PrimaryButton {
                Layout.fillWidth: true
                objectName: "resendButton"
                busy: vm.loading
                text: "Resend code"
                onClicked: vm.resendCode()
            }
            TextLinkButton {
                objectName: "changeEmailButton"
                Layout.alignment: Qt.AlignHCenter
                enabled: !vm.loading
                text: "Change email"
                onClicked: vm.changeEmail()
            }
        }
    }

    Component {
        id: detailsStep
        ColumnLayout {
            spacing: 14
            Label {
                text: "Email verified ✔"
                font.weight: Font.Medium
                color: page.successColor
            }
            OutlinedField {
                Layout.fillWidth: true
                label: "Email"
                text: vm.email
                readOnly: true
            }
            // Enter moves on from field to field and creates the account in the last one. Tab goes
            // from the password to its repeat; the show/hide button comes after both.
            OutlinedField {
                objectName: "fullNameField"
                Layout.fillWidth: true
                label: "Full name"
                text: vm.fullName
                errorText: vm.fullNameError
                onTextEdited: vm.fullName = text
                onAccepted: passwordField.field.forceActiveFocus()
                Component.onCompleted: field.forceActiveFocus()
            }
            OutlinedField {
                id: passwordField
                objectName: "newPasswordField"
                Layout.fillWidth: true
                label: "Password (min 8 chars)"
                echoMode: vm.passwordsHidden ? TextInput.Password : TextInput.Normal
                text: vm.password
                errorText: vm.passwordError
                trailingIcon: vm.passwordsHidden ? "\ue8f5" : "\ue8f4"
                trailingToolTip: vm.passwordsHidden ? "Show passwords" : "Hide passwords"
                onTextEdited: vm.password = text
                onTrailingClicked: vm.togglePasswordsHidden()
                onAccepted: repeatField.field.forceActiveFocus()
                field.KeyNavigation.tab: repeatField.field
                trailingButton.KeyNavigation.tab: createButton
                trailingButton.KeyNavigation.backtab: repeatField.field
            }
            OutlinedField {
                id: repeatField
                objectName: "repeatPasswordField"
                Layout.fillWidth: true
                label: "Repeat password"
                echoMode: vm.passwordsHidden ? TextInput.Password : TextInput.Normal
                text: vm.repeatPassword
                errorText: vm.repeatPasswordError
                onTextEdited: vm.repeatPassword = text
                onAccepted: vm.createAccount()
                field.KeyNavigation.tab: passwordField.trailingButton
                field.KeyNavigation.backtab: passwordField.field
            }
            ErrorLine { }
            PrimaryButton {
                id: createButton
                KeyNavigation.backtab: passwordField.trailingButton
                Layout.fillWidth: true
                objectName: "createAccountButton"
                busy: vm.loading
                text: "Create my account"
                onClicked: vm.createAccount()
            }
        }
    }
}
