import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The active subscription: plan, period and expiry, three chips and, with usage, its bar and line.
Rectangle {
    id: card
    property var info: ({})
    signal openPlans()

    implicitHeight: column.implicitHeight + 2 * Theme.spaceL
    radius: Theme.radiusL
    color: Theme.surface
    border.color: Theme.outlineVariant
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spaceL
        spacing: Theme.spaceS

        RowLayout {
            Layout.fillWidth: true
            Icon { glyph: Icons.verified; color: Theme.success }
            Label {
                Layout.fillWidth: true
                text: "Active subscription"
                font.pixelSize: Theme.fontLabel
                font.weight: Font.Medium
                color: Theme.success
            }
            IconTextButton {
                objectName: "renewButton"
                text: "Renew"
                glyph: Icons.refresh
                flat: true
                onClicked: card.openPlans()
            }
        }
        Label {
            objectName: "planName"
            text: card.info.planName || "-"
            font.pixelSize: Theme.fontHeadline
            font.weight: Font.Bold
            color: Theme.textStrong
        }
        Label {
            objectName: "periodLine"
            text: card.info.periodLine || "-"
            font.pixelSize: Theme.fontBodySmall
            color: Theme.textMedium
        }
        Flow {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceXs
            spacing: Theme.spaceS
            Chip { glyph: Icons.speed; text: card.info.speed || "" }
            Chip { glyph: Icons.barChart; text: card.info.data || "" }
            Chip { objectName: "devicesChip"; glyph: Icons.devices; text: card.info.devices || "" }
        }
        ProgressBar {
            objectName: "subscriptionBar"
            visible: !!card.info.usageShown && !!card.info.hasLimit
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceS
            from: 0; to: 1
            value: card.info.progress || 0
        }
        Label {
            objectName: "subscriptionUsage"
            visible: !!card.info.usageShown
            text: card.info.usageLine || ""
            font.pixelSize: Theme.fontSmall
            color: Theme.textMedium
        }
        Label {
            visible: !!card.info.usageShown && (card.info.resetLine || "").length > 0
            text: card.info.resetLine || ""
            font.pixelSize: Theme.fontSmall
            color: Theme.muted
        }
    }
}
