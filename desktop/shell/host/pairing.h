// Pairing: a pairing code from the host tool (`cv pair --url <url> --no-qr`) with the text its QR
// code must carry, and any text drawn as a QR code in an SVG document.
#pragma once

#include <string>

#include "command.h"
#include "config.h"

namespace zelk {

// `PairInfo` {qr, code, url, preview}, or the error text.
CommandResult pairCode(const Config& config, const std::string& url);

// The SVG document, or the encoder's error text.
CommandResult qrSvg(const std::string& text);

}  // namespace zelk
