import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// "/server-selection": no title bar and no way back other than saving.
Page {
    id: page

    readonly property alias model: vm

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    ServerSelectionScreenModel {
        id: vm
    }

    Component.onCompleted: vm.open()

    // One radio choice with a title and a subtitle.
    component Choice: RadioButton {
        id: choice
        property string value
        property string subtitle
        checked: vm.environment === value
        onClicked: vm.environment = value
        Accessible.name: choice.text + ", " + choice.subtitle
        Keys.onReturnPressed: vm.environment = value
        Keys.onEnterPressed: vm.environment = value
        contentItem: Column {
            leftPadding: choice.indicator.width + choice.spacing
            spacing: 2
            Label {
                text: choice.text
                font.pixelSize: 15
                color: Theme.textStrong
            }
            Label {
                text: choice.subtitle
                font.pixelSize: 12
                color: Theme.outline
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 64)
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator { }

        ColumnLayout {
            id: column
            width: Math.min(page.width - 48, 400)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(32, (parent.height - implicitHeight) / 2)
            spacing: 14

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
                text: vm.title
                font.pixelSize: 26
                font.weight: Font.Bold
                color: Theme.textStrong
            }

            Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 4
                text: "Choose your server environment"
                font.pixelSize: 15
                color: Theme.textMedium
            }

            Pane {
                Layout.fillWidth: true
                padding: 6
                Material.elevation: 1
                background: Rectangle {
                    radius: 12
                    color: Theme.surface
                    border.color: Theme.outlineVariant
                }
                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 0
                    Choice {
                        objectName: "productionChoice"
                        Layout.fillWidth: true
                        text: "Production (Default)"
                        value: "production"
                        subtitle: vm.productionSubtitle
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.preferredHeight: 1
                        color: "#EFEDF4"
                    }
                    Choice {
                        objectName: "developmentChoice"
                        Layout.fillWidth: true
                        text: "Development / Custom"
                        value: "development"
                        subtitle: "Enter custom server address"
                    }
                }
            }

            OutlinedField {
                objectName: "hostField"
                visible: vm.development
                Layout.fillWidth: true
                Layout.topMargin: 6
                label: "Server Host"
                hint: vm.hostHint
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                text: vm.host
                errorText: vm.hostError
                onTextEdited: vm.host = text
            }

            OutlinedField {
                objectName: "portField"
                visible: vm.development
                Layout.fillWidth: true
                label: "Port"
                hint: "8899"
                inputMethodHints: Qt.ImhDigitsOnly
                text: vm.port
                errorText: vm.portError
                onTextEdited: vm.port = text
                onAccepted: vm.save()
            }

            Label {
                objectName: "errorLabel"
                visible: vm.errorText.length > 0
                Layout.fillWidth: true
                text: vm.errorText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.error
            }

            PrimaryButton {
                objectName: "saveButton"
                Layout.fillWidth: true
                busy: vm.saving
                text: "Save & Continue"
                onClicked: vm.save()
            }
        }
    }
}
