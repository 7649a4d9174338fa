#include "app/emulator_source.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "app/frame_file.h"
#include "core/proto.h"

namespace lumend {
namespace {

constexpr int kMessageLimit = 64 << 20;  // bytes, each way
constexpr int kWindow = 64 << 20;        // HTTP/2 window for in-band frames
constexpr char kService[] = "/android.emulation.control.EmulatorController/";

std::string codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "status " + std::to_string(static_cast<int>(code));
  }
}

SourceError statusError(const grpc::Status& status) {
  std::string text = codeName(status.error_code());
  if (!status.error_message().empty()) text += ": " + status.error_message();
  return SourceError{std::move(text)};
}

SourceError decodeError(proto::DecodeError error) {
  return SourceError{error == proto::DecodeError::truncated
                         ? "malformed Image message (truncated)"
                         : "malformed Image message (bad wire type)"};
}

grpc::ByteBuffer toBuffer(const std::vector<uint8_t>& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

std::vector<uint8_t> fromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<uint8_t> bytes;
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const grpc::Slice& s : slices) bytes.insert(bytes.end(), s.begin(), s.end());
  return bytes;
}

// width × height × 4 when it fits a frame the encoder can address (rows and row bytes in
// int, the total in size_t); none otherwise.
std::optional<size_t> frameBytes(uint64_t width, uint64_t height) {
  if (width > INT_MAX / 4 || height > INT_MAX) return std::nullopt;
  size_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(width) * 4, static_cast<size_t>(height), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// What an HTTP/2 header value may hold: printable ASCII and the space. The gRPC library aborts
// the process on any other byte instead of failing the call.
bool sendableInHeader(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

SourceError tooLarge(uint64_t width, uint64_t height) {
  return lumendError(SourceErrorCode::displayTooLarge,
                     "the display is too large (" + std::to_string(width) + "×" +
                         std::to_string(height) + "; at most " +
                         std::to_string(kMaxFrameMacroblocks) + " blocks of 16×16 pixels)");
}

uint64_t wallClockUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// One completion queue on which at most one operation is outstanding at a time, so every
// wait is for the operation just started.
class CallQueue {
 public:
  ~CallQueue() {
    queue.Shutdown();
    void* tag;
    bool ok;
    while (queue.Next(&tag, &ok)) {
    }
  }
  // Whether the outstanding operation succeeded.
  bool await() {
    void* tag;
    bool ok = false;
    return queue.Next(&tag, &ok) && ok;
  }
  void* tag() { return this; }

  grpc::CompletionQueue queue;
};

void writeStderr(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::pair<int64_t, int64_t> fitToMaxSize(int64_t w, int64_t h, int64_t maxSize) {
  const int64_t longest = std::max(w, h);
  if (maxSize <= 0 || maxSize >= longest) return {w, h};
  const double f = static_cast<double>(maxSize) / static_cast<double>(longest);
  // std::round takes halves away from zero.
  return {2 * static_cast<int64_t>(std::round(f * static_cast<double>(w) * 0.5)),
          2 * static_cast<int64_t>(std::round(f * static_cast<double>(h) * 0.5))};
}

EmulatorSource::EmulatorSource(Endpoint endpoint, EmulatorOptions options)
    : endpoint_(std::move(endpoint)), options_(std::move(options)) {
  if (!options_.log) options_.log = writeStderr;
}

EmulatorSource::~EmulatorSource() = default;

std::optional<SourceError> EmulatorSource::run(FrameSink& sink) {
  // The file goes whichever way this returns; the mapping stays for the encoder.
  struct RemoveFile {
    std::unique_ptr<MappedFrame>& frame;
    ~RemoveFile() {
      if (frame) frame->removeFile();
    }
  } removeFile{frame_};

  if (endpoint_.token && !sendableInHeader(*endpoint_.token)) {
    return lumendError(SourceErrorCode::tokenNotSendable,
                       "the access token holds characters a request header cannot carry");
  }

  if (endpoint_.port < 0 || endpoint_.port > 65535) {
    return lumendError(SourceErrorCode::portOutOfRange,
                       "port " + std::to_string(endpoint_.port) + " is outside 0 to 65535");
  }

  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(kMessageLimit);
  args.SetMaxReceiveMessageSize(kMessageLimit);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kWindow);
  // Always the DNS resolver: a bare "host:port" whose host reads like one of the library's
  // schemes ("unix", "ipv4", ...) would otherwise be taken as that scheme's address.
  const std::string target = "dns:///" + endpoint_.host + ":" + std::to_string(endpoint_.port);
  grpc::GenericStub stub(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  CallQueue calls;
  const auto prepare = [&](grpc::ClientContext& context) {
    context.set_wait_for_ready(false);
    if (endpoint_.token) context.AddMetadata("authorization", "Bearer " + *endpoint_.token);
  };

  // One screenshot, for the display size only.
  proto::Image shot;
  {
    grpc::ClientContext context;
    prepare(context);
    context.set_deadline(std::chrono::system_clock::now() + options_.firstCallTimeout);
    auto call = stub.PrepareUnaryCall(&context, std::string(kService) + "getScreenshot",
                                      toBuffer(proto::encode(proto::ImageFormat{})),
                                      &calls.queue);
    call->StartCall();
    grpc::ByteBuffer reply;
    grpc::Status status;
    call->Finish(&reply, &status, calls.tag());
    calls.await();
    if (!status.ok()) return statusError(status);
    proto::DecodeError error{};
    std::optional<proto::Image> image = proto::decodeImage(fromBuffer(reply), &error);
    if (!image) return decodeError(error);
    shot = std::move(*image);
  }

  const auto [w, h] = fitToMaxSize(shot.width, shot.height, options_.maxSize);
  if (w < 1 || h < 1) {
    return lumendError(SourceErrorCode::notVisible, "the display isn't visible (0×0 screenshot)");
  }
  // Refused before anything of its size is made: the frame file, the stripes, their sessions.
  if (!withinFrameLimit(w, h)) return tooLarge(static_cast<uint64_t>(w), static_cast<uint64_t>(h));
  options_.log("lumend: display " + std::to_string(w) + "×" + std::to_string(h) +
               ", transport " + (options_.mmap ? "mmap" : "in-band") + "\n");

  proto::ImageFormat request;
  request.width = static_cast<uint32_t>(w);
  request.height = static_cast<uint32_t>(h);
  if (options_.mmap) {
    const std::optional<size_t> bytes = frameBytes(static_cast<uint64_t>(w), static_cast<uint64_t>(h));
    if (!bytes) {
      return lumendError(SourceErrorCode::cantCreate,
                         "can't create " + MappedFrame::pathForThisProcess());
    }
    auto made = MappedFrame::create(*bytes);
    if (auto* error = std::get_if<SourceError>(&made)) return *error;
    frame_ = std::move(std::get<std::unique_ptr<MappedFrame>>(made));
    request.mmapHandle = frame_->url();
  }

  grpc::ClientContext context;
  prepare(context);
  auto stream = stub.PrepareCall(&context, std::string(kService) + "streamScreenshot",
                                 &calls.queue);
  std::optional<SourceError> failure;
  stream->StartCall(calls.tag());
  if (calls.await()) {
    stream->Write(toBuffer(proto::encode(request)), calls.tag());
    if (calls.await()) {
      stream->WritesDone(calls.tag());
      calls.await();
    }
    for (;;) {
      grpc::ByteBuffer message;
      stream->Read(&message, calls.tag());
      if (!calls.await()) break;
      proto::DecodeError error{};
      std::optional<proto::Image> image = proto::decodeImage(fromBuffer(message), &error);
      if (!image) {
        failure = decodeError(error);
        break;
      }
      if (image->width == 0 || image->height == 0) continue;

      SourceFrame frame;
      frame.width = static_cast<int>(std::min<uint32_t>(image->width, INT_MAX));
      frame.height = static_cast<int>(std::min<uint32_t>(image->height, INT_MAX));
      frame.bottomUp = options_.bottomUp;
      frame.ptsUs = wallClockUs();
      const std::optional<size_t> needed = frameBytes(image->width, image->height);
      if (frame_) {
        if (!needed || *needed > frame_->size()) {
          failure = lumendError(SourceErrorCode::outgrewMapping,
                                "display grew past the mapping; restart lumend");
          break;
        }
        frame.base = frame_->base();
        frame.persistent = true;
        frame.truncation = frame_->guard();
      } else {
        if (!needed || *needed > image->image.size()) continue;  // short: dropped
        // The message's bytes are the frame's for good: the encoder keeps them for
        // re-encodes instead of copying them.
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(image->image));
        frame.copy = std::shared_ptr<const uint8_t>(bytes, bytes->data());
        frame.base = frame.copy.get();
        frame.persistent = false;
      }
      if (!withinFrameLimit(image->width, image->height)) {
        failure = tooLarge(image->width, image->height);
        break;
      }
      frame.rowBytes = frame.width * 4;
      failure = sink.encode(frame);
      if (failure) break;
      // Checked after the frame's reads; a re-encode that found the file short since the
      // last message is caught here too. The mapping holds zeros from then on.
      if (frame_ && frame_->readFailed()) {
        failure = lumendError(SourceErrorCode::fileShrank,
                              "the frame file shrank while it was read; restart lumend");
        break;
      }
    }
  }
  if (failure) context.TryCancel();
  grpc::Status status;
  stream->Finish(&status, calls.tag());
  calls.await();
  if (failure) return failure;
  if (!status.ok()) return statusError(status);
  return std::nullopt;
}

}  // namespace lumend
