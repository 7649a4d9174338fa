#include "updates/copy_tree.h"

#include <cerrno>

#include <system_error>

#include "platform/process.h"

namespace zelk::updates {
namespace fs = std::filesystem;

namespace {

std::string failure(const fs::path& path, const std::error_code& ec) {
  return path.string() + ": " + systemErrorText(ec.value());
}

std::optional<std::string> copyEntry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(from, ec);
  if (ec) return failure(from, ec);

  switch (status.type()) {
    case fs::file_type::symlink: {
      fs::path target = fs::read_symlink(from, ec);
      if (ec) return failure(from, ec);
      if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) fs::remove_all(to, ec);
      fs::create_symlink(target, to, ec);
      if (ec) return failure(to, ec);
      return std::nullopt;
    }
    case fs::file_type::regular: {
      if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) fs::remove_all(to, ec);
      fs::copy_file(from, to, ec);
      if (ec) return failure(to, ec);
      fs::permissions(to, status.permissions(), fs::perm_options::replace, ec);
      if (ec) return failure(to, ec);
      return std::nullopt;
    }
    case fs::file_type::directory: {
      fs::file_status existing = fs::symlink_status(to, ec);
      if (existing.type() != fs::file_type::directory) {
        if (existing.type() != fs::file_type::not_found) fs::remove_all(to, ec);
        // Owner-writable while it fills; the folder's own mode comes last, so that a read-only
        // folder can still receive its contents.
        fs::create_directory(to, ec);
        if (ec) return failure(to, ec);
      }
      fs::permissions(to, fs::perms::owner_all, fs::perm_options::add, ec);
      if (ec) return failure(to, ec);
      fs::directory_iterator it(from, ec);
      if (ec) return failure(from, ec);
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (auto error = copyEntry(it->path(), to / it->path().filename())) return error;
      }
      if (ec) return failure(from, ec);
      fs::permissions(to, status.permissions(), fs::perm_options::replace, ec);
      if (ec) return failure(to, ec);
      return std::nullopt;
    }
    default:
      return from.string() + ": not a file, folder or link";
  }
}

}  // namespace

std::optional<std::string> copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) {
    return from.string() + ": " + systemErrorText(ec ? ec.value() : ENOTDIR);
  }
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return failure(to.parent_path(), ec);
  }
  return copyEntry(from, to);
}

}  // namespace zelk::updates
