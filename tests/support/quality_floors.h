// The quality floors of the encoder tests, in one table: the PSNR in dB each
// test's output must reach on one fixture, each the value measured less
// 0.05 dB (cut to hundredths), so that a change that costs quality fails, and
// one that gains it is written here with its date.
//
// Measured 2026-12-15 (at "BC7 kit: one covariance of a subset for the
// rotation and partition distances"), g++ 12 on Debian 12 with its Pillow,
// libsquish and astcenc as decoders, on the generated fixtures of
// tests/kits/kit_test_util.cpp (makeImage, makeHdrImage) at the sizes and
// seeds each test names; the items name the fixture and the setting. To
// measure again, run the tests with GLIMMARK_PRINT_QUALITY=1 in the
// environment: each check prints "quality: test | item | dB".
#pragma once

#include <string>

namespace quality_floors {

struct QualityFloor {
    const char* test;  // suite.name of the test
    const char* item;  // the case within it
    double db;
};

// clang-format off
inline constexpr QualityFloor kQualityFloors[] = {
    // BC1 to BC5 of the BC kit, 64 x 48: colour through Pillow, single channels
    // through the exactly rounding reference decoder.
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC1 photo speed 0", 37.20},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC1 photo speed 2", 34.72},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC1 gradient speed 0", 37.63},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC1 cutout speed 0", 37.20},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC3 cutout speed 0", 38.26},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC3 cutout speed 2", 35.77},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC3 gradient speed 0", 38.85},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC4 photo speed 0", 43.77},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC4 gradient speed 2", 51.67},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC5 normals speed 0", 43.16},
    {"BcKitTest.RoundTripThroughIndependentDecoders", "BC5 normals speed 2", 42.02},
    // Signed BC4 and BC5 of normals, 30 x 22 seed 4, peak 254.
    {"BcKitTest.SignedFormats", "BC4 signed from bytes speed 0", 44.56},
    {"BcKitTest.SignedFormats", "BC4 signed from halves speed 2", 43.32},
    {"BcKitTest.SignedFormats", "BC5 signed from bytes speed 0", 43.38},
    {"BcKitTest.SignedFormats", "BC5 signed from halves speed 1", 43.06},
    // The single-channel encoder: every block of one channel of a fixture, 64 x 64 seed 3.
    {"Bc4Test.QualityThroughReferenceDecoder", "photo channel 0 effort 0", 42.51},
    {"Bc4Test.QualityThroughReferenceDecoder", "photo channel 0 effort 1", 43.57},
    {"Bc4Test.QualityThroughReferenceDecoder", "photo channel 0 effort 2", 44.11},
    {"Bc4Test.QualityThroughReferenceDecoder", "normals channel 0 effort 0", 42.87},
    {"Bc4Test.QualityThroughReferenceDecoder", "normals channel 0 effort 1", 44.13},
    {"Bc4Test.QualityThroughReferenceDecoder", "normals channel 0 effort 2", 44.42},
    {"Bc4Test.QualityThroughReferenceDecoder", "normals channel 1 effort 0", 41.30},
    {"Bc4Test.QualityThroughReferenceDecoder", "normals channel 1 effort 1", 41.88},
    {"Bc4Test.QualityThroughReferenceDecoder", "normals channel 1 effort 2", 42.13},
    {"Bc4Test.QualityThroughReferenceDecoder", "cutout channel 3 effort 0", 43.33},
    {"Bc4Test.QualityThroughReferenceDecoder", "cutout channel 3 effort 1", 45.95},
    {"Bc4Test.QualityThroughReferenceDecoder", "cutout channel 3 effort 2", 45.96},
    // BC6H, 42 x 29 spanning 1/8 to 512 times the scale: PSNR in half bits.
    {"Bc6hTest.EncoderQualityThroughReferenceDecoder", "photo unsigned speed 0 scale 1", 51.41},
    {"Bc6hTest.EncoderQualityThroughReferenceDecoder", "photo unsigned speed 2 scale 1", 51.26},
    {"Bc6hTest.EncoderQualityThroughReferenceDecoder", "gradient unsigned speed 0 scale 1", 48.97},
    {"Bc6hTest.EncoderQualityThroughReferenceDecoder", "normals unsigned speed 0 scale 1", 50.66},
    {"Bc6hTest.EncoderQualityThroughReferenceDecoder", "photo signed speed 0 scale 1", 41.80},
    {"Bc6hTest.EncoderQualityThroughReferenceDecoder", "gradient signed speed 2 scale 1", 44.64},
    {"Bc6hTest.EncoderQualityThroughReferenceDecoder", "photo unsigned speed 0 scale 100", 51.59},
    {"Bc6hTest.EncoderQualityThroughReferenceDecoder", "photo signed speed 0 scale 100", 40.72},
    // The BC7 kit's profiles, 32 x 32 seed 7: colour, and alpha of the alpha profiles.
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo ultra-fast colour", 35.96},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo fast colour", 39.74},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo basic colour", 40.34},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo slow colour", 40.63},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo alpha ultra-fast colour", 35.96},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo alpha ultra-fast alpha", 98.95},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo alpha fast colour", 39.69},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo alpha fast alpha", 98.95},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo alpha basic colour", 40.34},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo alpha basic alpha", 98.95},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo alpha slow colour", 40.60},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "photo alpha slow alpha", 98.95},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient ultra-fast colour", 33.63},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient fast colour", 39.59},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient basic colour", 41.36},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient slow colour", 41.49},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient alpha ultra-fast colour", 33.62},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient alpha ultra-fast alpha", 46.18},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient alpha fast colour", 38.19},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient alpha fast alpha", 40.82},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient alpha basic colour", 39.25},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient alpha basic alpha", 43.21},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient alpha slow colour", 39.29},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "gradient alpha slow alpha", 43.25},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout ultra-fast colour", 35.96},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout fast colour", 39.74},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout basic colour", 40.34},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout slow colour", 40.63},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout alpha ultra-fast colour", 34.99},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout alpha ultra-fast alpha", 36.91},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout alpha fast colour", 36.19},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout alpha fast alpha", 42.55},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout alpha basic colour", 36.36},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout alpha basic alpha", 42.66},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout alpha slow colour", 36.38},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "cutout alpha slow alpha", 42.77},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals ultra-fast colour", 33.52},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals fast colour", 38.19},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals basic colour", 40.15},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals slow colour", 40.52},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals alpha ultra-fast colour", 33.52},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals alpha ultra-fast alpha", 98.95},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals alpha fast colour", 37.87},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals alpha fast alpha", 98.95},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals alpha basic colour", 40.15},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals alpha basic alpha", 98.95},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals alpha slow colour", 40.49},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "normals alpha slow alpha", 98.95},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain ultra-fast colour", 28.00},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain fast colour", 30.35},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain basic colour", 31.58},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain slow colour", 31.89},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain alpha ultra-fast colour", 27.85},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain alpha ultra-fast alpha", 45.07},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain alpha fast colour", 29.94},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain alpha fast alpha", 34.62},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain alpha basic colour", 31.35},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain alpha basic alpha", 33.37},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain alpha slow colour", 31.38},
    {"Bc7KitTest.ProfilesDecodeAlikeInPillowAndOursAboveFloors", "grain alpha slow alpha", 33.33},
    // ASTC 6 x 6 at the converter's presets, 45 x 38, alpha-weighted, decoded by astcenc.
    {"AstcKitTest.ConverterPresetsMatchCommandQuality", "photo preset 0", 33.15},
    {"AstcKitTest.ConverterPresetsMatchCommandQuality", "photo preset 3", 36.94},
    {"AstcKitTest.ConverterPresetsMatchCommandQuality", "cutout preset 0", 32.18},
    {"AstcKitTest.ConverterPresetsMatchCommandQuality", "cutout preset 3", 36.53},
    {"AstcKitTest.ConverterPresetsMatchCommandQuality", "gradient preset 3", 39.55},
    {"AstcKitTest.ConverterPresetsMatchCommandQuality", "normals preset 0", 30.27},
    // The DDS converter at every block target, 29 x 18, decoded by Pillow.
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc1 q0", 29.82},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc1 q3", 32.55},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc1 half", 32.55},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc3 q0", 30.88},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc3 q3", 33.53},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc4", 39.97},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc4s", 38.34},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc5", 43.12},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc5s", 42.37},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc6 q0", 35.95},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc6 q3", 36.20},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc7 q0", 33.52},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc7 q3", 39.46},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc7a q0", 33.77},
    {"DDSConverterTest.EveryTargetDecodesInPillowWithinTheFormatsError", "bc7a q3", 36.42},
    // The ASTC converter at every footprint, gradient 27 x 23 at the fastest
    // preset, decoded by astcenc.
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC4x4", 32.70},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC5x4", 31.71},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC5x5", 30.68},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC6x5", 29.46},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC6x6", 28.69},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC8x6", 27.14},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC10x5", 27.04},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC10x6", 25.24},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC8x8", 25.65},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC10x8", 24.77},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC10x10", 24.17},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC12x10", 23.34},
    {"ASTCConverterTest.EveryFootprintDecodesInAstcencWithinItsError", "PF_ASTC12x12", 22.20},
    // ASTC 6 x 6 from each input type, 26 x 15, alpha-weighted, decoded by astcenc.
    {"ASTCConverterTest.SixBySixFromEveryInputTypeDecodesWithinItsError", "bytes q0", 28.42},
    {"ASTCConverterTest.SixBySixFromEveryInputTypeDecodesWithinItsError", "bytes q3", 33.78},
    {"ASTCConverterTest.SixBySixFromEveryInputTypeDecodesWithinItsError", "bytes alpha q0", 28.69},
    {"ASTCConverterTest.SixBySixFromEveryInputTypeDecodesWithinItsError", "bytes alpha q3", 32.03},
    {"ASTCConverterTest.SixBySixFromEveryInputTypeDecodesWithinItsError", "shorts q3", 32.03},
    // HDR ASTC 6 x 6 of a photo 19 x 13 scaled to 0..8: colour against the peak 8.
    {"ASTCConverterTest.FloatLevelsEncodeAsHdr", "halves quality 0", 26.29},
    {"ASTCConverterTest.FloatLevelsEncodeAsHdr", "floats quality 0", 26.29},
    {"ASTCConverterTest.FloatLevelsEncodeAsHdr", "halves quality 3", 27.98},
    {"ASTCConverterTest.FloatLevelsEncodeAsHdr", "floats quality 3", 27.98},
};
// clang-format on

// The floor of an item of the running test; a test failure, and a floor no
// value reaches, when the table has none.
double qualityFloor(const std::string& item);

// Expects db at or above the item's floor.
void expectQuality(double db, const std::string& item);

}  // namespace quality_floors
