#include "content/plist_bounds.h"

#include <string_view>
#include <vector>

namespace messagesd {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kTrailerSize = 32;

// Unsigned big-endian number of `size` bytes at `at`; of a wider field the library reads the
// last 8 bytes, and so does this.
uint64_t bigEndian(std::span<const uint8_t> b, size_t at, size_t size) {
  if (size > 8) {
    at += size - 8;
    size = 8;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | b[at + i];
  return v;
}

// The binary form: a trailer names the offset table, the number of objects and the top object;
// arrays, sets and dictionaries hold references (indexes into the table) to other objects. The
// walk follows every reference as the library does, depth first with an explicit stack, and
// charges each object it reaches with its encoded size, so a shared object costs once per
// reference and a cycle runs into one of the bounds.
class BinaryWalk {
 public:
  BinaryWalk(std::span<const uint8_t> b, const PlistBounds& bounds) : b_(b), bounds_(bounds) {}

  bool admit() {
    if (b_.size() < kBinaryMagic.size() + kTrailerSize) return false;
    const size_t trailer = b_.size() - kTrailerSize;
    offsetSize_ = b_[trailer + 6];
    refSize_ = b_[trailer + 7];
    count_ = bigEndian(b_, trailer + 8, 8);
    const uint64_t top = bigEndian(b_, trailer + 16, 8);
    const uint64_t table = bigEndian(b_, trailer + 24, 8);
    if (count_ == 0 || offsetSize_ == 0 || refSize_ == 0 || top >= count_) return false;
    if (table < kBinaryMagic.size() || table >= trailer) return false;
    if (count_ > (trailer - table) / offsetSize_) return false;
    table_ = static_cast<size_t>(table);

    stack_.reserve(bounds_.maxNesting);
    if (!visit(top)) return false;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.left == 0) {
        stack_.pop_back();
        continue;
      }
      const uint64_t ref = bigEndian(b_, f.next, refSize_);
      f.next += refSize_;
      --f.left;
      if (ref >= count_ || !visit(ref)) return false;
    }
    return true;
  }

 private:
  struct Frame {
    size_t next;    // the next reference to follow
    uint64_t left;  // references still to follow
  };

  // Charges object `index` and, when it holds references, stacks them.
  bool visit(uint64_t index) {
    const uint64_t offset = bigEndian(b_, table_ + static_cast<size_t>(index) * offsetSize_, offsetSize_);
    if (offset >= table_) return false;
    const size_t start = static_cast<size_t>(offset);
    size_t at = start + 1;
    const unsigned type = b_[start] >> 4;
    const unsigned low = b_[start] & 0x0f;
    const bool counted = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xa || type == 0xc || type == 0xd;
    uint64_t n = low;
    if (counted && low == 0x0f) {  // the count follows as an integer object
      if (at >= table_ || (b_[at] >> 4) != 0x1) return false;
      const size_t width = size_t{1} << (b_[at] & 0x0f);
      ++at;
      if (width > table_ - at) return false;
      n = bigEndian(b_, at, width);
      at += width;
    }
    const size_t room = table_ - at;
    uint64_t body = 0;  // bytes after the marker and count
    uint64_t refs = 0;
    switch (type) {
      case 0x0:  // false, true; the library knows no other
        if (low != 0x8 && low != 0x9) return false;
        break;
      case 0x1:  // integer
      case 0x2:  // real
      case 0x3:  // date
        body = uint64_t{1} << low;
        break;
      case 0x4:  // data
      case 0x5:  // ASCII string
        body = n;
        break;
      case 0x6:  // UTF-16 string
        if (n > room / 2) return false;
        body = n * 2;
        break;
      case 0x8:  // UID
        body = low + 1;
        break;
      case 0xa:  // array
      case 0xc:  // set
        refs = n;
        break;
      case 0xd:  // dictionary: the keys' references, then the values'
        if (n > room / 2) return false;
        refs = n * 2;
        break;
      default:
        return false;
    }
    if (refs > room / refSize_) return false;
    body += refs * refSize_;
    if (body > room) return false;
    spent_ += (at - start) + static_cast<size_t>(body);
    if (spent_ > bounds_.maxBytes || ++nodes_ > bounds_.maxNodes) return false;
    if (type == 0xa || type == 0xc || type == 0xd) {
      if (stack_.size() >= bounds_.maxNesting) return false;
      stack_.push_back({at, refs});
    }
    return true;
  }

