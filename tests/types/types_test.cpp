/*
 * Checks that the display text of an error starts with the prefix of its kind, followed by the
 * message.
 */
#include <gtest/gtest.h>

#include "types.h"

namespace quorlix {
namespace {

TEST(ErrorDisplay, PrefixesEachKind) {
    EXPECT_EQ(Error::storage("x").display(), "Storage error: x");
    EXPECT_EQ(Error::parse("p").display(), "Parse error: p");
    EXPECT_EQ(Error::execution("e").display(), "Execution error: e");
    EXPECT_EQ(Error::type("t").display(), "Type error: t");
}

}  // namespace
}  // namespace quorlix
