#include "host/pairing.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include "host/host.h"
#include "platform/process.h"
#include "platform/utf8_text.h"

namespace zelk {
namespace {

const char kNoCode[] = "Couldn't make a pairing code. Try again.";
const char kPreviewCode[] = "PREVIEW0";
constexpr int kQuietZone = 4;
constexpr int kTargetSide = 232;

// The first word after "pairing code: ", hyphens removed; empty when there is none.
std::string codeIn(const std::string& output) {
  static const std::string marker = "pairing code: ";
  size_t at = output.find(marker);
  if (at == std::string::npos) return {};
  auto words = splitWhitespace(std::string_view(output).substr(at + marker.size()));
  if (words.empty()) return {};
  std::string code(words.front());
  code.erase(std::remove(code.begin(), code.end(), '-'), code.end());
  return code;
}

nlohmann::ordered_json pairInfo(const std::string& code, const std::string& url, bool preview) {
  nlohmann::json carried = {{"url", url}, {"code", code}};  // sorted keys: code, url
  nlohmann::ordered_json info;
  info["qr"] = carried.dump();
  info["code"] = code;
  info["url"] = url;
  info["preview"] = preview;
  return info;
}

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

CommandResult pairCode(const Config& config, const std::string& url) {
  if (url.size() < 8 || url.compare(0, 8, "https://") != 0)
    return CommandResult::failure("Connect Tailscale before making a pairing code.");
  if (!config.live || config.fakeStream) return CommandResult::success(pairInfo(kPreviewCode, url, true));

  SpawnOptions options{{config.cvBin, "pair", "--url", url, "--no-qr"}, guiPath(), Stream::Null, Stream::Pipe,
                       Stream::Pipe};
  RunResult run = runToEnd(options);
  if (!run.started) {
    std::cerr << "cv pair: " << run.error << "\n";
    return CommandResult::failure(kNoCode);
  }
  std::string code = codeIn(lossyUtf8(run.out));
  if (code.empty()) return CommandResult::failure(kNoCode);
  return CommandResult::success(pairInfo(code, url, false));
}

CommandResult qrSvg(const std::string& text) {
  errno = 0;
  // Version 0 picks the smallest version. The string form splits the text into the cheapest mix
  // of modes; it stops at a NUL, so a text holding one is encoded as plain bytes. Both refuse an
  // empty text, which is still a valid (empty) symbol.
  std::unique_ptr<QRcode, QrFree> code;
  if (text.empty()) {
    std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_M), QRinput_free);
    if (input) code.reset(QRcode_encodeInput(input.get()));
  } else if (text.find('\0') == std::string::npos) {
    code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code) {
    int error = errno ? errno : EINVAL;
    return CommandResult::failure(error == ERANGE ? "data too long" : std::strerror(error));
  }
  const int n = code->width;
  const int total = n + 2 * kQuietZone;
  const int s = std::max(1, (kTargetSide + total - 1) / total);
  const int side = total * s;
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << side << "\" height=\"" << side
      << "\" viewBox=\"0 0 " << side << " " << side << "\" shape-rendering=\"crispEdges\">"
      << "<rect x=\"0\" y=\"0\" width=\"" << side << "\" height=\"" << side << "\" fill=\"#ffffff\"/>"
      << "<path fill=\"#111111\" d=\"";
  for (int row = 0; row < n; ++row)
    for (int column = 0; column < n; ++column)
      if (code->data[row * n + column] & 1)
        svg << "M" << (kQuietZone + column) * s << " " << (kQuietZone + row) * s << "h" << s << "v" << s << "h-" << s
            << "z";
  svg << "\"/></svg>\n";
  return CommandResult::success(svg.str());
}

}  // namespace zelk
