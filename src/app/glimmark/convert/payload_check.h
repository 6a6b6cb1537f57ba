// The check of a payload from the remote cache against the stored levels it
// stands for, before it is written as the texture.
//
// An uncompressed payload must be exactly the converter's bytes. A compressed
// one is decoded and compared with the levels on the channels its format keeps:
// its squared error over the whole texture must stay within twice the error of
// replacing every block by its mean colour, plus a floor per compared value for
// the format's own quantisation (so that flat textures pass); and each block's
// error must stay within a few times that block's own mean-colour error plus a
// floor of its own, so that damage to a small area is not diluted by the rest
// of the texture. Where the encoder weighs colour by alpha (ASTC with alpha),
// so do the errors, the block means and the floors. Honest encoders stay below
// both bounds on real, flat and noisy textures (bench/README.md); a payload
// that is no encoding of these levels, or is one with a patch, garbage blocks
// or a shifted edge, lands above one of them. A payload whose blocks are each
// their mean colour passes: the check sees how far a payload is from the
// levels, not who wrote it.
//
// Stateless; any thread may check, and large levels are split over
// getParallelThreadCount() threads.
#pragma once

#include <cstdint>

#include "app/glimmark/convert/stored_levels.h"

struct PayloadMeasure {
    bool exact = false;       // an uncompressed format: only equal bytes pass
    double error = 0;         // squared error of the decoded payload, summed over all compared values
    double blockMean = 0;     // squared error of every block replaced by its mean
    double floor = 0;         // the quantisation floor, summed over all compared values by their weight
    uint64_t values = 0;      // compared values: texels x channels kept
    double worstBlockError = 0;  // the block closest to (or furthest over) its own bound: its error
    double worstBlockBound = 1;  // and that bound
    double bound() const { return 2 * blockMean + floor; }
    double worstBlockRatio() const { return worstBlockError / worstBlockBound; }
    bool passes() const { return exact ? error == 0 : error <= bound() && worstBlockError <= worstBlockBound; }
};

// Measures payload (size bytes, the levels' converter output of every record in
// order) against levels. False, with measure undefined, when the payload has
// another size, its format has no decoder here or a decoder failed (logged):
// such a payload is not to be used either.
bool measurePayload(const ConversionLevels& levels, const uint8_t* payload, uint64_t size, PayloadMeasure& measure);

// measurePayload and passes(): the payload may be written as the texture.
bool isPayloadOfLevels(const ConversionLevels& levels, const uint8_t* payload, uint64_t size);
