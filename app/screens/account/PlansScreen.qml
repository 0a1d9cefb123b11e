import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// "/plans". Everything it shows comes from PlansScreenModel; this file only lays it out.
Page {
    id: page

    readonly property alias model: vm

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    PlansScreenModel {
        id: vm
    }

    Component.onCompleted: vm.open()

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
                text: "Plans & Pricing"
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
    // Escape goes back wherever the focus is (after a click on "View plans" nothing in this screen
    // has it yet); only while this screen is the one shown, not under the plan detail page.
    Shortcut {
        sequence: "Escape"
        enabled: page.visible && page.StackView.status !== StackView.Deactivating
        onActivated: Shell.navigator.pop()
    }

    Label {
        objectName: "plansError"
        visible: vm.error.length > 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * Theme.spaceXl, Theme.formMaxWidth)
        text: vm.error
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Theme.textStrong
    }

    BusyIndicator {
        objectName: "plansProgress"
        anchors.centerIn: parent
        visible: vm.error.length === 0 && !vm.loaded
        running: visible
        Accessible.name: "Loading plans"
    }

    RefreshableFlickable {
        id: flick
        objectName: "plansFlick"
        anchors.fill: parent
        visible: vm.error.length === 0 && vm.loaded
        contentHeight: column.implicitHeight + 2 * Theme.spaceL
        onRefreshRequested: vm.reload()

        ColumnLayout {
            id: column
            x: Math.max(Theme.spaceL, (flick.width - width) / 2)
            y: Theme.spaceL
            width: Math.min(flick.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
            spacing: Theme.spaceM

            PeriodSwitch {
                objectName: "periodSwitch"
                Layout.fillWidth: true
                segments: vm.segments
                current: vm.period
                onChosen: (code) => vm.period = code
            }

            Repeater {
                model: vm.cards
                delegate: PlanCard {
                    required property var modelData
                    required property int index
                    objectName: "planCard" + index
                    Layout.fillWidth: true
                    card: modelData
                    onClicked: vm.openPlan(index)
                }
            }

            Label {
                objectName: "noPlans"
                visible: vm.cards.length === 0
                Layout.fillWidth: true
                Layout.topMargin: Theme.spaceL
                text: "No plans available right now."
                horizontalAlignment: Text.AlignHCenter
                color: Theme.muted
            }

            Label {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spaceS
                text: "Payments are handled securely via Stripe.\nActivation happens right after payment."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontSmall
                color: Theme.textMedium
            }
        }
    }
}
