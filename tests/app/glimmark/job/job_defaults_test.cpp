/*
 * Checks the defaults TextureJob::initFromSources derives from a target name and a list of source
 * paths. Each table row names the sources, what sourceFiles must hold afterwards, the expected
 * associated normal map and which of four classes (srgb, normal, specular, alpha) the row falls
 * into. The loop then checks the fields each class drives, and the fields that every row expects
 * to be the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/glimmark/job/texture_job.h"

namespace {

// At most one of the four flags is set in any row, and each stands for a group of fields the loop
// checks; an empty normalMap means no normal map is named.
struct DefaultsCase {
    const char* target;
    std::vector<std::string> sources;
    std::vector<std::string> expectedSources;
    const char* normalMap;  // associatedNormalMap
    bool srgb;
    bool normal;
    bool specular;
    bool alpha;
};

TEST(JobDefaults, SourceNamesDecideTheDefaults)
{
    // As the rows expect, the part of the name before the last "_" plus "_normal.png" gives the
    // normal map, taken from the last source that has an underscore: "a_diffuse.png,
    // b_diffuse.png" gives "b_normal.png" and "a_diffuse.png, plain.png" gives "a_normal.png";
    // "tex_alpha_v2.png" ends in "v2", so it has no class yet still names "tex_alpha_normal.png".
    const DefaultsCase kCases[] = {
        {"t.dds",
         {"a_diffuse.png", "b_diffuse.png"},
         {"a_diffuse.png", "b_diffuse.png"},
         "b_normal.png",
         true,
         false,
         false,
         false},
        // No class holds for every source.
        {"t.dds",
         {"a_diffuse.png", "a_alpha.png"},
         {"a_diffuse.png", "a_alpha.png"},
         "a_normal.png",
         false,
         false,
         false,
         false},
        {"t.dds", {"x/s_specular.png"}, {"x/s_specular.png"}, "x/s_normal.png", false, false, true, false},
        {"t.dds", {"n_normal.png"}, {"n_normal.png"}, "n_normal.png", false, true, false, false},
        // Compared with their case, but still naming the associated normal map.
        {"t.dds", {"wall_Diffuse.png"}, {"wall_Diffuse.png"}, "wall_normal.png", false, false, false, false},
        {"t.dds", {"wall_diffuse.PNG"}, {"wall_diffuse.PNG"}, "wall_normal.png", false, false, false, false},
        {"t.dds", {"rock_01.png"}, {"rock_01.png"}, "rock_normal.png", false, false, false, false},
        {"t.dds", {"plain.png"}, {"plain.png"}, "", false, false, false, false},
        // The last "_" decides.
        {"t.dds", {"my_tex_alpha.png"}, {"my_tex_alpha.png"}, "my_tex_normal.png", false, false, false, true},
        {"t.dds", {"tex_alpha_v2.png"}, {"tex_alpha_v2.png"}, "tex_alpha_normal.png", false, false, false, false},
        // A source without "_" spoils every class, wherever it stands.
        {"t.dds",
         {"a_diffuse.png", "plain.png"},
         {"a_diffuse.png", "plain.png"},
         "a_normal.png",
         false,
         false,
         false,
         false},
        // An underscore in a folder name is no suffix.
        {"t.dds", {"/my_textures/plain.png"}, {"/my_textures/plain.png"}, "", false, false, false, false},
        // Without sources: the target's base with ".png".
        {"leaf_alpha.dds", {}, {"leaf_alpha.png"}, "leaf_normal.png", false, false, false, true},
        {"stone_diffuse.dds", {}, {"stone_diffuse.png"}, "stone_normal.png", true, false, false, false},
        {"x.dds", {}, {"x.png"}, "", false, false, false, false},
        {"ab", {}, {"ab.png"}, "", false, false, false, false},
    };
    // Failures are labelled with the first source, or with the target when a row has none.
    for (const DefaultsCase& item : kCases) {
        SCOPED_TRACE(item.sources.empty() ? item.target : item.sources[0]);
        TextureJob job;
        job.initFromSources(item.target, item.sources);
        EXPECT_EQ(job.targetFile, item.target);
        EXPECT_EQ(job.sourceFiles, item.expectedSources);
        EXPECT_EQ(job.associatedNormalMap, item.normalMap);
        EXPECT_EQ(job.srgb, item.srgb);
        // The normal class sets both normalize flags together.
        EXPECT_EQ(job.normalizeImage, item.normal);
        EXPECT_EQ(job.normalizeMipmaps, item.normal);
        EXPECT_EQ(job.roughnessChannel, item.specular ? RoughnessChannel::R : RoughnessChannel::NONE);
        // Every alpha-class row expects these four fields to change together; all other rows keep
        // the zero, one and false values.
        EXPECT_EQ(job.format, item.alpha ? 3 : 0);
        EXPECT_EQ(job.downScaleFactor, item.alpha ? 2.0f : 1.0f);
        EXPECT_EQ(job.signedDistanceWidth, item.alpha ? 4.0f : 0.0f);
        EXPECT_EQ(job.mipmapAlphaBoost, item.alpha);
        // The same for every job.
        EXPECT_TRUE(job.takeMetadataFromDds);
        EXPECT_EQ(job.numMipmaps, -1);
        EXPECT_EQ(job.architecture, kArchitectureDds);
        EXPECT_EQ(job.quality, TextureQuality::STANDARD);
        EXPECT_EQ(job.textureType, TextureType::AUTOMATIC);
        EXPECT_EQ(job.hasExistingMipmaps, ExistingMipmaps::UNSET);
        EXPECT_EQ(job.idealOrigin, IdealOrigin::UNSET);
        EXPECT_EQ(job.normalMapFormat, NormalMapFormat::UNSET);
        EXPECT_EQ(job.sourceNormalMapFormat, NormalMapFormat::UNSET);
        // No source name switches on any of these options.
        EXPECT_FALSE(job.disableCacheServer || job.skipFirstMipmap || job.storeWithIdealOrigin || job.ignoreTimestamp ||
                     job.ignoreHash || job.overwriteNonGenerated);
        EXPECT_TRUE(job.normalMapFiles.empty() && job.inlinedMipmaps.empty() && job.mipmapAlphaBoostThresholds.empty());
    }
}

}  // namespace
