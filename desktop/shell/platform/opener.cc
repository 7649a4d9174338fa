#include "platform/opener.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace zelk {
namespace {

std::mutex defaultLock;
struct Programs {
  std::string opener = Opener::kSystemOpener;
  std::string bus = Opener::kSystemBus;
};
Programs& defaults() {
  static Programs programs;
  return programs;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

void Opener::setDefaultPrograms(std::string opener, std::string bus) {
  std::lock_guard<std::mutex> guard(defaultLock);
  defaults().opener = std::move(opener);
  defaults().bus = std::move(bus);
}

Opener::Opener() {
  std::lock_guard<std::mutex> guard(defaultLock);
  opener_ = defaults().opener;
  bus_ = defaults().bus;
}

std::optional<std::string> Opener::open(const std::string& target) const {
  return startDetached({opener_, target});
}

std::string Opener::fileUri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  const std::string text = (ec ? path : absolute).string();
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : text) {
    if (unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 15]);
    }
  }
  return uri;
}

std::optional<std::string> Opener::reveal(const std::filesystem::path& path) const {
  // The escaped URI holds no quote or backslash, so it sits safely in the bus call's text literal.
  std::string items = "['";
  items += fileUri(path);
  items += "']";
  const std::filesystem::path parent = path.parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  std::string error;
  auto child = Child::spawn({{bus_, "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                              "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                              items, ""},
                             std::nullopt, Stream::Null, Stream::Null, Stream::Null},
                            &error);
  if (!child) return open(folder);
  auto call = std::make_shared<Child>(std::move(*child));
  auto finish = [call, opener = opener_, folder] {
    try {
      if (call->wait() != 0) startDetached({opener, folder});
    } catch (...) {
      // Nothing to tell: the caller has long had its answer.
    }
  };
  // Waits on its own thread so that a slow file manager never holds up the caller.
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    finish();
  }
  return std::nullopt;
}

}  // namespace zelk
