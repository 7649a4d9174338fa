// Rules for the app's run events: which command-line arguments are URLs handed to the app, which
// of those URLs name local files, and whether a request to exit may proceed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk {

// The arguments (after the program name) that are URLs ("scheme:..."), in order; these are the
// ones handed to the running instance as files opened on the app. Everything else is ignored.
std::vector<std::string> urlArguments(const std::vector<std::string>& arguments);

// The local paths of the "file" URLs whose host is empty or "localhost", in order, with
// percent-escapes decoded; every other URL (web URLs, other hosts, bad escapes, a decoded NUL)
// is left out.
std::vector<std::string> localPathsFromUrls(const std::vector<std::string>& urls);

// An exit request proceeds when it carries an exit code or the app itself is quitting.
bool exitAllowed(std::optional<int> code, bool quitting);

}  // namespace zelk
