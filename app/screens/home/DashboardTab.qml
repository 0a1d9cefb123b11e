import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import VedovOZI

// The Home tab: greeting, subscription state, current connection, data usage, in one scrollable
// column; pulling it down refreshes the home screen.
Item {
    id: tab
    property var home: null
    readonly property alias model: dash

    DashboardTabModel {
        id: dash
        home: tab.home
    }
    Component.onCompleted: dash.start()

    RefreshableFlickable {
        id: flick
        objectName: "dashboardFlick"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spaceL
        onRefreshRequested: if (tab.home) tab.home.refresh()

        ColumnLayout {
            id: column
            x: Math.max(Theme.spaceL, (flick.width - width) / 2)
            y: Theme.spaceL
            width: Math.min(flick.width - 2 * Theme.spaceL, Theme.contentMaxWidth)
            spacing: Theme.spaceL

            Label {
                objectName: "greeting"
                visible: text.length > 0
                Layout.fillWidth: true
                text: dash.greeting
                font.pixelSize: Theme.fontHeadline
                font.weight: Font.Bold
                color: Theme.textStrong
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            SubscriptionCard {
                objectName: "subscriptionCard"
                visible: dash.subscriptionState === "active"
                Layout.fillWidth: true
                info: dash.subscription
                onOpenPlans: dash.openPlans()
            }
            Banner {
                objectName: "noSubscriptionBanner"
                visible: dash.subscriptionState === "none"
                Layout.fillWidth: true
                glyph: Icons.info
                tint: Theme.infoContainer
                foreground: Theme.info
                message: "You have no active subscription yet. Choose a plan to get VPN access."
                buttonText: "View plans"
                onButtonClicked: dash.openPlans()
            }
            Banner {
                objectName: "pendingBanner"
                visible: dash.subscriptionState === "pending"
                Layout.fillWidth: true
                glyph: Icons.hourglassEmpty
                tint: Theme.warningContainer
                foreground: Theme.warning
                message: dash.pendingText
            }

            LastConnectionCard {
                id: connectionCard
                objectName: "connectionCard"
                Layout.fillWidth: true
                dashboard: dash
                current: dash.current
                connections: dash.connections
                loading: dash.loading
                connected: dash.connected
            }

            DataUsageCard {
                objectName: "dataUsageCard"
                visible: !!dash.usage.shown
                Layout.fillWidth: true
                info: dash.usage
            }
        }
    }
}
