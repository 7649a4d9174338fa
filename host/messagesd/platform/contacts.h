// The user's contacts as a vdir folder: one vCard per .vcf file (default ~/.local/share/contacts).
// The folder decides the permission word: readable "authorized", there but unreadable "denied",
// absent "notDetermined". Reads are plain and uncached; matching handles is the caller's business.
// Other people's cards are synced into the folder, so only regular files in it are read (a link
// is not followed, a FIFO cannot block), and a file over kMaxContactFileBytes is passed over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace messagesd {

// The largest .vcf file read. One contact with a photo takes well under 1 MiB (a contact photo
// is a cropped picture, and base64 adds a third), so this leaves room for a big photo or a few
// hundred contacts in one file, while no synced file can take more than its size to read.
inline constexpr int64_t kMaxContactFileBytes = 8 << 20;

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
// unreadable files, links, files that are not regular or are too big, and an unreadable folder
// give nothing.
std::vector<ContactEntry> readContactFolder(const std::string& folder);

}  // namespace messagesd
