// The error the encoders report when a compression session cannot be made. Its domain is
// "lumend"; `code` is the session layer's status.
#pragma once

#include <string>

namespace lumend {

struct EncoderError {
  int code = 0;
  std::string description;  // e.g. "VTCompressionSessionCreate failed (-12902)"
};

}  // namespace lumend
