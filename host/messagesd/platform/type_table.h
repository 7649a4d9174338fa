// TypeTable: the uniform type identifiers this service knows, with the types each conforms to,
// its MIME types and its filename extensions. Conformance is transitive and every type conforms
// to itself. MIME types and extensions are matched without regard to case; identifiers exactly.
// A lookup by tag returns the first type in the table that carries the tag and conforms to the
// asked type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace messagesd {

class TypeTable {
 public:
  static constexpr std::string_view kData = "public.data";
  static constexpr std::string_view kImage = "public.image";
  static constexpr std::string_view kMovie = "public.movie";
  static constexpr std::string_view kAudio = "public.audio";
  static constexpr std::string_view kPDF = "com.adobe.pdf";
  static constexpr std::string_view kVCard = "public.vcard";
  static constexpr std::string_view kText = "public.text";
  static constexpr std::string_view kRTF = "public.rtf";
  static constexpr std::string_view kRTFD = "com.apple.rtfd";
  static constexpr std::string_view kFlatRTFD = "com.apple.flat-rtfd";
  static constexpr std::string_view kDOCX = "org.openxmlformats.wordprocessingml.document";
  static constexpr std::string_view kWordDoc = "com.microsoft.word.doc";
  static constexpr std::string_view kODT = "org.oasis-open.opendocument.text";

  // Whether the table holds a type with this identifier.
  static bool known(std::string_view identifier);
  // Whether `identifier` is `to` or conforms to it through its parents; false for unknown types.
  static bool conforms(std::string_view identifier, std::string_view to);
  static std::optional<std::string> forMime(std::string_view mime, std::string_view conformingTo);
  static std::optional<std::string> forExtension(std::string_view extension,
                                                 std::string_view conformingTo);
};

}  // namespace messagesd
