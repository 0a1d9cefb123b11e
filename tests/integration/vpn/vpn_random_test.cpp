#include <gtest/gtest.h>
TEST(VpnRandomTest, Placeholder) {}
