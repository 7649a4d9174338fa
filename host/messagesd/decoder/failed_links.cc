#include "decoder/failed_links.h"

#include <sodium.h>

namespace messagesd {
namespace {

// Adds `item` to `set`, the newest in `order`, and forgets the oldest past `most`.
template <typename T>
void keep(std::set<T>& set, std::deque<T>& order, const T& item, size_t most) {
  if (!set.insert(item).second) return;
  order.push_back(item);
  if (order.size() > most) {
    set.erase(order.front());
    order.pop_front();
  }
}

}  // namespace

FailedLinks::Digest FailedLinks::digestOf(std::string_view payload) {
  // Picks the fastest implementation once; the digest is the same without it.
  static const int ready = sodium_init();
  (void)ready;
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size(), nullptr, 0);
  return digest;
}

bool FailedLinks::failed(const std::string& sender, const Digest& payload) const {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_.contains({sender, payload});
}

void FailedLinks::remember(const std::string& sender, const Digest& payload) {
  std::lock_guard<std::mutex> hold(lock_);
  keep(failed_, failedOrder_, Preview{sender, payload}, kMaxPreviews);
}

bool FailedLinks::slow(const std::string& sender) const {
  std::lock_guard<std::mutex> hold(lock_);
  return slow_.contains(sender);
}

void FailedLinks::rememberSlow(const std::string& sender) {
  std::lock_guard<std::mutex> hold(lock_);
  keep(slow_, slowOrder_, sender, kMaxSenders);
}

}  // namespace messagesd
