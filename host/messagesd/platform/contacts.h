// The user's contacts as a vdir folder: one vCard per .vcf file (default ~/.local/share/contacts).
// The folder decides the permission word: readable "authorized", there but unreadable "denied",
// absent "notDetermined". Reads are plain and uncached; matching handles is the caller's business.
#pragma once

#include <string>
#include <vector>

namespace messagesd {

// One contact that has a name and at least one handle.
struct ContactEntry {
  std::string name;                  // as contactName gives it
  std::vector<std::string> handles;  // phone numbers, then email addresses, as written
  std::string nickname;              // the card's nickname; empty when it has none
};

// $HOME/.local/share/contacts.
std::string defaultContactFolder();

// "authorized", "denied" or "notDetermined" for the folder at `folder`.
std::string contactFolderAccess(const std::string& folder);

// The contacts of every .vcf file in `folder`, files in name order and cards in file order;
// unreadable files and an unreadable folder give nothing.
std::vector<ContactEntry> readContactFolder(const std::string& folder);

}  // namespace messagesd
