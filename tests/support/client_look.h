// The look the client's views are built with in window tests: Material, dense controls, and the
// scene graph the product itself picks (applySceneGraphChoice: Qt Quick's software renderer on the
// offscreen platform and wherever the machine has no GPU device, Xvfb included), so a screenshot
// shows what a user of such a machine sees. Call before the first view is created; returns the
// choice. (Defined in client_look.cpp, so the tests that include this stay free of the choice's
// Windows branch.)
#pragma once

#include <QString>

namespace vedovozi::test {

QString useClientLook();

}  // namespace vedovozi::test
