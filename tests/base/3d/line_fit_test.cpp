#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "base/3d/line_fit.h"

namespace {

// Five points on the line (10, 20, 30) + t (1, 2, 3), t = 0 .. 4, with a fourth
// channel off the line; every sum below is exact in floats.
float linePoint(uint32_t i, uint32_t c)
{
    const float base[4] = {10.0f, 20.0f, 30.0f, 200.0f};
    const float step[4] = {1.0f, 2.0f, 3.0f, 0.0f};
    return base[c] + float(i) * step[c] + (c == 3 ? float(i % 2) * 7.0f : 0.0f);
}

TEST(LineFit, PointsOnALineGiveTheirMeanCovarianceAxisAndEigenvalue)
{
    float sum[3], mean[3], covariance[kLineFitCovarianceSize<3>];
    lineFitMean<3>(5, linePoint, LineFitMean::quotient, sum, mean);
    EXPECT_EQ(sum[0], 60.0f);
    EXPECT_EQ(mean[0], 12.0f);
    EXPECT_EQ(mean[1], 24.0f);
    EXPECT_EQ(mean[2], 36.0f);
    lineFitCovariance<3>(5, linePoint, mean, covariance);
    const float expected[6] = {10.0f, 20.0f, 30.0f, 40.0f, 60.0f, 90.0f};  // 10 x (1, 2, 3)(1, 2, 3)^T
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(covariance[k], expected[k]) << k;

    const float unit[3] = {1.0f / std::sqrt(14.0f), 2.0f / std::sqrt(14.0f), 3.0f / std::sqrt(14.0f)};
    float scaled[3] = {0.9f, 1.0f, 0.7f};
    EXPECT_TRUE(lineFitScaledStep<3>(covariance, scaled));
    EXPECT_FLOAT_EQ(scaled[2], 1.0f);  // the largest magnitude
    EXPECT_TRUE(lineFitNormalise<3>(scaled));
    float byLength[3] = {1.0f, 0.0f, 0.0f};
    const float eigenvalue = lineFitUnitSteps<3>(covariance, 4, byLength);
    EXPECT_NEAR(eigenvalue, 140.0f, 1e-3f);  // 10 x |(1, 2, 3)|^2
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(scaled[c], unit[c], 1e-6f) << c;
        EXPECT_NEAR(byLength[c], unit[c], 1e-6f) << c;
    }
}

TEST(LineFit, UncountedChannelsKeepTheirMeanButDoNotSpread)
{
    float sum[4], mean[4], covariance[kLineFitCovarianceSize<4>];
    lineFitMean<4>(5, linePoint, LineFitMean::quotient, sum, mean);
    EXPECT_EQ(mean[3], 202.8f);
    lineFitCovariance<4>(5, linePoint, mean, covariance, 3);
    const float expected[10] = {10.0f, 20.0f, 30.0f, 0.0f, 40.0f, 60.0f, 0.0f, 90.0f, 0.0f, 0.0f};
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(covariance[k], expected[k]) << k;
    lineFitCovariance<4>(5, linePoint, mean, covariance);
    EXPECT_GT(covariance[9], 0.0f);  // counted, the fourth channel spreads
}

TEST(LineFit, VanishingStepsAndSingleColours)
{
    // A start perpendicular to the line: the step vanishes and is left unscaled.
    float mean[3], sum[3], covariance[kLineFitCovarianceSize<3>];
    lineFitMean<3>(5, linePoint, LineFitMean::quotient, sum, mean);
    lineFitCovariance<3>(5, linePoint, mean, covariance);
    float v[3] = {3.0f, 0.0f, -1.0f};
    EXPECT_FALSE(lineFitScaledStep<3>(covariance, v));
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_FALSE(lineFitNormalise<3>(v));

    // Points of one colour: no axis and a zero eigenvalue.
    const auto grey = [](uint32_t, uint32_t) { return 128.0f; };
    lineFitMean<3>(7, grey, LineFitMean::quotient, sum, mean);
    lineFitCovariance<3>(7, grey, mean, covariance);
    float axis[3] = {0.5f, 0.5f, 0.5f};
    EXPECT_EQ(lineFitUnitSteps<3>(covariance, 8, axis), 0.0f);
    EXPECT_EQ(axis[0], 0.0f);
    EXPECT_EQ(axis[1], 0.0f);
    EXPECT_EQ(axis[2], 0.0f);
}

// The two mean rules round differently (the encoders' bytes depend on which one
// each uses): 5 / 3 against 5 x (1 / 3).
TEST(LineFit, EachMeanRuleKeepsItsRounding)
{
    const auto point = [](uint32_t i, uint32_t) { return i == 0 ? 5.0f : 0.0f; };
    float sum[1], quotient[1], reciprocal[1];
    lineFitMean<1>(3, point, LineFitMean::quotient, sum, quotient);
    lineFitMean<1>(3, point, LineFitMean::reciprocal, sum, reciprocal);
    const volatile float three = 3.0f;
    EXPECT_EQ(quotient[0], 5.0f / three);
    EXPECT_EQ(reciprocal[0], 5.0f * (1.0f / three));
    EXPECT_NE(quotient[0], reciprocal[0]);
}

}  // namespace
