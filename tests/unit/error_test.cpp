#include "vellix/error.h"

#include <gtest/gtest.h>

TEST(Error, WrapNestsContextBeforeCause) {
  vellix::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ok.wrap("Get x"));
  vellix::Error e =
      vellix::Error("connection refused").wrap("connect").wrap("dial tcp 1.2.3.4:443");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "dial tcp 1.2.3.4:443: connect: connection refused");
}
