// A stand-in for the emulator's EmulatorController on 127.0.0.1 (an ephemeral port): a
// generic gRPC server that answers getScreenshot and streamScreenshot from a script and
// records every call it was given (method, authorization, request). With the mmap
// transport it writes each scripted frame's pixels into the file the request announced
// before sending the message, as the emulator does; a frame can have it cut short first.
//
// Header-only because the test-support library is also linked by the fuzz build, which
// has no gRPC.
#pragma once

#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/proto.h"

namespace lumend::testing {

using Bytes = std::vector<uint8_t>;

// An Image reply as the emulator sends it: the size inside the nested format, the pixels
// in field 4.
inline Bytes encodeImage(uint32_t width, uint32_t height, const Bytes& pixels = {},
                         uint32_t seq = 0) {
  Bytes format;
  if (width != 0) format.push_back(0x18), proto::varint(format, width);
  if (height != 0) format.push_back(0x20), proto::varint(format, height);
  Bytes out{0x0A};
  proto::varint(out, format.size());
  out.insert(out.end(), format.begin(), format.end());
  if (!pixels.empty()) {
    out.push_back(0x22);
    proto::varint(out, pixels.size());
    out.insert(out.end(), pixels.begin(), pixels.end());
  }
  if (seq != 0) out.push_back(0x28), proto::varint(out, seq);
  return out;
}

// An ImageFormat request read back; none when it does not parse.
inline std::optional<proto::ImageFormat> decodeImageFormat(std::span<const uint8_t> bytes) {
  proto::ImageFormat f;
  f.format = proto::ImgFormat::png;
  proto::Reader r(bytes);
  proto::DecodeError error;
  while (!r.atEnd()) {
    const std::optional<uint64_t> tag = r.varint();
    if (!tag) return std::nullopt;
    const uint64_t field = *tag / 8, wire = *tag % 8;
    if (wire == 0 && field >= 1 && field <= 5 && field != 2) {
      const std::optional<uint64_t> v = r.varint();
      if (!v) return std::nullopt;
      if (field == 1) f.format = static_cast<proto::ImgFormat>(*v);
      if (field == 3) f.width = static_cast<uint32_t>(*v);
      if (field == 4) f.height = static_cast<uint32_t>(*v);
      if (field == 5) f.display = static_cast<uint32_t>(*v);
    } else if (wire == 2 && field == 6) {
      const auto nested = r.lengthDelimited();
      if (!nested) return std::nullopt;
      proto::Reader n(*nested);
      while (!n.atEnd()) {
        const std::optional<uint64_t> t = n.varint();
        if (!t) return std::nullopt;
        if (*t == 0x12) {
          const auto handle = n.lengthDelimited();
          if (!handle) return std::nullopt;
          f.mmapHandle = std::string(handle->begin(), handle->end());
        } else if (!n.skip(*t % 8, &error)) {
          return std::nullopt;
        }
      }
    } else if (!r.skip(wire, &error)) {
      return std::nullopt;
    }
  }
  return f;
}

struct FakeFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes inBand;              // pixels carried in the message
  Bytes mapped;              // pixels written into the announced frame file first
  std::optional<Bytes> raw;  // sent as is instead of an encoded Image
  std::optional<off_t> cutFileTo;  // the announced frame file is cut to this length first

  static FakeFrame inBandFrame(uint32_t width, uint32_t height, Bytes pixels) {
    FakeFrame f;
    f.width = width, f.height = height, f.inBand = std::move(pixels);
    return f;
  }
  // Only the size in the message; `pixels` (if any) go into the frame file.
  static FakeFrame mappedFrame(uint32_t width, uint32_t height, Bytes pixels = {}) {
    FakeFrame f;
    f.width = width, f.height = height, f.mapped = std::move(pixels);
    return f;
  }
  // Only the size in the message, sent once the frame file was cut to `length` bytes.
  static FakeFrame afterCuttingTheFile(uint32_t width, uint32_t height, off_t length) {
    FakeFrame f = mappedFrame(width, height);
    f.cutFileTo = length;
    return f;
  }
  static FakeFrame rawMessage(Bytes bytes) {
    FakeFrame f;
    f.raw = std::move(bytes);
    return f;
  }
};

struct FakeScript {
  uint32_t screenWidth = 0;  // the getScreenshot reply
  uint32_t screenHeight = 0;
  std::vector<FakeFrame> frames;  // the streamScreenshot messages, in order
  grpc::Status streamEnd = grpc::Status::OK;
  bool holdStream = false;  // after the frames, keep the stream open until destruction
  std::optional<std::string> token;  // when set, calls without "Bearer <token>" are refused
  // Called before frame i is sent (e.g. to wait until the client took frame i − 1).
  std::function<void(size_t i)> beforeFrame;
  // Called after the last frame was sent, before the stream ends or is held (e.g. to wait
  // until the client has made what it makes of the frames).
  std::function<void()> beforeEnd;
  std::string listenAddress = "127.0.0.1:0";  // where the fake serves
};

