// Rules for the app's run events: which command-line arguments are URLs handed to the app (their
// local files: file_url.h), and whether a request to exit may proceed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk {

// The arguments (after the program name) that are URLs ("scheme:..."), in order; these are the
// ones handed to the running instance as files opened on the app. Everything else is ignored.
std::vector<std::string> urlArguments(const std::vector<std::string>& arguments);

// An exit request proceeds when it carries an exit code or the app itself is quitting.
bool exitAllowed(std::optional<int> code, bool quitting);

}  // namespace zelk
