#include "chat/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <utility>

#include "app_handle.h"
#include "platform/json_depth.h"
#include "platform/process.h"
#include "platform/utf8_text.h"
#include "shell.h"

namespace zelk::chat {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Compact, keys ascending (json keeps its objects sorted); text that is not UTF-8 cannot reach
// here from a parsed line, but a replacement beats an exception on the way out.
std::string serialise(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Writes all of `text` to the non-blocking `fd` before `deadline`. False when the reader went away,
// the write failed or the pipe stayed full. A vanished reader gives EPIPE, never a SIGPIPE that
// would end the app: the signal is blocked on this thread and a pending one taken back.
bool writeBefore(int fd, const std::string& text, Clock::time_point deadline) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  size_t done = 0;
  bool ok = true, broken = false;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) continue;  // writable, or an error the next write reports
      ok = false;           // still full at the deadline
      break;
    }
    if (n < 0 && errno == EPIPE) broken = true;
    ok = false;
    break;
  }
  if (broken) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

constexpr const char* kNotConnected = "not connected";

void emitFrame(Shell& shell, const std::string& label, uint32_t gen, json frame) {
  shell.emitTo(label, "chat-frame", FramePayload{gen, std::move(frame)}.toJson());
}

// One per child: relays its output lines until the end, a read error or a line that is not UTF-8.
void relay(Shell& shell, const std::string& label, int fd, uint32_t gen) noexcept {
  try {
    LineReader reader(fd, kMaxFrameLine);
    bool closedSeen = false;
    while (auto line = reader.next()) {
      if (!isValidUtf8(*line)) break;
      if (nestedTooDeep(*line)) continue;
      json value = json::parse(*line, nullptr, false);
      if (value.is_discarded()) continue;
      if (value.is_object()) {
        auto t = value.find("t");
        if (t != value.end() && t->is_string() && t->get_ref<const std::string&>() == "closed") closedSeen = true;
      }
      emitFrame(shell, label, gen, std::move(value));
    }
    ::close(fd);
    fd = -1;
    if (!closedSeen) emitFrame(shell, label, gen, json{{"t", "closed"}, {"msg", kEndedText}});
  } catch (...) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

nlohmann::ordered_json FramePayload::toJson() const {
  nlohmann::ordered_json payload;
  payload["gen"] = gen;
  payload["frame"] = frame;
  return payload;
}

// A bridge's request lines on their way to its child, in the order they were sent. The writer
// thread takes them one at a time; the write end of the child's standard input is closed when
// both the bridge and its writer thread have let go.
struct Bridge::Writer {
  explicit Writer(int fd) : fd(fd) {}
  ~Writer() { ::close(fd); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues a line and takes `sent`; false, leaving `sent` alone, once the writer has closed.
  bool post(std::string line, Sent& sent) {
    std::lock_guard<std::mutex> guard(lock);
    if (closed) return false;
    lines.emplace_back(std::move(line), std::move(sent));
    wake.notify_one();
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> guard(lock);
    closed = true;
    wake.notify_one();
  }

  const int fd;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<std::string, Sent>> lines;
  bool closed = false;
};

// A live bridge. Dropping it kills the child and then reaps it; the child's standard input closes
// after that, when its writer lets go.
struct Bridge::Running {
  Running(Child c, uint32_t g) : child(std::move(c)), gen(g) {}
  ~Running() {
    child.signal(SIGKILL);
    child.wait();
    if (writer) writer->close();
  }
  Child child;
  uint32_t gen;
  std::shared_ptr<Writer> writer;
};

Bridge::Bridge(std::function<std::string()> childPath, std::chrono::milliseconds writeLimit)
    : childPath_(std::move(childPath)), writeLimit_(writeLimit) {}

Bridge::~Bridge() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_.clear();
  }
  std::lock_guard<std::mutex> guard(threadsLock_);
  for (auto& thread : threads_) {
    if (thread.thread.joinable()) thread.thread.join();
  }
}

void Bridge::startThread(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    try {
      work();
    } catch (...) {
      // Nothing may leave the thread; what the work holds is released all the same.
    }
    *done = true;
  });
  std::lock_guard<std::mutex> guard(threadsLock_);
  threads_.push_back({done, std::move(thread)});
}

