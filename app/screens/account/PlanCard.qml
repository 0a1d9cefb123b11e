import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import VedovOZI

// One plan on the plans screen for the chosen period (a map of plan_texts::forPeriod).
CardButton {
    id: root

    property var card: ({})

    text: (card.name || "") + (card.currentPlan === true ? ", current plan" : "") + ", "
          + (card.priceText || "") + " per " + (card.periodShort || "")

    contentItem: RowLayout {
        spacing: Theme.spaceM
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceS
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spaceS
                Label {
                    Layout.fillWidth: true
                    text: root.card.name || ""
                    elide: Text.ElideRight
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.Bold
                    color: Theme.textStrong
                }
                Chip {
                    objectName: "currentPlanChip"
                    visible: root.card.currentPlan === true
                    glyph: Icons.checkCircle
                    text: "Current plan"
                    tint: Theme.successContainer
                    foreground: Theme.success
                }
                Rectangle {
                    objectName: "discountBadge"
                    visible: root.card.discounted === true
                    implicitWidth: badgeText.implicitWidth + 2 * Theme.spaceS
                    implicitHeight: 24
                    radius: 12
                    color: Theme.success
                    Label {
                        id: badgeText
                        anchors.centerIn: parent
                        text: "-" + root.card.discount + "%"
                        color: Theme.textOnPrimary
                        font.pixelSize: Theme.fontSmall
                        font.weight: Font.Bold
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                visible: text.length > 0
                text: root.card.description || ""
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: Theme.fontSmall
                color: Theme.muted
            }
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spaceS
                Chip { glyph: Icons.speed; text: root.card.speedLabel || "" }
                Chip { glyph: Icons.dataUsage; text: root.card.dataLabel || "" }
                Chip { glyph: Icons.devices; text: root.card.devicesText || "" }
            }
            RowLayout {
                spacing: Theme.spaceS
                Label {
                    objectName: "regularPrice"
                    visible: (root.card.regularPriceText || "").length > 0
                    text: root.card.regularPriceText || ""
                    font.strikeout: true
                    font.pixelSize: Theme.fontBodySmall
                    color: Theme.error
                }
                Label {
                    objectName: "price"
                    text: root.card.priceText || ""
                    font.pixelSize: root.card.discounted ? Theme.fontHeadline : Theme.fontTitle
                    font.weight: Font.Bold
                    color: !root.card.hasPrice ? Theme.muted : root.card.discounted ? Theme.success : Theme.primary
                }
                Label {
                    text: "/ " + (root.card.periodShort || "")
                    font.pixelSize: Theme.fontBodySmall
                    color: Theme.textMedium
                }
            }
        }
        Icon { glyph: Icons.arrowForward; color: Theme.outline }
    }
}
