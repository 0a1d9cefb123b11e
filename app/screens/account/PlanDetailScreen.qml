import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The plan detail page, pushed by the plans screen with `plan` and `period`. Everything it shows
// comes from PlanDetailScreenModel; this file only lays it out.
Page {
    id: page

    property var plan: null
    property string period: "monthly"
    readonly property alias model: vm
    readonly property var texts: vm.texts
    // Notices rise above the "Buy now" bar.
    readonly property real noticeInset: page.footer ? page.footer.height : 0

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    background: Rectangle { color: Theme.background }

    PlanDetailScreenModel {
        id: vm
        onPaymentDialogOpenChanged: {
            if (vm.paymentDialogOpen)
                paymentDialog.open()
            else if (paymentDialog.visible)
                paymentDialog.close()
        }
    }

    Component.onCompleted: {
        if (page.plan)
            vm.plan = page.plan
        vm.period = page.period
    }
    Keys.onEscapePressed: vm.back()

    // A coloured icon in a circle, a grey label on the left, a bold value on the right.
    component FeatureTile: RowLayout {
        id: tile
        property string glyph: ""
        property color tint: Theme.primary
        property string label: ""
        property string value: ""
        spacing: Theme.spaceM
        Accessible.role: Accessible.StaticText
        Accessible.name: label + ": " + value
        Rectangle {
            implicitWidth: 36
            implicitHeight: 36
            radius: 18
            color: Qt.rgba(tile.tint.r, tile.tint.g, tile.tint.b, 0.12)
            Icon { anchors.centerIn: parent; glyph: tile.glyph; size: 20; color: tile.tint }
        }
        Label {
            Layout.fillWidth: true
            text: tile.label
            color: Theme.textMedium
            font.pixelSize: Theme.fontBodySmall
        }
        Label {
            text: tile.value
            font.weight: Font.Bold
            font.pixelSize: Theme.fontBodySmall
            color: Theme.textStrong
        }
    }

    header: Rectangle {
        implicitHeight: headerColumn.implicitHeight + Theme.spaceL
        color: Theme.primaryContainer
        ColumnLayout {
            id: headerColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: Theme.spaceS
            spacing: Theme.spaceXs
            RowLayout {
                Layout.fillWidth: true
                ToolButton {
                    objectName: "backButton"
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: "Back"
                    contentItem: Icon { glyph: Icons.arrowBack; color: Theme.textStrong }
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: vm.back()
                }
                Item { Layout.fillWidth: true }
                Rectangle {
                    objectName: "saveBadge"
                    visible: page.texts.discounted === true
                    Layout.rightMargin: Theme.spaceS
                    implicitWidth: saveText.implicitWidth + 2 * Theme.spaceM
                    implicitHeight: 26
                    radius: 13
                    color: Theme.success
                    Label {
                        id: saveText
                        anchors.centerIn: parent
                        text: page.texts.saveBadge || ""
                        color: Theme.textOnPrimary
                        font.pixelSize: Theme.fontSmall
                        font.weight: Font.Bold
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spaceS
                text: page.texts.name || ""
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontDisplay
                font.weight: Font.Bold
                color: Theme.textOnPrimaryContainer
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spaceS
                Layout.rightMargin: Theme.spaceS
                text: page.texts.descriptionText || ""
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontBodySmall
                color: Theme.textMedium
            }
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: body.implicitHeight + 2 * Theme.spaceL
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }

        ColumnLayout {
            id: body
            x: Math.max(Theme.spaceL, (flick.width - width) / 2)
            y: Theme.spaceL
            width: Math.min(flick.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
            spacing: Theme.spaceM

            // Period and price first: at a small window they are what must show without scrolling.
            Label {
                text: "Choose billing period"
                font.pixelSize: Theme.fontTitleSmall
                font.weight: Font.Bold
                color: Theme.textStrong
            }
            PeriodSwitch {
                objectName: "periodSwitch"
                Layout.fillWidth: true
                segments: vm.segments
                current: vm.period
                onChosen: (code) => vm.period = code
            }

            Rectangle {
                objectName: "priceBox"
                Layout.fillWidth: true
                implicitHeight: priceColumn.implicitHeight + 2 * Theme.spaceL
                radius: Theme.radiusL
                color: Theme.surface
                border.color: page.texts.discounted ? Theme.success : Theme.outlineVariant
                ColumnLayout {
                    id: priceColumn
                    anchors.fill: parent
                    anchors.margins: Theme.spaceL
                    spacing: Theme.spaceXs
                    Label {
                        text: page.texts.periodLabel || ""
                        font.pixelSize: Theme.fontCaption
                        font.letterSpacing: 1.5
                        font.weight: Font.DemiBold
                        color: Theme.textMedium
                    }
                    Label {
                        objectName: "boxRegularPrice"
                        visible: (page.texts.regularPriceText || "").length > 0
                        text: page.texts.regularPriceText || ""
                        font.strikeout: true
                        color: Theme.error
                    }
                    Label {
                        objectName: "boxPrice"
                        text: page.texts.priceText || ""
                        font.pixelSize: page.texts.discounted ? 34 : Theme.fontDisplay
                        font.weight: Font.Bold
                        color: !page.texts.hasPrice ? Theme.muted : page.texts.discounted ? Theme.success : Theme.primary
                    }
                    Label {
                        Layout.fillWidth: true
                        text: page.texts.perLine || ""
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.fontLabel
                        color: Theme.textMedium
                    }
                }
            }

            Label {
                Layout.topMargin: Theme.spaceS
                text: "Everything in this plan"
                font.pixelSize: Theme.fontTitleSmall
                font.weight: Font.Bold
                color: Theme.textStrong
            }
            Repeater {
                model: vm.features
                delegate: FeatureTile {
                    required property var modelData
                    Layout.fillWidth: true
                    label: modelData.label
                    value: modelData.value
                    glyph: ({ speed: Icons.speed, data: Icons.dataUsage, devices: Icons.devices,
                              locations: Icons.globe, support: Icons.supportAgent })[modelData.key]
                    tint: ({ speed: Theme.primary, data: Theme.info, devices: Theme.success,
                             locations: Theme.warning, support: Theme.textOnPrimaryContainer })[modelData.key]
                }
            }

            Label {
                Layout.fillWidth: true
                text: "After choosing, the secure Stripe payment page opens in your browser. Your subscription activates automatically once the payment is confirmed."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontSmall
                color: Theme.textMedium
            }
            Label {
                objectName: "currentPlanNote"
                visible: text.length > 0
                Layout.fillWidth: true
                text: vm.texts.currentPlanNote || ""
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontSmall
                font.weight: Font.DemiBold
                color: Theme.warning
            }
            Label {
                objectName: "buyError"
                visible: vm.error.length > 0
                Layout.fillWidth: true
                text: vm.error
                wrapMode: Text.Wrap
                color: Theme.error
            }
        }
    }

    footer: Rectangle {
        implicitHeight: 76
        color: Theme.surface
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.outlineVariant
        }
        // Under the page's column: the total at its left edge, "Buy now" at its right.
        RowLayout {
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
            spacing: Theme.spaceM
            ColumnLayout {
                spacing: 0
                Label {
                    text: "Total"
                    font.pixelSize: Theme.fontSmall
                    color: Theme.textMedium
                }
                RowLayout {
                    spacing: Theme.spaceS
                    Label {
                        objectName: "totalRegularPrice"
                        visible: (page.texts.regularPriceText || "").length > 0
                        text: page.texts.regularPriceText || ""
                        font.strikeout: true
                        font.pixelSize: Theme.fontLabel
                        color: Theme.error
                    }
                    Label {
                        objectName: "totalPrice"
                        text: page.texts.priceText || ""
                        font.pixelSize: Theme.fontTitleSmall
                        font.weight: Font.Bold
                        color: Theme.textStrong
                    }
                }
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                id: buyButton
                objectName: "buyButton"
                Layout.preferredWidth: 160
                text: "Buy now"
                busy: vm.buying
                enabled: !vm.buying && page.texts.hasPrice === true
                onClicked: vm.buy()
            }
        }
    }

    Dialog {
        id: paymentDialog
        objectName: "paymentDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(page.width - 2 * Theme.spaceL, 420)
        modal: true
        focus: true
        Material.accent: Theme.primary
        // Drawn by us: the style's elevated panel needs the GPU renderer.
        background: Rectangle {
            radius: Theme.radiusXl
            color: Theme.surface
            border.color: Theme.outlineVariant
        }
        // A click outside does not close it; Escape does, as "Close".
        closePolicy: Popup.CloseOnEscape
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
                text: "After paying, click “I paid — refresh”: your subscription activates automatically within seconds."
                wrapMode: Text.Wrap
                color: Theme.textMedium
            }
        }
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
                    id: paidButton
                    objectName: "paymentPaidButton"
                    implicitHeight: 40
                    leftPadding: Theme.spaceL
                    rightPadding: Theme.spaceL
                    text: "I paid — refresh"
                    contentItem: RowLayout {
                        spacing: Theme.spaceS
                        Icon { glyph: Icons.refresh; size: 18; color: Theme.textOnPrimary }
                        Label { text: paidButton.text; color: Theme.textOnPrimary; font.weight: Font.Medium }
                    }
                    onClicked: vm.paidRefresh()
                }
                Item { implicitWidth: Theme.spaceS }
            }
        }
    }
}
