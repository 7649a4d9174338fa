#include "app/source_error.h"

namespace lumend {

SourceError lumendError(long long code, std::string_view message) {
  std::string text = "Error Domain=lumend Code=" + std::to_string(code) + " \"";
  text.append(message);
  text += '"';
  return SourceError{std::move(text)};
}

}  // namespace lumend
