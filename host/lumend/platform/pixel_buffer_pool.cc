#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/compression_session.h"

namespace lumend {

namespace {
constexpr size_t kAlign = 64;
}  // namespace

void PixelBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

PixelBuffer::PixelBuffer(int width, int height, PixelFormat format)
    : width_(width), height_(height), format_(format) {
  planes_.format = format;
  planes_.width = width;
  planes_.height = height;
  size_t offsets[3] = {};
  size_t size = 0;
  for (int p = 0; p < planeCount(format); ++p) {
    offsets[p] = size;
    planes_.stride[p] = static_cast<ptrdiff_t>(planeRowBytes(format, p, width));
    size += static_cast<size_t>(planes_.stride[p]) *
            static_cast<size_t>(planeRows(format, p, height));
    size = (size + kAlign - 1) / kAlign * kAlign;
  }
  memory_.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, size == 0 ? kAlign : size)));
  if (!memory_) throw std::bad_alloc();
  for (int p = 0; p < planeCount(format); ++p) planes_.data[p] = memory_.get() + offsets[p];
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, int capacity,
                                                      PixelFormat format) {
  return std::shared_ptr<PixelBufferPool>(
      new PixelBufferPool(width, height, std::max(capacity, 1), format));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (outstanding_ >= capacity_) return nullptr;
    ++outstanding_;
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) {
    try {
      buffer = std::make_unique<PixelBuffer>(width_, height_, format_);
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> guard(lock_);
      --outstanding_;
      return nullptr;
    }
  }
  // The buffer returns to the pool while the pool lives; afterwards it is simply freed.
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  PixelBuffer* raw = buffer.release();
  return std::shared_ptr<PixelBuffer>(raw, [pool](PixelBuffer* b) {
    std::unique_ptr<PixelBuffer> owned(b);
    if (auto p = pool.lock()) p->giveBack(std::move(owned));
  });
}

int PixelBufferPool::outstanding() {
  std::lock_guard<std::mutex> guard(lock_);
  return outstanding_;
}

void PixelBufferPool::giveBack(std::unique_ptr<PixelBuffer> buffer) {
  std::lock_guard<std::mutex> guard(lock_);
  --outstanding_;
  free_.push_back(std::move(buffer));
}

}  // namespace lumend
