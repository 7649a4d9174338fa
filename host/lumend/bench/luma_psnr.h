// How well an encoder kept the pictures it encoded: every part's pictures decoded with
// libavcodec, and the luma PSNR of each against its source rows.
#pragma once

#include <cstdint>
#include <map>

#include "bench/bench_support.h"
#include "bench/pipeline.h"

namespace lumend::bench {

// Mean luma PSNR in dB over the frames in `frames` (the bench's frame number to the page's
// frame n) that came out, each over the parts that encoded it. Frames a part skipped are left
// to the skip counts: a skipped scrolling frame would say nothing of the encoder's quality.
double lumaPsnr(Pipeline& pipeline, const ScrollingPage& page,
                const std::map<uint64_t, int>& frames);

}  // namespace lumend::bench
