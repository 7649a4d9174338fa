// Child processes: start a program with chosen standard streams and PATH, feed and read it, wait
// for it. Every host-tool run, the service control and the opener go through here.
//
// platform/ is the ground floor: the Linux services the app stands on (processes, the opener,
// service control, Unix-socket HTTP, whole files, file URLs, UTF-8 text, big-stack threads, the
// page store). It includes nothing from the folders above it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

enum class Stream { Inherit, Null, Pipe };

struct SpawnOptions {
  std::vector<std::string> argv;   // argv[0] is the program's path
  std::optional<std::string> path; // replaces PATH in the child's environment
  Stream in = Stream::Inherit, out = Stream::Inherit, err = Stream::Inherit;
};

// The system's text for an error number, as users see it: "No such file or directory (os error 2)".
std::string systemErrorText(int error);

// Writes all of `bytes` to `fd`, again after an interruption: 0, or the error number of the write
// that failed. A reader that went away gives EPIPE, never a SIGPIPE.
int writeAll(int fd, std::string_view bytes);

// A started child. Owns its pipe ends; the destructor closes them but neither kills nor waits.
class Child {
 public:
  // Starts the child; none and `error` set to the system's text when it cannot be started.
  static std::optional<Child> spawn(const SpawnOptions& options, std::string* error);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe ends (-1 when that stream was not a pipe or was released).
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  // Hands a pipe end to the caller, who then owns and closes it.
  int releaseStdin();
  int releaseStdout();
  int releaseStderr();
  // Writes all of `text` to standard input, then closes it: none, or the system's error text
  // (a child that stopped reading gives EPIPE, never a SIGPIPE).
  std::optional<std::string> writeAndCloseStdin(const std::string& text);
  void closeStdin();

  // Waits for the end: the exit status, or -1 when a signal ended it or the wait failed.
  int wait();
  // Waits for the end, at most `limit`: as wait(), or none when the child still runs then.
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  void signal(int sig);

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool waited_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
};

struct RunResult {
  bool started = false;
  std::string error;  // the system's text when not started
  int status = -1;    // exit status, -1 when a signal ended it
  std::string inputError;  // the system's text when writing the input failed
  std::string out, err;
};

// Runs to the end: `input` on a piped standard input, both outputs collected (drained together so
// that a chatty child never blocks) when their stream is Pipe.
RunResult runToEnd(const SpawnOptions& options, const std::string& input = {});

// Starts a program without waiting for it (it is reaped in the background): none, or the error.
std::optional<std::string> startDetached(const std::vector<std::string>& argv);

// A program that hands its work on and ends soon (an opener), watched for a short while.
struct WatchedStart {
  bool started = false;
  std::string error;          // the system's text when not started
  std::optional<int> status;  // its exit status (-1 after a signal) when it ended within the grace
};

// Starts a program with the standard streams inherited and waits up to `grace` for it to end; one
// still running then is reaped in the background.
WatchedStart startWatched(const std::vector<std::string>& argv, std::chrono::milliseconds grace);

// A program run to its end or to a time limit, whichever comes first.
struct LimitedRun {
  bool started = false;
  std::string error;     // the system's text when not started
  pid_t pid = -1;        // the child's, once started
  bool overran = false;  // still running at the limit: it was killed then
  int status = -1;       // exit status, -1 when a signal ended it
};

// Runs a program with the standard streams inherited and waits for its end, at most `limit`. One
// still running then is killed and reaped in the background: no caller waits on it any longer.
LimitedRun runWithLimit(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Reads lines from a descriptor through an 8 KiB buffer: the text up to "\n" with the "\n" and a
// "\r" before it removed; a last line without "\n" counts. Every byte is searched for the line
// end once, however long its line grows. Does not own the descriptor.
class LineReader {
 public:
  // `maxLine`: the longest line taken, in bytes before its "\n". A longer line ends the reading
  // as a read failure would, with no more of it held than that and one read.
  explicit LineReader(int fd, size_t maxLine = SIZE_MAX) : fd_(fd), maxLine_(maxLine) {}
  // The next line; none at the end of the stream, on a read failure or at an over-long line.
  std::optional<std::string> next();
  // Whether the reading ended at an over-long line.
  bool overLong() const { return overLong_; }
  // Bytes searched for a line end so far.
  size_t scanned() const { return scanned_; }

 private:
  int fd_;
  size_t maxLine_;
  std::string buffer_;
  size_t start_ = 0;     // where the line not yet handed out begins
  size_t searched_ = 0;  // up to here the buffer holds no line end after start_
  size_t scanned_ = 0;
  bool ended_ = false;
  bool overLong_ = false;
};

}  // namespace zelk
