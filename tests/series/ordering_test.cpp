#include "series/ordering.h"

#include <gtest/gtest.h>

namespace coilfit::series {
namespace {

TEST(Ordering, Placeholder) { EXPECT_STREQ(SeriesKindCode(SeriesKind::Ramp), "ramp"); }

}  // namespace
}  // namespace coilfit::series
