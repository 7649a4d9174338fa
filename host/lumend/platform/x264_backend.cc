#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>

extern "C" {
#include <x264.h>
}

#include "platform/encoder_backend.h"

namespace lumend {

namespace {

class X264Backend final : public EncoderBackend {
 public:
  ~X264Backend() override {
    if (encoder_) x264_encoder_close(encoder_);
  }

  int32_t open(const EncoderSettings& s) override {
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
    parameterSets_.clear();
    x264_param_t& p = param_;
    if (x264_param_default_preset(&p, presetName(Codec::h264, s.prioritizeSpeed),
                                  "zerolatency") < 0) {
      return SessionStatus::invalidParameter;
    }
    p.i_log_level = X264_LOG_NONE;
    if (s.threads > 0) p.i_threads = s.threads;
    p.i_csp = X264_CSP_I420;
    p.i_width = s.width;
    p.i_height = s.height;
    p.i_fps_num = static_cast<uint32_t>(std::max(1L, std::lround(s.fps)));
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = p.i_fps_num;
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    p.i_keyint_max = keyIntervalFrames(s) == INT_MAX ? X264_KEYINT_MAX_INFINITE : keyIntervalFrames(s);
    p.i_scenecut_threshold = 0;  // key frames only where asked or at the interval
    p.b_intra_refresh = 0;
    p.b_annexb = 0;              // 4-byte length prefixes
    p.b_repeat_headers = 0;      // parameter sets come from the headers, not the pictures
    p.b_aud = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = rateKbps(s);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = vbvBufferKbit(s);
    p.rc.i_qp_min = 0;
    p.rc.i_qp_max = 51;
    p.vui.i_colmatrix = 6;  // BT.601, as libyuv converts
    p.vui.b_fullrange = 0;
    if (x264_param_apply_profile(&p, "high") < 0) return SessionStatus::invalidParameter;
    encoder_ = x264_encoder_open(&p);
    if (!encoder_) return SessionStatus::invalidParameter;

    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return SessionStatus::encoderFailed;
    for (int i = 0; i < count; ++i) {
      const uint8_t* unit = nals[i].p_payload + 4;
      const size_t size = static_cast<size_t>(nals[i].i_payload - 4);
      if (isParameterSet(Codec::h264, unit, size)) parameterSets_.emplace_back(unit, unit + size);
    }
    return SessionStatus::ok;
  }

  int32_t reconfigure(const EncoderSettings& s) override {
    if (!encoder_) return SessionStatus::invalidSession;
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    p.rc.i_bitrate = rateKbps(s);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = vbvBufferKbit(s);
    return x264_encoder_reconfig(encoder_, &p) < 0 ? SessionStatus::invalidParameter
                                                   : SessionStatus::ok;
  }

  const std::vector<std::vector<uint8_t>>& parameterSets() const override {
    return parameterSets_;
  }

  int32_t encode(const I420Picture* picture, int64_t ptsUs, bool idr, int forceQp,
                 BackendOutput* out) override {
    if (!encoder_) return SessionStatus::invalidSession;
    x264_picture_t in;
    x264_picture_init(&in);
    if (picture) {
      in.img.i_csp = X264_CSP_I420;
      in.img.i_plane = 3;
      in.img.plane[0] = const_cast<uint8_t*>(picture->y);
      in.img.plane[1] = const_cast<uint8_t*>(picture->u);
      in.img.plane[2] = const_cast<uint8_t*>(picture->v);
      in.img.i_stride[0] = picture->yStride;
      in.img.i_stride[1] = picture->uvStride;
      in.img.i_stride[2] = picture->uvStride;
      // The library sees a frame counter; the caller's times may repeat or go backwards.
      in.i_pts = nextPts_;
      ptsOf_[nextPts_++] = ptsUs;
      in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
      in.i_qpplus1 = forceQp > 0 ? forceQp + 1 : X264_QP_AUTO;
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t result;
    const int size = x264_encoder_encode(encoder_, &nals, &count, picture ? &in : nullptr, &result);
    if (size < 0) return SessionStatus::encoderFailed;
    out->produced = false;
    if (size == 0 || count == 0) return SessionStatus::ok;
    out->produced = true;
    out->sample = EncodedSample{};
    auto it = ptsOf_.find(result.i_pts);
    if (it != ptsOf_.end()) {
      out->sample.ptsUs = it->second;
      ptsOf_.erase(ptsOf_.begin(), std::next(it));
    }
    out->sample.notSync = !result.b_keyframe;
    out->qp = result.i_qpplus1 - 1;
    for (int i = 0; i < count; ++i) {
      appendSampleNal(Codec::h264, nals[i].p_payload + 4, static_cast<size_t>(nals[i].i_payload - 4),
                      out->sample.data);
    }
    return SessionStatus::ok;
  }

  int delayedFrames() override { return encoder_ ? x264_encoder_delayed_frames(encoder_) : 0; }

 private:
  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
  std::vector<std::vector<uint8_t>> parameterSets_;
  int64_t nextPts_ = 0;
  std::map<int64_t, int64_t> ptsOf_;
};

}  // namespace

std::unique_ptr<EncoderBackend> makeX264Backend() { return std::make_unique<X264Backend>(); }

}  // namespace lumend
