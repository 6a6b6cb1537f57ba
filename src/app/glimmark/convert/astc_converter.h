// The converter to ASTC blocks, over the ASTC kit.
//
// The kit keeps process-wide state, so every encode of the process runs under
// astcEncoderLock(), one after another, each on getParallelThreadCount() threads
// of the kit's own (base/thread/parallel_for.h). The blocks do not depend on the
// thread count or on what was encoded before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/glimmark/convert/texture_converter.h"

class ASTCConverter : public ITextureConverter {
public:
    // Any ASTC footprint; the alpha flag, not the target, switches alpha weighting.
    // Quality 0..3 is the encoder preset, any other quality preset 2.
    bool convert(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                 PixelFormat targetPixelFormat, int32_t quality, bool alpha, std::unique_ptr<uint8_t[]>& outData,
                 uint32_t& outSize) override;
};

// The footprint index of encodeASTCToMemory for an ASTC pixel format (a format
// and its _ALPHA twin alike); -1 for any other format.
int32_t getASTCBlockSizeIndex(PixelFormat format);

// Encodes width x height texels of four components (inputKind 0: 8-bit, 1:
// unsigned 16-bit, 2: half float, 3: 32-bit float) into ASTC blocks of the
// footprint blockSizeIndex (0 4x4 .. 13 12x12) with preset 0 (fastest) .. 4.
// Call with astcEncoderLock() held. Returns the blocks, also stored in outBlocks
// and outSize, allocated with malloc (release with free); null after an error
// line. When the block buffer cannot be allocated, writes "Ran out of memory\n"
// to standard output and ends the process with exit code 1 at once.
uint8_t* encodeASTCToMemory(const uint8_t* texels, int32_t width, int32_t height, int32_t blockSizeIndex,
                            int32_t preset, bool alphaWeighting, int32_t inputKind, uint8_t*& outBlocks,
                            uint32_t& outSize);

// Decodes the blocks that encodeASTCToMemory writes from 8-bit texels for an
// ASTC pixel format (size bytes at least) into width x height texels of four
// 8-bit components. Needs no lock. False after an error line.
bool decodeASTCToMemory(const uint8_t* blocks, uint32_t size, uint32_t width, uint32_t height, PixelFormat format,
                        uint8_t* texels);

// The process-wide encoder lock; never destroyed, so a thread still waiting for
// it while the process ends finds it intact.
std::mutex& astcEncoderLock();

// Test seam: the allocator of the block buffer (null restores malloc).
using ASTCBlockAllocator = void* (*)(size_t size);
void setASTCBlockAllocatorForTesting(ASTCBlockAllocator allocator);
