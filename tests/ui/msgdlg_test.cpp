#include "newmsgdlg.h"
#include <gtest/gtest.h>
TEST(MsgDlg, Builds) {
    auto f = km::BuildMsgDialog("hi", km::mtConfirmation, {km::mbYes, km::mbNo});
    EXPECT_TRUE(f);
}