  std::span<const uint8_t> b_;
  const PlistBounds& bounds_;
  size_t offsetSize_ = 0;
  size_t refSize_ = 0;
  uint64_t count_ = 0;
  size_t table_ = 0;
  size_t spent_ = 0;
  size_t nodes_ = 0;
  std::vector<Frame> stack_;
};

// The XML form, scanned in one pass as the library's parser tokenises it: processing
// instructions, comments, CDATA sections and the DOCTYPE (with its internal subset) are skipped,
// double-quoted values hide '>' inside tags and the ends of instructions and the DOCTYPE, and only
// "array" and "dict" elements hold values. A tag's name ends at a NUL, where the library's copy of
// it ends. Where a construct never ends or "<!" starts none the library knows, the library stops
// with an error, and the scan stops there too.
class XmlScan {
 public:
  explicit XmlScan(std::span<const uint8_t> b)
      : s_(reinterpret_cast<const char*>(b.data()), b.size()) {}

  bool admit(size_t maxNesting, size_t maxNodes) {
    size_t nodes = 0;
    size_t depth = 0;
    bool valueSeen = false;
    for (;;) {
      at_ = s_.find('<', at_);
      if (at_ == std::string_view::npos) return true;
      ++at_;
      if (startsWith("?")) {
        if (!skipPast("?>", true)) return true;
      } else if (startsWith("!--")) {
        at_ += 3;
        if (!skipPast("-->", false)) return true;
      } else if (startsWith("![CDATA[")) {
        at_ += 8;
        if (!skipPast("]]>", false)) return true;
      } else if (startsWith("!DOCTYPE")) {
        at_ += 8;
        if (!skipTo("[>")) return true;
        if (s_[at_] == '>') {
          ++at_;
        } else if (!skipPast("]>", true)) {  // the internal subset
          return true;
        }
      } else if (startsWith("!")) {
        return true;
      } else {
        const size_t name = at_;
        at_ = s_.find_first_of(" \r\n\t<>", at_);
        if (at_ == std::string_view::npos) return true;
        std::string_view tag = s_.substr(name, at_ - name);
        if (!skipTo("<>") || s_[at_] != '>') return true;
        const bool empty = s_[at_ - 1] == '/';
        if (empty && tag.ends_with('/')) tag.remove_suffix(1);
        tag = tag.substr(0, tag.find('\0'));
        ++at_;
        if (!tag.starts_with('/') && tag != "plist" && ++nodes > maxNodes) return false;
        const bool container = tag == "array" || tag == "dict";
        // The library keeps its first value as the parent of what follows, even an empty one.
        const bool opensFirstValue = !valueSeen && tag != "plist" && !tag.starts_with('/');
        valueSeen = valueSeen || opensFirstValue;
        if (container) {
          if (depth + 1 > maxNesting) return false;
          if (!empty || opensFirstValue) ++depth;
        } else if ((tag == "/array" || tag == "/dict") && depth > 0) {
          --depth;
        }
      }
    }
  }

 private:
  bool startsWith(std::string_view p) const { return s_.substr(at_).starts_with(p); }

  // Moves past a quoted run that starts at the current position; false when it never ends.
  bool skipQuoted() {
    at_ = s_.find('"', at_ + 1);
    return at_ != std::string_view::npos;
  }

  // Moves to the next of `chars` outside quotes; false when there is none.
  bool skipTo(std::string_view chars) {
    for (; at_ < s_.size(); ++at_) {
      if (s_[at_] == '"' && !skipQuoted()) return false;
      if (chars.find(s_[at_]) != std::string_view::npos) return true;
    }
    return false;
  }

  // Moves just past the next `end`, outside quotes when `quoted`; false when there is none.
  bool skipPast(std::string_view end, bool quoted) {
    for (; at_ + end.size() <= s_.size(); ++at_) {
      if (s_.substr(at_, end.size()) == end) {
        at_ += end.size();
        return true;
      }
      if (quoted && s_[at_] == '"' && !skipQuoted()) return false;
    }
    return false;
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

bool PlistBounds::admit(std::span<const uint8_t> bytes) const {
  if (bytes.size() > maxBytes) return false;
  std::string_view head(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (head.starts_with(kBinaryMagic)) return BinaryWalk(bytes, *this).admit();
  return XmlScan(bytes).admit(maxNesting, maxNodes);
}

}  // namespace messagesd
