#include "menubar/tray_report.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "platform/unix_http.h"
#include "updates/apply.h"
#include "updates/records.h"
#include "updates/updater_hooks.h"
#include "updates/updater_state.h"

namespace zelk {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace updates;

namespace {

// A report must be over, answer or not, well before the next is due 20 s later; a host that
// drips its answer gets no more than this for the whole exchange.
constexpr std::chrono::seconds kTrayExchangeLimit{10};
// The host's reply is a small JSON object; an answer past this is a host gone wrong.
constexpr size_t kMaxTrayAnswer = 1 << 20;

// What a report sent, for acting on the reply.
struct Sent {
  std::string body;
  Phase phase;
  std::optional<std::string> pendingVersion;
  std::vector<TrayEvent> events;
};

std::string firstCharacters(const std::string& text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

Sent buildReport(App& app) {
  UpdaterState& state = app.updaterState();
  Sent sent;
  sent.phase = state.phase.get();
  json release;  // null
  state.pending.with([&](const std::optional<Pending>& pending) {
    if (!pending) return;
    if (pending->release) release = *pending->release;
    sent.pendingVersion = pending->update.version;
  });
  std::optional<Channel> setChannel = state.setChannel.get();
  sent.events = loadAppUpdate(app.config().stateDir).events;

  // json keeps its keys sorted by byte value, nested objects (the release) included.
  json body = json::object();
  body["app"] = updaterHooks(app).version;
  std::optional<std::string> checked = state.checked.get();
  body["checked"] = checked ? json(*checked) : json();
  body["error"] = sent.phase.tag() == Phase::Tag::Failed ? json(sent.phase.text()) : json();
  json events = json::array();
  for (const auto& event : sent.events) {
    events.push_back({{"detail", event.detail}, {"from", event.from}, {"kind", event.kind}, {"to", event.to}});
  }
  body["events"] = std::move(events);
  body["phase"] = wireName(sent.phase);
  body["progress"] = sent.phase.tag() == Phase::Tag::Downloading ? json(sent.phase.percent()) : json();
  body["ready"] = std::move(release);
  if (setChannel) body["setChannel"] = channelName(*setChannel);
  sent.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return sent;
}

void followReply(App& app, const Sent& sent, const TrayReply& reply) {
  UpdaterState& state = app.updaterState();
  const UpdaterHooks& hooks = updaterHooks(app);
  const fs::path& dataDir = app.config().stateDir;

  if (!sent.events.empty()) {
    changeAppUpdate(dataDir, [&](AppUpdateFile& file) {
      std::erase_if(file.events, [&](const TrayEvent& event) {
        return std::find(sent.events.begin(), sent.events.end(), event) != sent.events.end();
      });
    });
  }
  state.setChannel.set(std::nullopt);
  state.usage.set(reply.usage);

  // The saved channel named again changes nothing, the file included.
  if (reply.channel && loadSettings(dataDir).channel != *reply.channel) {
    changeSettings(dataDir, [&](Settings& settings) { settings.channel = *reply.channel; });
    if (hooks.setBetaMark) hooks.setBetaMark(app, *reply.channel == Channel::Beta);
    if (sent.phase.tag() != Phase::Tag::Installing) {
      state.pending.set(std::nullopt);
      setPhase(app, Phase::idle());
    }
  }
  if (reply.checkNow && hooks.spawnCheck) hooks.spawnCheck(app);
  if (reply.apply && sent.pendingVersion && *reply.apply == *sent.pendingVersion) applyUpdate(app, false, true);
}

}  // namespace

std::string trayRequest(const std::string& body) {
  return "POST /local/tray HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string trayBody(App& app) { return buildReport(app).body; }

std::optional<std::string> traySync(App& app) {
  Sent sent = buildReport(app);
  auto fail = [&](std::string text) -> std::optional<std::string> {
    app.updaterState().usage.set(std::nullopt);
    return text;
  };

  UnixExchange exchange = exchangeOverUnixSocket(app.config().stateDir / "run" / "gateway.sock",
                                                 trayRequest(sent.body), {kTrayExchangeLimit, kMaxTrayAnswer});
  if (!exchange.connected) return fail("the host isn't running (" + exchange.error + ")");
  if (!exchange.ok) return fail(exchange.error);
  HttpAnswer answer = parseHttpAnswer(exchange.answer);
  if (!answer.ok) return fail(answer.error);
  if (answer.status != 200) {
    return fail("the host answered " + std::to_string(answer.status) + ": " + firstCharacters(answer.body, 200));
  }
  json value;
  try {
    value = json::parse(answer.body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  std::optional<TrayReply> reply = readTrayReply(value);
  if (!reply) return fail("the host's reply is not a tray reply");

  followReply(app, sent, *reply);
  return std::nullopt;
}

}  // namespace zelk
