// Before Init no thread is the main thread, not even the one that will become it.
#include <gtest/gtest.h>

#include "Assets/script/TaskExtension/SwitchToMainThread.h"

TEST(TaskExtBeforeInit, NoThreadIsMain) {
    EXPECT_EQ(TaskExt::mainThreadId(), 0);
    EXPECT_EQ(TaskExt::MainThreadContext(), nullptr);
    EXPECT_FALSE(TaskExt::IsMainThread());
    TaskExt::Init();
    EXPECT_TRUE(TaskExt::IsMainThread());
}
