pragma Singleton
import QtQuick

// The client's one look: colours, type scale, spacing and radii. Screens and widgets use these
// names instead of literals, so a change of colour or size is made here once.
QtObject {
    // Colours
    readonly property color primary: "#4F46E5"
    readonly property color textOnPrimary: "#FFFFFF"
    readonly property color primaryContainer: "#EEF0FF"
    readonly property color textOnPrimaryContainer: "#312E81"
    readonly property color background: "#FBFBFF"
    readonly property color surface: "#FFFFFF"
    readonly property color surfaceVariant: "#F4F4F8"
    readonly property color surfaceHover: "#ECEAF2"
    readonly property color textStrong: "#1C1B1F"
    readonly property color textMedium: "#49454F"
    readonly property color outline: "#79747E"
    readonly property color outlineVariant: "#E4E1EC"
    readonly property color muted: "#8E8E93"
    readonly property color disabled: "#E6E4EC"
    readonly property color textDisabled: "#8E8A99"
    readonly property color error: "#B3261E"
    readonly property color textOnError: "#FFFFFF"
    readonly property color errorContainer: "#FCE8E6"
    readonly property color success: "#15803D"
    readonly property color successBright: "#22C55E"
    readonly property color successContainer: "#DCFCE7"
    readonly property color warning: "#C2410C"
    readonly property color warningContainer: "#FFEDD5"
    readonly property color info: "#0369A1"
    readonly property color infoContainer: "#E0F2FE"
    readonly property color badge: "#DC2626"
    readonly property color textOnBadge: "#FFFFFF"
    readonly property color notice: "#323232"
    readonly property color textOnNotice: "#FFFFFF"
    readonly property color scrim: "#66000000"

    // Type scale (pixel sizes)
    readonly property int fontDisplay: 26
    readonly property int fontHeadline: 22
    readonly property int fontTitle: 20
    readonly property int fontTitleSmall: 17
    readonly property int fontBody: 15
    readonly property int fontBodySmall: 14
    readonly property int fontLabel: 13
    readonly property int fontSmall: 12
    readonly property int fontCaption: 11

    // The bundled icon font (loaded at start from the assets).
    readonly property string iconFont: "Material Icons"
    readonly property string monoFont: "monospace"

    // Spacing
    readonly property int spaceXs: 4
    readonly property int spaceS: 8
    readonly property int spaceM: 12
    readonly property int spaceL: 16
    readonly property int spaceXl: 24
    readonly property int spaceXxl: 32

    // Radii
    readonly property int radiusS: 8
    readonly property int radiusM: 12
    readonly property int radiusL: 16
    readonly property int radiusXl: 22

    // Sizes
    readonly property int buttonHeight: 46
    readonly property int iconSize: 22
    readonly property int contentMaxWidth: 720
    readonly property int formMaxWidth: 380
}
