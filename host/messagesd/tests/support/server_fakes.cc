#include "tests/support/server_fakes.h"

#include "base/helper_error.h"

namespace messagesd::testing {

std::map<std::string, std::string> BookNames::names(const std::vector<std::string>& handles) {
  std::lock_guard<std::mutex> guard(lock_);
  asked_.push_back(handles);
  std::map<std::string, std::string> out;
  for (const auto& h : handles)
    if (auto it = book_.find(h); it != book_.end()) out[h] = it->second;
  return out;
}

void BookNames::add(const std::string& handle, const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  book_[handle] = name;
}

std::vector<std::vector<std::string>> BookNames::asked() const {
  std::lock_guard<std::mutex> guard(lock_);
  return asked_;
}

void RecordingSender::send(const std::string& text, const std::optional<std::string>& chat,
                           const std::optional<std::string>& participant) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back({text, chat, participant});
  if (failure_) throw HelperError(failure_->first, failure_->second);
}

std::vector<RecordingSender::Call> RecordingSender::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

void RecordingSender::failWith(std::string code, std::string message) {
  std::lock_guard<std::mutex> guard(lock_);
  failure_ = {std::move(code), std::move(message)};
}

void LogLines::add(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(line);
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

}  // namespace messagesd::testing