struct FakeCall {
  std::string method;  // the method's short name, e.g. "getScreenshot"
  std::optional<std::string> authorization;
  std::optional<proto::ImageFormat> request;
};

class FakeEmulator {
 public:
  explicit FakeEmulator(FakeScript script) : script_(std::move(script)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(script_.listenAddress, grpc::InsecureServerCredentials(), &port_);
    builder.SetMaxSendMessageSize(64 << 20);
    builder.SetMaxReceiveMessageSize(64 << 20);
    builder.RegisterAsyncGenericService(&service_);
    queue_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeEmulator() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    thread_.join();
    queue_->Shutdown();
    void* tag;
    bool ok;
    while (queue_->Next(&tag, &ok)) {
    }
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<FakeCall> calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  // Waits (up to `timeout`) until the stream's scripted frames were all sent.
  bool waitStreamSent(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return streamSent_; });
  }

 private:
  bool await() {
    void* tag;
    bool ok = false;
    return queue_->Next(&tag, &ok) && ok;
  }

  void serve() {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;
      }
      grpc::GenericServerContext context;
      grpc::GenericServerAsyncReaderWriter stream(&context);
      service_.RequestCall(&context, &stream, queue_.get(), queue_.get(), this);
      if (!await()) return;
      handle(context, stream);
    }
  }

  void handle(grpc::GenericServerContext& context, grpc::GenericServerAsyncReaderWriter& stream) {
    FakeCall call;
    const std::string prefix = "/android.emulation.control.EmulatorController/";
    call.method = context.method().starts_with(prefix) ? context.method().substr(prefix.size())
                                                       : context.method();
    for (const auto& [key, value] : context.client_metadata()) {
      if (key == "authorization") call.authorization = std::string(value.data(), value.size());
    }
    grpc::ByteBuffer request;
    stream.Read(&request, this);
    if (await()) {
      std::vector<grpc::Slice> slices;
      Bytes bytes;
      if (request.Dump(&slices).ok()) {
        for (const grpc::Slice& s : slices) bytes.insert(bytes.end(), s.begin(), s.end());
      }
      call.request = decodeImageFormat(bytes);
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      calls_.push_back(call);
    }

    grpc::Status end = grpc::Status::OK;
    if (script_.token && call.authorization != "Bearer " + *script_.token) {
      end = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token");
    } else if (call.method == "getScreenshot") {
      stream.WriteAndFinish(toBuffer(encodeImage(script_.screenWidth, script_.screenHeight)),
                            grpc::WriteOptions(), grpc::Status::OK, this);
      await();
      return;
    } else if (call.method == "streamScreenshot") {
      if (!sendFrames(stream, call)) return;
      end = script_.streamEnd;
    } else {
      end = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, call.method);
    }
    stream.Finish(end, this);
    await();
  }

  bool sendFrames(grpc::GenericServerAsyncReaderWriter& stream, const FakeCall& call) {
    for (size_t i = 0; i < script_.frames.size(); ++i) {
      if (script_.beforeFrame) script_.beforeFrame(i);
      const FakeFrame& frame = script_.frames[i];
      if (frame.cutFileTo && call.request && call.request->mmapHandle) {
        const std::string path = pathOf(*call.request->mmapHandle);
        [[maybe_unused]] int cut = ::truncate(path.c_str(), *frame.cutFileTo);
      }
      if (!frame.mapped.empty() && call.request && call.request->mmapHandle) {
        writeMapped(*call.request->mmapHandle, frame.mapped);
      }
      const Bytes message = frame.raw ? *frame.raw : encodeImage(frame.width, frame.height, frame.inBand);
      stream.Write(toBuffer(message), this);
      if (!await()) return false;
    }
    if (script_.beforeEnd) script_.beforeEnd();
    std::unique_lock<std::mutex> lock(mutex_);
    streamSent_ = true;
    changed_.notify_all();
    if (script_.holdStream) changed_.wait(lock, [&] { return stopping_; });
    return true;
  }

  static std::string pathOf(const std::string& url) {
    return url.starts_with("file://") ? url.substr(7) : url;
  }

  static void writeMapped(const std::string& url, const Bytes& pixels) {
    const int fd = ::open(pathOf(url).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const size_t n = std::min(pixels.size(), static_cast<size_t>(std::max<off_t>(size, 0)));
    [[maybe_unused]] ssize_t written = ::pwrite(fd, pixels.data(), n, 0);
    ::close(fd);
  }

  static grpc::ByteBuffer toBuffer(const Bytes& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
  }

  FakeScript script_;
  int port_ = 0;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FakeCall> calls_;
  bool stopping_ = false;
  bool streamSent_ = false;
};

}  // namespace lumend::testing
