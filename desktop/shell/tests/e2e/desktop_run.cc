#include "desktop_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zelk::testing {

using namespace std::chrono_literals;

LineCollector::LineCollector(int fd) : fd_(fd) {
  if (fd_ < 0) {
    ended_ = true;
    return;
  }
  thread_ = std::thread([this] { read(); });
}

LineCollector::~LineCollector() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void LineCollector::read() noexcept {
  char buffer[8192];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    // A short poll, so that `finish` can stop a stream that a lingering grandchild keeps open.
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 50);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) continue;
    const ssize_t got = polled < 0 ? -1 : ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (got <= 0) break;
    partial_.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> LineCollector::await(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  size_t seen = 0;
  changed_.wait_for(lock, limit, [&] {
    for (; seen < lines_.size(); ++seen) {
      if (match(lines_[seen])) {
        found = lines_[seen];
        return true;
      }
    }
    if (!partial_.empty() && match(partial_)) found = partial_;
    return found.has_value() || ended_;
  });
  return found;
}

std::vector<std::string> LineCollector::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all = lines_;
  if (!partial_.empty()) all.push_back(partial_);
  return all;
}

void LineCollector::finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return ended_; });
  stop_ = true;
}

PrivateBus::PrivateBus() {
  std::string error;
  daemon_ = Child::spawn({{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                          std::nullopt, Stream::Null, Stream::Pipe, Stream::Null},
                         &error);
  if (!daemon_) throw std::runtime_error("dbus-daemon didn't start: " + error);
  LineReader reader(daemon_->stdoutFd());
  auto line = reader.next();
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon gave no address");
  address_ = *line;
}

PrivateBus::~PrivateBus() {
  if (!daemon_) return;
  daemon_->signal(SIGTERM);
  daemon_->wait();
}

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& environment,
                       const std::vector<std::string>& args) {
  // env(1) takes its removals before the first assignment.
  std::vector<std::string> argv{"/usr/bin/env"};
  for (const auto& entry : environment)
    if (entry.find('=') == std::string::npos) argv.insert(argv.end(), {"-u", entry});
  for (const auto& entry : environment)
    if (entry.find('=') != std::string::npos) argv.push_back(entry);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = Child::spawn({argv, std::nullopt, Stream::Null, Stream::Null, Stream::Pipe}, &startError_);
  errors_ = std::make_unique<LineCollector>(child_ ? child_->releaseStderr() : -1);
}

ProgramRun::~ProgramRun() { end(); }

void ProgramRun::end() {
  if (child_ && !status_) {
    ::kill(child_->pid(), SIGTERM);
    if (!awaitExit(5s)) {
      ::kill(child_->pid(), SIGKILL);
      awaitExit(60s);
    }
  }
  // The toolkit's helper processes share the stream and may outlive the program a little; what
  // they write then no longer matters.
  errors_->finish(500ms);
}

std::optional<int> ProgramRun::awaitExit(std::chrono::milliseconds limit) {
  if (status_ || !child_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(child_->pid(), &raw, WNOHANG);
    if (done == child_->pid()) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return status_;
    }
    if (done < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ProgramRun::errorText() const {
  std::string text;
  for (const auto& line : errors_->lines()) text += line + "\n";
  return text;
}

}  // namespace zelk::testing
