// runAsNobody runs a function in a forked child that has dropped to the unprivileged user
// "nobody" when the tests run as root (as they do in CI), so permission checks really apply;
// as any other user the child keeps that user. The function's answer comes back as text.
#pragma once

#include <functional>
#include <string>

namespace messagesd::testing {

std::string runAsNobody(const std::function<std::string()>& body);

}  // namespace messagesd::testing
