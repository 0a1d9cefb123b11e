pragma Singleton
import QtQuick
import VedovOZI

// The client's one look: colours, type scale, spacing and radii. Screens and widgets use these
// names instead of literals, so a change of colour or size is made here once.
QtObject {
    // Dark when the user chose it, or follows a system that uses it (Appearance). Both palettes
    // keep text at WCAG AA contrast (4.5:1) on the surfaces it is drawn on.
    readonly property bool dark: Appearance.dark

    // Colours (light, dark)
    readonly property color primary: dark ? "#A5B4FC" : "#4F46E5"
    readonly property color textOnPrimary: dark ? "#1E1B4B" : "#FFFFFF"
    readonly property color primaryContainer: dark ? "#3730A3" : "#EEF0FF"
    readonly property color textOnPrimaryContainer: dark ? "#E0E7FF" : "#312E81"
    readonly property color background: dark ? "#121117" : "#FBFBFF"
    readonly property color surface: dark ? "#1C1B22" : "#FFFFFF"
    readonly property color surfaceVariant: dark ? "#26252D" : "#F4F4F8"
    readonly property color surfaceHover: dark ? "#302F38" : "#ECEAF2"
    readonly property color textStrong: dark ? "#E6E1E9" : "#1C1B1F"
    readonly property color textMedium: dark ? "#CAC4D0" : "#49454F"
    readonly property color outline: dark ? "#938F99" : "#79747E"
    readonly property color outlineVariant: dark ? "#3A3942" : "#E4E1EC"
    readonly property color muted: dark ? "#A19FAA" : "#69686F"
    readonly property color disabled: dark ? "#2E2D35" : "#E6E4EC"
    readonly property color textDisabled: dark ? "#77747F" : "#8E8A99"
    readonly property color error: dark ? "#F2B8B5" : "#B3261E"
    readonly property color textOnError: dark ? "#601410" : "#FFFFFF"
    readonly property color errorContainer: dark ? "#3F1513" : "#FCE8E6"
    readonly property color success: dark ? "#4ADE80" : "#15803D"
    readonly property color successBright: "#22C55E"
    readonly property color successContainer: dark ? "#0F2E1B" : "#DCFCE7"
    readonly property color warning: dark ? "#FDBA74" : "#C2410C"
    readonly property color warningContainer: dark ? "#3A2410" : "#FFEDD5"
    readonly property color info: dark ? "#7DD3FC" : "#0369A1"
    readonly property color infoContainer: dark ? "#0C2A3D" : "#E0F2FE"
    readonly property color badge: "#DC2626"
    readonly property color textOnBadge: "#FFFFFF"
    readonly property color notice: dark ? "#E6E1E9" : "#323232"
    readonly property color textOnNotice: dark ? "#1C1B1F" : "#FFFFFF"
    readonly property color scrim: dark ? "#99000000" : "#66000000"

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
