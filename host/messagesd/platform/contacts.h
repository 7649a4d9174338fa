// ContactNames resolves handles to names from the user's contacts, kept as a vdir folder: one
// vCard per .vcf file (default ~/.local/share/contacts). The folder decides the permission
// word: readable "authorized", there but unreadable "denied", absent "notDetermined". Names
// and the directory come from an in-memory cache that is rebuilt at most once an hour, on the
// first call that needs it; handles are matched by Handles::key. Shared by all threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/name_resolver.h"

namespace messagesd {

// The parts of one vCard that names come from. Values are unescaped and trimmed.
struct ContactCard {
  std::optional<std::string> formattedName;  // FN
  bool hasStructuredName = false;            // an N line was there
  std::string givenName;
  std::string familyName;
  std::string nickname;      // the first of NICKNAME's list
  std::string organization;  // ORG's first component
  std::vector<std::string> phones;
  std::vector<std::string> emails;
};

// Every BEGIN:VCARD … END:VCARD in `text`, in order; folded lines joined, escapes resolved.
// Lines it does not understand are skipped, never fatal.
std::vector<ContactCard> parseVCards(std::string_view text);

// The display name of a card: given and family name, else nickname, else organisation, else
// the formatted name; empty when the card has none.
std::string contactName(const ContactCard& card);

class ContactNames : public NameResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // $HOME/.local/share/contacts.
  static std::string defaultFolder();

  explicit ContactNames(std::string folder = defaultFolder(), Clock now = std::chrono::steady_clock::now);

  std::string access() override;
  std::map<std::string, std::string> names(const std::vector<std::string>& handles) override;
  nlohmann::json directory() override;

 private:
  // Called with lock_ held.
  void reloadIfStale();
  void load();

  const std::string folder_;
  Clock now_;
  std::mutex lock_;
  std::unordered_map<std::string, std::string> map_;
  nlohmann::json entries_ = nlohmann::json::array();
  std::optional<std::chrono::steady_clock::time_point> loaded_;
};

}  // namespace messagesd
