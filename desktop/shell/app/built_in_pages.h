// The pages built into this program: the build step (embed_pages.cc) writes their table from
// desktop/src, each file brotli-compressed, and a PageStore (platform/web_assets.h) serves them.
#pragma once

#include <span>

#include "platform/web_assets.h"

namespace zelk {

std::span<const EmbeddedFile> builtInPages();

}  // namespace zelk
