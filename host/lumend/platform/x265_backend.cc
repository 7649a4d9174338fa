#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include <x265.h>

#include "platform/encoder_backend.h"

namespace lumend {

namespace {

// The largest coding-tree unit the picture holds at least once in each direction.
uint32_t ctuSize(int width, int height) {
  const int side = std::min(width, height);
  return side >= 64 ? 64 : side >= 32 ? 32 : 16;
}

// The library sets up process-wide tables when an encoder opens; opens and closes take turns.
std::mutex& libraryLock() {
  static std::mutex lock;
  return lock;
}

struct ParamFree {
  void operator()(x265_param* p) const { x265_param_free(p); }
};
struct PictureFree {
  void operator()(x265_picture* p) const { x265_picture_free(p); }
};

class X265Backend final : public EncoderBackend {
 public:
  ~X265Backend() override { close(); }

  int32_t open(const EncoderSettings& s) override {
    close();
    param_.reset(x265_param_alloc());
    if (!param_) return SessionStatus::allocationFailed;
    x265_param* p = param_.get();
    if (x265_param_default_preset(p, presetName(Codec::hevc, s.prioritizeSpeed),
                                  "zerolatency") < 0) {
      return SessionStatus::invalidParameter;
    }
    p->logLevel = X265_LOG_NONE;
    if (s.threads > 0) {
      pools_ = std::to_string(s.threads);
      p->numaPools = pools_.c_str();
    }
    p->internalCsp = X265_CSP_I420;
    p->sourceWidth = s.width;
    p->sourceHeight = s.height;
    p->maxCUSize = ctuSize(s.width, s.height);
    p->fpsNum = static_cast<uint32_t>(std::max(1L, std::lround(s.fps)));
    p->fpsDenom = 1;
    p->bframes = 0;
    p->lookaheadDepth = 0;
    p->keyframeMax = keyIntervalFrames(s);
    p->keyframeMin = 1;
    p->scenecutThreshold = 0;  // key frames only where asked or at the interval
    p->bOpenGOP = 0;           // every key frame is an IDR picture
    p->bAnnexB = 0;            // 4-byte length prefixes
    p->bRepeatHeaders = 0;
    p->bEnableAccessUnitDelimiters = 0;
    p->bEmitInfoSEI = 0;
    p->bEmitHRDSEI = 0;
    p->decodedPictureHashSEI = 0;
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = rateKbps(s);
    p->rc.vbvMaxBitrate = p->rc.bitrate;
    p->rc.vbvBufferSize = vbvBufferKbit(s);
    p->rc.qpMin = 0;
    p->rc.qpMax = 51;
    p->vui.matrixCoeffs = 6;  // BT.601, as libyuv converts
    if (x265_param_apply_profile(p, "main") < 0) return SessionStatus::invalidParameter;
    {
      std::lock_guard<std::mutex> guard(libraryLock());
      encoder_ = x265_encoder_open(p);
    }
    if (!encoder_) return SessionStatus::invalidParameter;
    picture_.reset(x265_picture_alloc());
    result_.reset(x265_picture_alloc());
    if (!picture_ || !result_) return SessionStatus::allocationFailed;
    x265_picture_init(p, picture_.get());

    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (x265_encoder_headers(encoder_, &nals, &count) < 0) return SessionStatus::encoderFailed;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* unit = nals[i].payload + 4;
      const size_t size = nals[i].sizeBytes - 4;
      if (isParameterSet(Codec::hevc, unit, size)) parameterSets_.emplace_back(unit, unit + size);
    }
    return SessionStatus::ok;
  }

  // This library accepts a new rate without applying it, so the encoder opens again; its
  // first picture is then a key frame.
  int32_t reconfigure(const EncoderSettings& s) override {
    if (!encoder_) return SessionStatus::invalidSession;
    ptsOf_.clear();
    return open(s);
  }
  bool reopensOnReconfigure() const override { return true; }

  const std::vector<std::vector<uint8_t>>& parameterSets() const override {
    return parameterSets_;
  }

  int32_t encode(const I420Picture* picture, int64_t ptsUs, bool idr, int forceQp,
                 BackendOutput* out) override {
    if (!encoder_) return SessionStatus::invalidSession;
    out->produced = false;
    if (!picture) return SessionStatus::ok;
    x265_picture* in = nullptr;
    {
      in = picture_.get();
      in->planes[0] = const_cast<uint8_t*>(picture->y);
      in->planes[1] = const_cast<uint8_t*>(picture->u);
      in->planes[2] = const_cast<uint8_t*>(picture->v);
      in->stride[0] = picture->yStride;
      in->stride[1] = picture->uvStride;
      in->stride[2] = picture->uvStride;
      in->bitDepth = 8;
      in->colorSpace = X265_CSP_I420;
      // The library sees a frame counter; the caller's times may repeat or go backwards.
      in->pts = nextPts_;
      ptsOf_[nextPts_++] = ptsUs;
      in->sliceType = idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
      in->forceqp = forceQp > 0 ? forceQp + 1 : 0;
    }
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    const int got = x265_encoder_encode(encoder_, &nals, &count, in, result_.get());
    if (got < 0) return SessionStatus::encoderFailed;
    if (got == 0) return SessionStatus::ok;
    out->produced = true;
    out->sample = EncodedSample{};
    auto it = ptsOf_.find(result_->pts);
    if (it != ptsOf_.end()) {
      out->sample.ptsUs = it->second;
      ptsOf_.erase(ptsOf_.begin(), std::next(it));
    }
    out->sample.notSync = result_->sliceType != X265_TYPE_IDR;
    out->qp = static_cast<int>(std::lround(result_->frameData.qp));
    for (uint32_t i = 0; i < count; ++i) {
      appendSampleNal(Codec::hevc, nals[i].payload + 4, nals[i].sizeBytes - 4, out->sample.data);
    }
    return SessionStatus::ok;
  }

  // Pictures handed in whose samples have not come out. Never drained with a null picture:
  // that ends the stream for this library, and the session goes on after a completion.
  int delayedFrames() override { return static_cast<int>(ptsOf_.size()); }

 private:
  void close() {
    if (encoder_) {
      std::lock_guard<std::mutex> guard(libraryLock());
      x265_encoder_close(encoder_);
    }
    encoder_ = nullptr;
    parameterSets_.clear();
  }

  std::string pools_;  // thread count for the encoder's pool, as the library reads it
  std::unique_ptr<x265_param, ParamFree> param_;
  std::unique_ptr<x265_picture, PictureFree> picture_;
  std::unique_ptr<x265_picture, PictureFree> result_;
  x265_encoder* encoder_ = nullptr;
  std::vector<std::vector<uint8_t>> parameterSets_;
  int64_t nextPts_ = 0;
  std::map<int64_t, int64_t> ptsOf_;
};

}  // namespace

std::unique_ptr<EncoderBackend> makeX265Backend() { return std::make_unique<X265Backend>(); }

}  // namespace lumend
