// Fakes for the services a server holds: a name resolver with a fixed book that records what it
// was asked, a sender that records its calls, a transcriber with a fixed permission word and a
// log that keeps its lines.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_transcriber.h"
#include "platform/name_resolver.h"
#include "send/message_sender.h"

namespace messagesd::testing {

class BookNames : public NameResolver {
 public:
  explicit BookNames(std::map<std::string, std::string> book = {}, nlohmann::json directory = nlohmann::json::array())
      : book_(std::move(book)), directory_(std::move(directory)) {}
  std::string access() override { return "authorized"; }
  std::map<std::string, std::string> names(const std::vector<std::string>& handles) override;
  nlohmann::json directory() override { return directory_; }
  void add(const std::string& handle, const std::string& name);
  // Every call's handles, in call order.
  std::vector<std::vector<std::string>> asked() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> book_;
  nlohmann::json directory_;
  std::vector<std::vector<std::string>> asked_;
};

class RecordingSender : public MessageSender {
 public:
  struct Call {
    std::string text;
    std::optional<std::string> chat;
    std::optional<std::string> participant;
  };
  void send(const std::string& text, const std::optional<std::string>& chat,
            const std::optional<std::string>& participant) override;
  std::vector<Call> calls() const;
  // The next sends throw this error (code, message) when set.
  void failWith(std::string code, std::string message);

 private:
  mutable std::mutex lock_;
  std::vector<Call> calls_;
  std::optional<std::pair<std::string, std::string>> failure_;
};

class WordTranscriber : public NoTranscriber {
 public:
  std::string access() override { return "authorized"; }
};

class LogLines {
 public:
  void add(const std::string& line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace messagesd::testing
