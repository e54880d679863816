#include "desktop/reduced_motion.h"

#include <gtest/gtest.h>
#include <windows.h>

// The client-area animation switch is the system's "show animations" setting.
TEST(ReducedMotion, FollowsTheAnimationSwitch) {
    BOOL original = TRUE;
    if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &original, 0))
        GTEST_SKIP() << "this system has no client-area animation setting";
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0,
                                      reinterpret_cast<void*>(static_cast<UINT_PTR>(FALSE)), 0));
    EXPECT_TRUE(kavro::systemReducesMotion());
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0,
                                      reinterpret_cast<void*>(static_cast<UINT_PTR>(TRUE)), 0));
    EXPECT_FALSE(kavro::systemReducesMotion());
    SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0,
                          reinterpret_cast<void*>(static_cast<UINT_PTR>(original)), 0);
}
