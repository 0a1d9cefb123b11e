// The window's place between runs: where a kept place opens on the screens there are now, the
// round trip through the user's preference store, and the place a closed host window leaves.
#include "runner/window_placement.h"

#include <gtest/gtest.h>

namespace vedovozi::host {
namespace {

struct PlaceCase {
  const char* name;
  std::optional<WindowPlacement> kept;
  QList<ScreenArea> screens;
  QRect expected;
};

const QRect kFirst(10, 10, 1280, 720);
const ScreenArea kLeft{QStringLiteral("DP-1"), QRect(0, 0, 1920, 1040)};
const ScreenArea kRight{QStringLiteral("HDMI-1"), QRect(1920, 0, 1280, 984)};

class PlacedFrame : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlacedFrame, OpensWhereItWasInsideWhatTheScreenShows) {
  const PlaceCase& c = GetParam();
  EXPECT_EQ(placedFrame(c.kept, c.screens, kFirst), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacedFrame,
    ::testing::Values(PlaceCase{"NothingKept", std::nullopt, {kLeft}, kFirst},
                      PlaceCase{"AsKept",
                                WindowPlacement{QStringLiteral("DP-1"), QRect(300, 200, 1000, 700)},
                                {kLeft, kRight},
                                QRect(300, 200, 1000, 700)},
                      // On the second screen, which is where it was.
                      PlaceCase{"OnTheOtherScreen",
                                WindowPlacement{QStringLiteral("HDMI-1"), QRect(2000, 100, 900, 600)},
                                {kLeft, kRight},
                                QRect(2000, 100, 900, 600)},
                      // Partly beyond the right and bottom edges: moved back in whole.
                      PlaceCase{"MovedIn",
                                WindowPlacement{QStringLiteral("DP-1"), QRect(1500, 900, 900, 600)},
                                {kLeft},
                                QRect(1020, 440, 900, 600)},
                      // Above and left of the screen (a title bar out of reach).
                      PlaceCase{"MovedDown",
                                WindowPlacement{QStringLiteral("DP-1"), QRect(-400, -50, 900, 600)},
                                {kLeft},
                                QRect(0, 0, 900, 600)},
                      // Larger than the screen now is (a smaller monitor under the same name): shrunk to it.
                      PlaceCase{"Shrunk",
                                WindowPlacement{QStringLiteral("HDMI-1"), QRect(1900, 0, 2560, 1400)},
                                {kLeft, kRight},
                                QRect(1920, 0, 1280, 984)},
                      PlaceCase{"GrownToTheMinimum",
                                WindowPlacement{QStringLiteral("DP-1"), QRect(100, 100, 50, 40)},
                                {kLeft},
                                QRect(100, 100, kMinimumWidth, kMinimumHeight)},
                      // The screen it was on is gone: the first-start place on the screens there are.
                      PlaceCase{"ScreenGone",
                                WindowPlacement{QStringLiteral("HDMI-1"), QRect(2000, 100, 900, 600)},
                                {kLeft},
                                kFirst},
                      PlaceCase{
                          "NoFrame", WindowPlacement{QStringLiteral("DP-1"), QRect()}, {kLeft}, kFirst}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

TEST(WindowPlacementStore, KeepsWhatWasSaved) {
  // The test main gives this process a private HOME and XDG folders: the store is its own.
  const WindowPlacement kept{QStringLiteral("HDMI-1"), QRect(2000, 100, 900, 600), true};
  saveWindowPlacement(kept);
  EXPECT_EQ(loadWindowPlacement(), kept);
  const WindowPlacement moved{QStringLiteral("DP-1"), QRect(40, 30, 1000, 700), false};
  saveWindowPlacement(moved);
  EXPECT_EQ(loadWindowPlacement(), moved);
}

}  // namespace
}  // namespace vedovozi::host
