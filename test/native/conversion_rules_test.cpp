/*
 * Pins the edges of numeric and text conversions. Numbers go through tables of input and expected
 * result, covering window borders, halves, infinities and NaN. Text cases also follow ownership: a
 * non-empty copy is released with free, while empty results share one static pointer.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "rules/numeric_rules.h"
#include "rules/text_rules.h"

namespace {

TEST(SnapReserved, SnapsStrictlyInsideEachWindow) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in, out;
    } cases[] = {
        {1.7003e308, 1.7e308}, {1.6991e308, 1.7e308},   {-1.7009e308, -1.7e308}, {1.6e308, 1.6e308},
        {1.6009e308, 1.6e308}, {1.4991e308, 1.5e308},   {1.699e308, 1.699e308},  {1.701e308, 1.701e308},
        {1.599e308, 1.599e308}, {1.601e308, 1.601e308}, {1.499e308, 1.499e308},  {1.501e308, 1.501e308},
        {-1.6e308, -1.6e308},  {-1.5e308, -1.5e308},    {inf, inf},              {-inf, -inf},
        {0.0, 0.0},            {-3.5, -3.5},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, snapReserved(c.in)) << c.in;
    // NaN compares unequal to itself, so it can't go in the table checked with EXPECT_EQ.
    EXPECT_TRUE(isnan(snapReserved(NAN)));
}

TEST(RoundToInt32, RoundsHalfUpThenMapsTheUnsignedWindow) {
    struct Case {
        double in;
        uint32_t bits;
    } cases[] = {
        {2.5, 3},           {-2.5, 0xFFFFFFFEu},      {-0.5, 0},               {0.49, 0},
        // floor(x + 0.5) rounds the sum: the largest double below 0.5 would give 1.
        {0.49999999999999994, 0}, {0.5000000000000001, 1}, {-0.5000000000000001, 0xFFFFFFFFu},
        {4503599627370495.5, 0x80000000u}, {2147483646.4999998, 0x7FFFFFFEu},
        {2147483647.0, 0x7FFFFFFFu}, {2147483647.2, 0x7FFFFFFFu}, {2147483647.5, 0x80000000u},
        {2147483648.0, 0x80000000u}, {3000000000.0, 0xB2D05E00u}, {4294967295.0, 0xFFFFFFFFu},
        {4294967295.49, 0xFFFFFFFFu}, {4294967295.5, 0x80000000u}, {4294967296.0, 0x80000000u},
        {-2147483648.0, 0x80000000u}, {-2147483648.5, 0x80000000u}, {-2147483649.0, 0x80000000u},
        {1.7e308, 0x80000000u},      {-1.7e308, 0x80000000u},
    };
    // Comparing bits shows the wrap: 3000000000 comes back as the int32 -1294967296, which is
    // 0xB2D05E00. From 4294967295.5 up, rounding leaves the unsigned range and gives INT32_MIN.
    for (const Case& c : cases) EXPECT_EQ(c.bits, static_cast<uint32_t>(roundToInt32(c.in))) << c.in;
    EXPECT_EQ(INT32_MIN, roundToInt32(NAN));
    EXPECT_EQ(INT32_MIN, roundToInt32(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(INT32_MIN, roundToInt32(-std::numeric_limits<double>::infinity()));
}

TEST(CopyText, CopiesUpToTheFirstNulOrTheLength) {
    char* t = copyText("abc", 3);
    EXPECT_STREQ("abc", t);
    // EXPECT_EQ and EXPECT_NE compare char pointers by address, EXPECT_STREQ by content.
    EXPECT_NE(emptyText, t);
    free(t);
    t = copyText("ab\0cd", 5);
    EXPECT_STREQ("ab", t);
    free(t);
    // Not terminated within its length: never read past it.
    char unterminated[4] = {'w', 'x', 'y', 'z'};
    t = copyText(unterminated, 2);
    EXPECT_STREQ("wx", t);
    free(t);
}

TEST(CopyText, EmptyResultsShareTheStaticEmptyText) {
    // Nothing is freed here because every result is the static pointer itself.
    EXPECT_EQ(emptyText, copyText("", 0));
    EXPECT_EQ(emptyText, copyText("\0abc", 4));
    EXPECT_EQ(emptyText, copyText(nullptr, 0));
    EXPECT_FALSE(isReleasableText(emptyText));
    EXPECT_FALSE(isReleasableText(nullptr));
    char heapEmpty[1] = {'\0'};
    // Refused although its address differs from emptyText: an empty first byte is enough.
    EXPECT_FALSE(isReleasableText(heapEmpty));
    EXPECT_TRUE(isReleasableText("a"));
}

}  // namespace
