// The bridge relay: one `cv bridge --name Mac` child per window label. Requests from a page go to
// its child's standard input as one JSON line each; every JSON line the child prints goes back to
// that window as a `chat-frame` event carrying the bridge's generation, so that a page can drop
// frames of a bridge it has already replaced. Frames are re-serialised compact, with the keys of
// every object in ascending order. When a child's output ends, its window gets the host's own
// closing frame or, when the host sent none, {"msg":"the connection to Zelk ended","t":"closed"}.
// Request lines reach a child through a writer thread of its own bridge, in the order they were
// sent, so that a child that stops reading holds up no window and no caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"

namespace zelk {
class App;
class Shell;
}  // namespace zelk

namespace zelk::chat {

// Payload of `chat-frame`: {"gen", "frame"} in that order; the frame's own keys ascend.
struct FramePayload {
  uint32_t gen = 0;
  nlohmann::json frame;
  nlohmann::ordered_json toJson() const;
};

inline constexpr const char* kEndedText = "the connection to Zelk ended";

// The longest line taken from a child, in bytes. The largest frames carry a file chunk of 512 KiB
// in base64; a line past this is a child gone wrong, and it ends the relay as a read error does,
// so that the page reconnects.
inline constexpr size_t kMaxFrameLine = 16 << 20;

class Bridge {
 public:
  // `childPath` gives the PATH of every bridge child (the host tool's search path), read at each
  // connect. A line that the child does not take within `writeLimit` counts as a failed write,
  // so that a child that stopped reading is ended rather than left to hold its window's requests.
  explicit Bridge(std::function<std::string()> childPath,
                  std::chrono::milliseconds writeLimit = std::chrono::seconds(5));
  // Kills and reaps every child, then waits for their readers and writers.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // chat_connect for the window `label`: ends its running bridge, starts `program bridge --name
  // Mac`, and answers the new generation; none and `error` set when the child cannot be started.
  // Every call takes a generation, also one that fails; the first is 1.
  std::optional<uint32_t> connect(Shell& shell, const std::string& program, const std::string& label,
                                  std::string* error);
  // The outcome of a send: none once the child has taken the line, or the error text.
  using Sent = std::function<void(std::optional<std::string> error)>;
  // chat_send: queues `frame` as one line for the window's bridge of generation `gen` and returns
  // without waiting for the child. `sent` gets none once the child took the line; "a request is
  // a JSON object" or "not connected" (at once, or when the bridge ends before the line is
  // written). A failed write ends the bridge.
  void send(const std::string& label, uint32_t gen, const nlohmann::json& frame, Sent sent);
  // Ends the window's bridge (its child is killed and reaped), as when the window goes away.
  void closeWindow(const std::string& label);
  // Generation of the window's running bridge, if it has one.
  std::optional<uint32_t> generation(const std::string& label);

 private:
  struct Running;
  struct Writer;
  // A bridge's reader or writer thread, joined once it is done or when the relay goes.
  struct Thread {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  void startThread(std::function<void()> work);
  void joinFinishedThreads();
  void write(const std::string& label, uint32_t gen, Writer& writer);

  const std::function<std::string()> childPath_;
  const std::chrono::milliseconds writeLimit_;
  std::atomic<uint32_t> generation_{0};
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<Running>> running_;
  std::mutex threadsLock_;
  std::vector<Thread> threads_;
};

// Webview command bodies (the calling window is the bridge's label).
CommandResult connectCommand(const CommandCall& call);
void sendCommand(const CommandCall& call, Answer answer);

}  // namespace zelk::chat
