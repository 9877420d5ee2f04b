/*
 * Only checks that the concurrency test target compiles and links; it tests no behaviour.
 */
#include <gtest/gtest.h>
TEST(SmokeConcurrency, Builds) { SUCCEED(); }
