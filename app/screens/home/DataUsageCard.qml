import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The month's data usage: header with used / limit, the bar, percentage or "Monthly limit
// reached", and the reset date.
Rectangle {
    id: card
    property var info: ({})

    implicitHeight: column.implicitHeight + 2 * Theme.spaceL
    radius: Theme.radiusL
    color: Theme.surface
    border.color: Theme.outlineVariant
    border.width: 1
    Accessible.role: Accessible.Grouping
    Accessible.name: "Data Usage"

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spaceL
        spacing: Theme.spaceS

        RowLayout {
            Layout.fillWidth: true
            Icon { glyph: Icons.barChart; color: Theme.primary }
            Label {
                Layout.fillWidth: true
                text: "Data Usage"
                font.pixelSize: Theme.fontBody
                font.weight: Font.Bold
                color: Theme.textStrong
            }
            Label {
                objectName: "usageHeader"
                text: card.info.hasLimit ? (card.info.header || "") : "Unlimited"
                font.pixelSize: Theme.fontBodySmall
                font.weight: Font.Medium
                color: Theme.textStrong
            }
        }
        ProgressBar {
            id: bar
            objectName: "usageBar"
            visible: !!card.info.hasLimit
            Layout.fillWidth: true
            from: 0; to: 1
            value: card.info.progress || 0
            Material.accent: card.info.overLimit ? Theme.error : Theme.primary
        }
        Label {
            objectName: "usagePercent"
            visible: !!card.info.hasLimit
            text: card.info.percentLine || ""
            font.pixelSize: Theme.fontSmall
            color: card.info.overLimit ? Theme.error : Theme.muted
        }
        // Without a limit: how much was used, instead of a bar.
        Label {
            objectName: "usageUsed"
            visible: !card.info.hasLimit && (card.info.usedLine || "").length > 0
            text: card.info.usedLine || ""
            font.pixelSize: Theme.fontSmall
            color: Theme.textMedium
        }
        Label {
            visible: (card.info.resetLine || "").length > 0
            text: card.info.resetLine || ""
            font.pixelSize: Theme.fontSmall
            color: Theme.muted
        }
    }
}
