import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The Account tab of the home screen. Everything it shows comes from AccountTabModel (the account
// cache); this file only lays it out.
Item {
    id: tab

    property var home: null
    readonly property alias model: vm

    AccountTabModel {
        id: vm
        onChanged: tab.syncDialog()
    }

    function syncDialog() {
        if (vm.paymentDialogOpen && !paymentDialog.visible)
            paymentDialog.open()
        else if (!vm.paymentDialogOpen && paymentDialog.visible)
            paymentDialog.close()
    }

    // A card with an icon on a soft tile, a title, a subtitle and an optional item at the end.
    component InfoCard: Rectangle {
        id: card
        property string glyph: ""
        property color glyphColor: Theme.primary
        property color glyphTint: Theme.primaryContainer
        property string title: ""
        property string subtitle: ""
        default property alias trailing: trailingArea.data

        Layout.fillWidth: true
        implicitHeight: cardRow.implicitHeight + 2 * Theme.spaceL
        radius: Theme.radiusL
        color: Theme.surface
        border.color: Theme.outlineVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: card.title + ". " + card.subtitle

        RowLayout {
            id: cardRow
            anchors.fill: parent
            anchors.margins: Theme.spaceL
            spacing: Theme.spaceM
            Rectangle {
                Layout.alignment: Qt.AlignVCenter
                implicitWidth: 44
                implicitHeight: 44
                radius: 22
                color: card.glyphTint
                Icon { anchors.centerIn: parent; glyph: card.glyph; color: card.glyphColor }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "cardTitle"
                    Layout.fillWidth: true
                    text: card.title
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.fontBody
                    font.weight: Font.DemiBold
                    color: Theme.textStrong
                }
                Label {
                    objectName: "cardSubtitle"
                    Layout.fillWidth: true
                    text: card.subtitle
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.fontLabel
                    color: Theme.textMedium
                }
            }
            RowLayout {
                id: trailingArea
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: Theme.spaceXs
        Layout.bottomMargin: Theme.spaceXs
        implicitHeight: 1
        color: Theme.outlineVariant
    }

    RefreshableFlickable {
        id: flick
        objectName: "accountFlick"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spaceL
        onRefreshRequested: if (tab.home) tab.home.refresh()

        ColumnLayout {
            id: column
            x: Math.max(Theme.spaceL, (flick.width - width) / 2)
            y: Theme.spaceL
            width: Math.min(flick.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
            spacing: Theme.spaceM

            InfoCard {
                objectName: "profileCard"
                glyph: Icons.person
                title: vm.profileTitle
                subtitle: vm.profileSubtitle
            }

            InfoCard {
                objectName: "activeCard"
                visible: vm.hasActive
                glyph: Icons.verified
                glyphColor: Theme.success
                glyphTint: Theme.successContainer
                title: vm.activeTitle
                subtitle: vm.activeSubtitle
            }

            InfoCard {
                objectName: "pendingCard"
                visible: vm.hasPending
                glyph: Icons.hourglassTop
                glyphColor: Theme.warning
                glyphTint: Theme.warningContainer
                title: vm.pendingTitle
                subtitle: vm.pendingSubtitle

                BusyIndicator {
                    objectName: "payProgress"
                    visible: vm.paying
                    running: vm.paying
                    implicitWidth: 32
                    implicitHeight: 32
                    padding: 0
                    Accessible.name: "Requesting the payment page"
                }
                PrimaryButton {
                    objectName: "payButton"
                    visible: vm.payOffered
                    implicitHeight: 36
                    Layout.preferredWidth: 72
                    text: "Pay"
                    onClicked: vm.pay()
                }
            }

            Divider { }

            CardButton {
                id: plansBanner
                objectName: "plansBanner"
                Layout.fillWidth: true
                text: "Plans & Pricing"
                onClicked: vm.openPlans()
                contentItem: RowLayout {
                    spacing: Theme.spaceM
                    Rectangle {
                        implicitWidth: 44
                        implicitHeight: 44
                        radius: 22
                        color: Theme.primaryContainer
                        Icon { anchors.centerIn: parent; glyph: Icons.cardMembership; color: Theme.primary }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            text: plansBanner.text
                            font.pixelSize: Theme.fontBody
                            font.weight: Font.DemiBold
                            color: Theme.textStrong
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "Compare plans, see discounts and upgrade"
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.fontLabel
                            color: Theme.textMedium
                        }
                    }
                    Icon { glyph: Icons.chevronRight; color: Theme.outline }
                }
            }

            Divider { }

            KeyButton {
                id: logoutButton
                objectName: "logoutButton"
                Layout.fillWidth: true
                text: "Log out"
                flat: true
                enabled: !vm.loggingOut
                Material.foreground: Theme.error
                contentItem: RowLayout {
                    spacing: Theme.spaceS
                    Item { Layout.fillWidth: true }
                    Icon { glyph: Icons.logout; size: 20; color: Theme.error }
                    Label { text: logoutButton.text; color: Theme.error; font.weight: Font.Medium }
                    Item { Layout.fillWidth: true }
                }
                onClicked: vm.logout()
            }

            Label {
                objectName: "versionLabel"
                Layout.fillWidth: true
                Layout.topMargin: Theme.spaceS
                text: vm.versionText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Theme.fontSmall
                color: Theme.muted
            }
        }
    }

    Dialog {
        id: paymentDialog
        objectName: "paymentDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(tab.width - 2 * Theme.spaceL, 420)
        modal: true
        focus: true
        Material.accent: Theme.primary
        // Drawn by us: the style's elevated panel needs the GPU renderer.
        background: Rectangle {
            radius: Theme.radiusXl
            color: Theme.surface
            border.color: Theme.outlineVariant
        }
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: vm.closePaymentDialog()

        header: RowLayout {
            spacing: Theme.spaceM
            Item { implicitWidth: Theme.spaceS }
            Icon { Layout.topMargin: Theme.spaceXl; glyph: Icons.creditCard; size: 28; color: Theme.primary }
            Label {
                Layout.topMargin: Theme.spaceXl
                Layout.fillWidth: true
                text: "Complete the payment"
                font.pixelSize: Theme.fontTitle
                font.weight: Font.DemiBold
                color: Theme.textStrong
            }
        }
        contentItem: ColumnLayout {
            spacing: Theme.spaceM
            Label {
                Layout.fillWidth: true
                text: "The secure Stripe payment page opened in your browser."
                wrapMode: Text.Wrap
                color: Theme.textMedium
            }
            Label {
                Layout.fillWidth: true
                text: "After paying, come back here and click “Refresh status”: your subscription activates automatically (usually within seconds)."
                wrapMode: Text.Wrap
                color: Theme.textMedium
            }
        }
        // The buttons act on the view-model; the dialog follows its state.
        footer: Item {
            implicitHeight: 40 + Theme.spaceXl
            RowLayout {
                anchors.fill: parent
                anchors.topMargin: Theme.spaceS
                anchors.bottomMargin: Theme.spaceL
                spacing: Theme.spaceS
                Item { Layout.fillWidth: true }
                KeyButton {
                    objectName: "paymentCloseButton"
                    text: "Close"
                    flat: true
                    onClicked: vm.closePaymentDialog()
                }
                PrimaryButton {
                    id: refreshButton
                    objectName: "paymentRefreshButton"
                    implicitHeight: 40
                    leftPadding: Theme.spaceL
                    rightPadding: Theme.spaceL
                    text: "Refresh status"
                    contentItem: RowLayout {
                        spacing: Theme.spaceS
                        Icon { glyph: Icons.refresh; size: 18; color: Theme.textOnPrimary }
                        Label { text: refreshButton.text; color: Theme.textOnPrimary; font.weight: Font.Medium }
                    }
                    onClicked: vm.refreshStatus()
                }
                Item { implicitWidth: Theme.spaceS }
            }
        }
    }
}