void Bridge::joinFinishedThreads() {
  std::lock_guard<std::mutex> guard(threadsLock_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

// The writer thread of one bridge: its lines in order, each whole, until the bridge goes or a
// write fails. A failed write ends the bridge (its child killed and reaped) before the send hears
// of it; lines still queued then are answered as sends to a bridge that is gone.
void Bridge::write(const std::string& label, uint32_t gen, Writer& writer) {
  for (;;) {
    std::pair<std::string, Sent> next;
    {
      std::unique_lock<std::mutex> guard(writer.lock);
      writer.wake.wait(guard, [&] { return writer.closed || !writer.lines.empty(); });
      if (writer.closed) break;
      next = std::move(writer.lines.front());
      writer.lines.pop_front();
    }
    if (!writeBefore(writer.fd, next.first, Clock::now() + writeLimit_)) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = running_.find(label);
        if (it != running_.end() && it->second->gen == gen) running_.erase(it);
      }
      next.second(kNotConnected);
      break;
    }
    next.second(std::nullopt);
  }
  std::deque<std::pair<std::string, Sent>> left;
  {
    std::lock_guard<std::mutex> guard(writer.lock);
    writer.closed = true;
    left.swap(writer.lines);
  }
  for (auto& line : left) line.second(kNotConnected);
}

std::optional<uint32_t> Bridge::connect(Shell& shell, const std::string& program, const std::string& label,
                                        std::string* error) {
  const uint32_t gen = generation_.fetch_add(1) + 1;
  joinFinishedThreads();
  std::lock_guard<std::mutex> guard(lock_);
  running_.erase(label);  // the old child is killed and reaped before the new one starts

  SpawnOptions options;
  options.argv = {program, "bridge", "--name", "Mac"};
  options.path = childPath_ ? childPath_() : std::string();
  options.in = Stream::Pipe;
  options.out = Stream::Pipe;
  options.err = Stream::Null;
  std::string spawnError;
  auto child = Child::spawn(options, &spawnError);
  if (!child) {
    if (error) *error = "couldn't start " + program + ": " + spawnError;
    return std::nullopt;
  }
  auto running = std::make_unique<Running>(std::move(*child), gen);
  if (running->child.stdinFd() < 0) {
    if (error) *error = "no stdin";
    return std::nullopt;
  }
  if (running->child.stdoutFd() < 0) {
    if (error) *error = "no stdout";
    return std::nullopt;
  }
  int in = running->child.releaseStdin();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  auto writer = std::make_shared<Writer>(in);
  int out = running->child.releaseStdout();
  // Without either thread the child must not run on without an entry: `running` kills it on the
  // way out, and closes its writer.
  auto started = [&](const char* what, std::function<void()> work) {
    try {
      startThread(std::move(work));
      return true;
    } catch (const std::system_error& e) {
      ::close(out);
      if (error) *error = std::string("couldn't start the bridge ") + what + ": " + e.what();
      return false;
    }
  };
  if (!started("writer", [this, label, gen, writer] { write(label, gen, *writer); })) return std::nullopt;
  running->writer = writer;
  if (!started("reader", [&shell, label, out, gen] { relay(shell, label, out, gen); })) return std::nullopt;
  running_[label] = std::move(running);
  return gen;
}

void Bridge::send(const std::string& label, uint32_t gen, const json& frame, Sent sent) {
  if (!frame.is_object()) {
    sent("a request is a JSON object");
    return;
  }
  std::string line = serialise(frame) + "\n";
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = running_.find(label);
    if (it != running_.end() && it->second->gen == gen) queued = it->second->writer->post(std::move(line), sent);
  }
  if (!queued) sent(kNotConnected);
}

void Bridge::closeWindow(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  running_.erase(label);
}

std::optional<uint32_t> Bridge::generation(const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = running_.find(label);
  if (it == running_.end()) return std::nullopt;
  return it->second->gen;
}

CommandResult connectCommand(const CommandCall& call) {
  std::string error;
  auto gen = call.app.bridge().connect(call.app.shell(), call.app.config().cvBin, call.window, &error);
  if (!gen) return CommandResult::failure(error);
  return CommandResult::success(*gen);
}

void sendCommand(const CommandCall& call, Answer answer) {
  uint32_t gen = args::u32(call, "gen");
  const json& frame = args::any(call, "frame");
  call.app.bridge().send(call.window, gen, frame, [answer = std::move(answer)](std::optional<std::string> error) {
    answer(error ? CommandResult::failure(*error) : CommandResult::success());
  });
}

}  // namespace zelk::chat
