#include "app/glimmark/convert/texture_conversion.h"

#include "base/log/log.h"

bool convertTexture(TextureJob& job, bool /*silent*/)
{
    Log::getInstance().error("Error: Texture conversion is not available yet ('%s').\n", job.targetFile.c_str());
    return false;
}
