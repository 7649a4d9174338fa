#include "tests/support/served_chat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/child_process.h"
#include "tests/support/socket_client.h"

namespace messagesd::testing {

using nlohmann::json;

namespace {

// What the server's command starts with to run it as `user`: nothing for root.
std::vector<std::string> runAs(ServerUser user) {
  std::vector<std::string> argv;
  if (user != ServerUser::root) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (user == ServerUser::namespaceRoot) argv.insert(argv.end(), {"/usr/bin/unshare", "-r"});
  return argv;
}

}  // namespace

std::string ServedChat::unavailable(ServerUser user) {
  if (user != ServerUser::namespaceRoot) return {};
  std::vector<std::string> argv = runAs(user);
  argv.push_back("/bin/true");
  const ChildResult r = runChild(argv.front(), {argv.begin() + 1, argv.end()});
  if (!r.timedOut && !r.signaled && r.status == 0) return {};
  return "nobody may make no user namespace here: " + r.err.substr(0, r.err.find('\n'));
}

ServedChat::ServedChat(ServerUser user) : user_(user) {
  // Everything the server reads, readable by nobody; the socket's folder the server's own.
  ::chmod(dir_.path().c_str(), 0755);
  std::filesystem::create_directories(dir_.file("files"));
  std::filesystem::create_directories(dir_.file("run"));
  ::chmod(dir_.file("files").c_str(), 0755);
  if (user_ != ServerUser::root && ::chown(dir_.file("run").c_str(), 65534, 65534) != 0)
    throw std::runtime_error("cannot give the socket's folder to nobody");
  db_ = std::make_unique<FixtureDb>(dir_.file("chat.db"));
  chat_ = db_->addChat({.guid = chatId(), .identifier = kSender, .handles = {kSender}});
}

int64_t ServedChat::attach(const std::string& name, const std::string& bytes, const std::string& mime,
                           const std::string& uti) {
  return attachFile(dir_.write("files/" + name, bytes), mime, uti);
}

int64_t ServedChat::attachFile(const std::string& path, const std::string& mime, const std::string& uti) {
  ::chmod(path.c_str(), 0644);
  const int64_t message =
      db_->addMessage({.chat = chat_, .text = "\xEF\xBF\xBC", .date = nanosBeforeNow(120), .sender = kSender});
  db_->addAttachment(message, {.transferName = std::filesystem::path(path).filename().string(), .filename = path,
                               .mime = mime, .uti = uti,
                               .totalBytes = static_cast<int64_t>(std::filesystem::file_size(path))});
  return message;
}

void ServedChat::addLinkPreview(const std::string& link) {
  db_->addMessage({.chat = chat_, .text = "\xEF\xBF\xBC", .date = nanosBeforeNow(60), .sender = kSender,
                   .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                   .payload = linkPreviewPayload({link})});
}

std::unique_ptr<RunningProgram> ServedChat::start(Mode mode, const std::vector<std::string>& wrapper) {
  db_.reset();
  ::chmod(dir_.file("chat.db").c_str(), 0644);
  // The user first: a user namespace is made before the wrapper refuses namespaces.
  std::vector<std::string> argv = runAs(user_);
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  const std::vector<std::string> confined = confinedIn(mode);
  argv.insert(argv.end(), confined.begin(), confined.end());
  argv.insert(argv.end(), {ZELK_MESSAGES_PROGRAM, "serve", "--socket", socket(), "--db", dir_.file("chat.db"),
                           "--attachments-root", dir_.file("files")});
  auto server = std::make_unique<RunningProgram>(argv, EnvChanges{{"ZELK_MESSAGES_DISCLAIMED", "1"}});
  if (!server->waitForStderr(": serving "))
    throw std::runtime_error("the server did not start: " + server->stderrText(std::chrono::milliseconds(0)));
  return server;
}

json ServedChat::ask(const std::vector<json>& requests) const {
  const auto session = [&] {
    SocketClient client(socket());
    json out = json::array();
    for (const json& request : requests) out.push_back(client.call(request));
    return out.dump();
  };
  return json::parse(user_ == ServerUser::root ? runInChild(session) : runAsNobody(session), nullptr, false);
}

json ServedChat::askAtOnce(const std::vector<json>& requests) const {
  const auto session = [&] {
    json out = json::array();
    std::vector<json> answers(requests.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < requests.size(); ++i)
      clients.emplace_back([&, i] {
        try {
          answers[i] = SocketClient(socket()).call(requests[i]);
        } catch (const std::exception& e) {
          answers[i] = {{"error", e.what()}};
        }
      });
    for (std::thread& t : clients) t.join();
    for (json& a : answers) out.push_back(std::move(a));
    return out.dump();
  };
  return json::parse(user_ == ServerUser::root ? runInChild(session) : runAsNobody(session), nullptr, false);
}

std::string ServedChat::confinement() const {
  const json status = ask({json{{"id", 0}, {"op", "status"}}});
  if (!status.is_array()) return "";
  return status[0]["result"]["decoders"].value("confinement", "");
}

}  // namespace messagesd::testing
