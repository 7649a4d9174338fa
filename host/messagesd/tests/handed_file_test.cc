// A decoder reads the file it is handed through the descriptor alone. Behind a wall that lets it
// open nothing outside the system's folders (not the file by its path, nor through /proc), each
// kind of content gets the very answer it gets without the wall; and again when the kernel refuses
// it every new thread, as it does a decoder whose user holds as many tasks as its bound allows.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "content/attachment_caps.h"
#include "decoder/confinement.h"
#include "decoder/decode_service.h"
#include "platform/documents.h"
#include "platform/images.h"
#include "platform/speech.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/read_wall.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing_support::runFfmpeg;
using testing_support::TempDir;
using vips::VImage;

// A smooth colour gradient, with a transparent band when asked.
VImage gradient(int w, int h, bool alpha) {
  VImage xy = VImage::xyz(w, h);
  VImage r = xy[0] * (255.0 / w), g = xy[1] * (255.0 / h);
  VImage img = r.bandjoin(g).bandjoin(r * 0.5 + 60).cast(VIPS_FORMAT_UCHAR);
  if (alpha) img = img.bandjoin((xy[1] * (255.0 / h)).cast(VIPS_FORMAT_UCHAR));
  return img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Sets an environment variable for as long as it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Walled {
  int status = -1;  // the probe's exit code; -1 when it did not exit
  std::string answer;
};

// The answer of the decoder behind the wall, `file` handed to it on descriptor 3, with a decoder's
// settings in its environment; on the one thread it has when `oneThread`.
Walled walledAnswer(const std::string& request, int file, const std::string& path, bool oneThread = false) {
  std::vector<std::string> args = {ZELK_WALLED_DECODER, request, path};
  if (oneThread) args.insert(args.begin() + 1, "--one-thread");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings = Confinement::environment();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe between fork and exec in a process with threads.
    if (::dup2(out[1], 1) < 0) _exit(126);
    if (file == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(file, 3) < 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  Walled walled;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0) walled.answer.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) walled.status = WEXITSTATUS(status);
  return walled;
}

struct HandedCase {
  std::string name;
  std::string path;
  json request;
  std::function<bool(const json&)> read;  // whether the answer shows the content was read
};

bool hasImage(const json& a) { return a.contains("image") && a["image"].contains("data"); }

// A file of each kind, in `dir`, with the request that reads it.
std::vector<HandedCase> kinds(const TempDir& dir) {
  const json picture = {{"op", "image"}, {"budget", AttachmentCaps::totalImageBytes}, {"formats", ImageFormats::all().bits()}};

  // Photos shrunk on load, one of them turned by its orientation tag.
  const std::string photo = dir.file("photo.jpg"), turned = dir.file("turned.jpg");
  gradient(4032, 3024, false).write_to_file(photo.c_str());
  VImage shot = gradient(4032, 3024, false).copy();
  shot.set("orientation", 6);
  shot.write_to_file(turned.c_str());
  const std::string sticker = dir.file("sticker.png");
  gradient(300, 200, true).write_to_file(sticker.c_str());
  const std::string heic = dir.file("photo.heic");
  gradient(640, 480, false).heifsave(heic.c_str(), VImage::option()->set("Q", 50));

  testing_support::PdfPage page;
  page.lines = {"Quarterly figures", "all within budget"};
  const std::string pdf = dir.write("letter.pdf", testing_support::makePdf({page, page}));

  const std::string tone = dir.file("tone.m4a");
  EXPECT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2.5", "-c:a", "aac", tone}));
  const std::string clip = dir.file("clip.mp4");
  EXPECT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=2", "-c:v", "mpeg4", "-q:v",
                         "2", clip}));
  const std::string docx = dir.write("notes.docx", testing_support::makeDocx({"Meeting at noon"}));

  std::vector<HandedCase> cases = {
      {"JPEG", photo, picture, hasImage},
      {"JPEG turned by its tag", turned, picture,
       [](const json& a) { return hasImage(a) && a["image"]["width"] < a["image"]["height"]; }},
      {"PNG with alpha", sticker, picture,
       [](const json& a) { return hasImage(a) && a["image"]["mediaType"] == "image/png"; }},
      {"HEIC", heic, picture, hasImage},
      {"PDF", pdf, {{"op", "pdf"}, {"budget", AttachmentCaps::totalImageBytes}, {"pages", 1}},
       [](const json& a) {
         const json f = a.value("fields", json::object());
         return f.value("pages", 0) == 2 && f.value("text", "").find("within budget") != std::string::npos &&
                f.contains("images");
       }},
      {"m4a duration", tone, {{"op", "duration"}},
       [](const json& a) { return a.contains("seconds") && a["seconds"] > 2.4 && a["seconds"] < 2.7; }},
      {"video duration", clip, {{"op", "duration"}},
       [](const json& a) { return a.value("seconds", 0.0) > 1.9 && a.value("seconds", 0.0) < 2.1; }},
      {"video frame", clip, {{"op", "frame"}, {"at", 1.0}, {"budget", AttachmentCaps::totalImageBytes}}, hasImage},
      {"docx", docx, {{"op", "document"}, {"type", static_cast<int>(DocumentType::officeOpenXML)}, {"maxBytes", 1000}},
       [](const json& a) { return a.value("text", "").find("Meeting at noon") != std::string::npos; }},
  };
  if (OnDeviceSpeech().access() == "authorized") {
    const std::string speech = dir.file("count.wav");
    EXPECT_EQ(std::system(("espeak-ng -v en-us -w '" + speech + "' 'one two three four five'").c_str()), 0);
    cases.push_back({"speech", speech,
                     {{"op", "transcribe"}, {"model", OnDeviceSpeech::kDefaultModel}, {"seconds", 120}},
                     [](const json& a) { return a.value("text", "").find("three") != std::string::npos; }});
  }
  return cases;
}

// Each kind read behind the wall, on all the threads it wants or on one alone, against its answer
// without the wall.
void readEachKindBehindTheWall(bool oneThread) {
  // The recogniser's model speaks English; the machine's own locale must not decide.
  const ScopedEnv locale("LC_ALL", "C.UTF-8");
  TempDir dir;
  for (const HandedCase& c : kinds(dir)) {
    SCOPED_TRACE(c.name);
    // Each read gets a descriptor of its own, as each request does.
    wire::Frame frame;
    frame.json = c.request.dump();
    frame.fd = UniqueFd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd handed(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(frame.fd && handed);
    const json expected = json::parse(answerRequest(frame));
    if (!c.read(expected)) {
      ADD_FAILURE() << "not read even without the wall: " << expected.dump().substr(0, 300);
      continue;
    }

    const Walled walled = walledAnswer(frame.json, handed.get(), c.path, oneThread);
    EXPECT_EQ(walled.status, 0);
    const json answer = json::parse(walled.answer, nullptr, false);
    EXPECT_TRUE(answer == expected) << "behind the wall: " << walled.answer.substr(0, 300)
                                    << "\nwithout it: " << expected.dump().substr(0, 300);
  }
}

TEST(HandedFileTest, EachKindIsAnsweredFromItsDescriptorAloneWhenNoFileCanBeOpened) {
  if (const std::optional<std::string> why = testing::readWallUnavailable()) GTEST_SKIP() << *why;
  readEachKindBehindTheWall(false);
}

TEST(HandedFileTest, EachKindIsAnsweredOnOneThreadWhenTheKernelRefusesAnother) {
  if (const std::optional<std::string> why = testing::readWallUnavailable()) GTEST_SKIP() << *why;
  readEachKindBehindTheWall(true);
}

}  // namespace
}  // namespace messagesd
