// Job defaults from the naming convention of the source images: "_diffuse.png"
// colour in sRGB, "_normal.png" normal maps, "_specular.png" with roughness in
// red, "_alpha.png" masks stored as a downscaled distance field in one channel.
#include "app/glimmark/job/texture_job.h"

namespace {

struct SourceClasses {
    bool diffuse = true;
    bool normal = true;
    bool specular = true;
    bool alpha = true;
};

}  // namespace

void TextureJob::initFromSources(const std::string& target, std::vector<std::string> sources)
{
    if (sources.empty()) {
        const size_t keep = target.size() >= 4 ? target.size() - 4 : target.size();
        sources.push_back(target.substr(0, keep) + ".png");
    }
    targetFile = target;
    sourceFiles = std::move(sources);

    // The suffix runs from the file name's last "_": an underscore in a folder
    // name is no suffix. Compared with its case.
    SourceClasses all;
    for (const std::string& source : sourceFiles) {
        const size_t slash = source.rfind('/');
        const size_t underscore = source.rfind('_');
        if (underscore == std::string::npos || (slash != std::string::npos && underscore < slash)) {
            all = SourceClasses{false, false, false, false};
            continue;
        }
        const std::string suffix = source.substr(underscore);
        associatedNormalMap = source.substr(0, underscore) + "_normal.png";
        all.diffuse = all.diffuse && suffix == "_diffuse.png";
        all.normal = all.normal && suffix == "_normal.png";
        all.specular = all.specular && suffix == "_specular.png";
        all.alpha = all.alpha && suffix == "_alpha.png";
    }

    takeMetadataFromDds = true;
    srgb = all.diffuse;
    numMipmaps = -1;
    downScaleFactor = all.alpha ? 2.0f : 1.0f;
    architecture = kArchitectureDds;
    format = all.alpha ? 3 : 0;  // bc4
    quality = TextureQuality::STANDARD;
    textureType = TextureType::AUTOMATIC;
    roughnessChannel = all.specular ? RoughnessChannel::R : RoughnessChannel::NONE;
    hasExistingMipmaps = ExistingMipmaps::UNSET;
    idealOrigin = IdealOrigin::UNSET;
    signedDistanceWidth = all.alpha ? 4.0f : 0.0f;
    mipmapAlphaBoost = all.alpha;
    disableCacheServer = false;
    skipFirstMipmap = false;
    storeWithIdealOrigin = false;
    ignoreTimestamp = false;
    ignoreHash = false;
    normalizeImage = all.normal;
    normalizeMipmaps = all.normal;
    normalMapFormat = NormalMapFormat::UNSET;
    sourceNormalMapFormat = NormalMapFormat::UNSET;
    overwriteNonGenerated = false;
}
