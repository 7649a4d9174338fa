#include "core/record_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace lumend {

void RecordWriter::write(uint8_t stripe, uint8_t flags, uint64_t ptsUs,
                         std::span<const uint8_t> payload) {
  if (!enabled_) return;
  writeAll(encodeRecord(stripe, flags, ptsUs, payload));
}

void RecordWriter::write(std::span<const RecordEntry> entries) {
  if (!enabled_) return;
  Bytes buffer;
  for (const RecordEntry& e : entries) appendRecord(buffer, e.stripe, e.flags, e.ptsUs, e.payload);
  writeAll(buffer);
}

void RecordWriter::info(const StreamInfo& info) {
  if (!enabled_) return;
  std::string json;
  try {
    json = info.json();
  } catch (...) {
    json.clear();  // an info record with an empty payload
  }
  write(kInfoStripe, RecordFlags::info, 0,
        std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

bool RecordWriter::seal(std::chrono::milliseconds timeout) {
  return lock_.try_lock_for(timeout);  // never released: the process is about to end
}

void RecordWriter::writeAll(std::span<const uint8_t> buffer) {
  std::lock_guard<std::timed_mutex> guard(lock_);
  const uint8_t* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = ::write(handle_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exit_(0);  // the reader is gone: end now, without flushing anything
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace lumend
