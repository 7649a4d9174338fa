// Times the chat store's reads over fixture databases, each read on a fresh connection as the
// server makes them (open, read, close), and the decoding of other people's content in this
// process against the same work through the decoder processes.
//
// Page: thread.read of the newest 100 messages of a 10,000-message chat whose messages are
// interleaved with those of two other chats (30,000 messages, each with an attributed body), and
// its page statement alone in the join table's order and in ROWID order.
//
// Long: thread.read, threads.recent and search of a chat whose newest message holds a long text,
// 40 KiB against 200 MiB, in the text column and in the attributed body: the time of a read and
// how far it raises the peak resident size (measured in a forked child).
//
// Decoder: the same inputs decoded by calling the content code here, as the server once did, and
// read through the decoder processes as the server does now: a 12-megapixel JPEG and HEIC photo,
// a 20-page PDF with 3 pages rendered, a 3-minute m4a's duration, a .docx and thread.read of 100
// messages that each carry a link preview. Reads alternate between the two ways, and once more
// here with as few libvips threads as a decoder runs (--vips-threads to try others); the pool is
// warmed first, and the first read of a fresh pool is timed apart. Then the hop is taken apart,
// a decoder's start among its parts, in namespaces and under the filter alone.
//
// Fairness: a 12-megapixel JPEG and thread.read of a page of ten link previews, read by one
// client alone and while another client has hostile PDFs in flight, each of which holds a decoder
// to its deadline: 2, then 40, of one sender, and one each of two senders; read once the slow
// reads have held their decoders 3 s, and as soon as they hold them. Also run by --only decoder.
//
// Senders: reads whose content comes from many senders, through the shared decoders as the server
// reads: threads.recent of 20 chats whose last messages are link previews, each from a sender of
// its own, and thread.read of 100 link previews from 2 senders; and a 12-megapixel JPEG and a
// .docx read for a sender whose content was read before against one read for the first time.
// Also run by --only decoder.
//
// Previews: a group chat's page of 100 link previews from 40 senders, and the same page with the
// previews of 1, 5 or 40 hostile senders (slow, silent, spinning or answering 11 MB) in front:
// three views each, and another client's read of a friend's chat meanwhile; and a page of 100
// previews whose links are 1 MB each. The link decoders are messagesd_slow_decoder.
//
// Shares: the decoders' share of the CPU against busy processes standing for the user's work: in
// one cpu control group with them, a friend's photo and page of previews, busy and idle; where
// the kernel groups sessions, what busy processes keep while a stranger's slow PDFs decode. Run
// it under taskset for a number of CPUs.
//
// Grid: a 12-megapixel HEIC photo as current phones save it, a grid of 48 HEVC tiles of 512 x 512
// at quality 50, read through the decoders as the server reads it: alone, and as an album of ten
// copies read at once, each by a thread of its own as ten clients would. --confinement chooses how
// its decoders are confined: in namespaces (the default), under Landlock or under the filter alone.
//
// The inputs are made at start (the ffmpeg program makes the audio) and the zelk-messages-decoder
// program must be built.
//
//   messagesd_read_bench [--only page|long|decoder|fairness|senders|previews|shares|grid] [--repeat R]
//                        [--vips-threads N] [--confinement namespaces|landlock|filter]
#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachments/attachment_reader.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "content/attachment_images.h"
#include "content/link_preview.h"
#include "decoder/answers.h"
#include "decoder/confinement.h"
#include "decoder/decoder_process.h"
#include "decoder/decoders.h"
#include "decoder/wire.h"
#include "platform/documents.h"
#include "platform/images.h"
#include "platform/media.h"
#include "platform/pdf.h"
#include "store/chat_store.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/cpu_groups.h"
#include "tests/support/fixture_db.h"
#include "tests/support/grid_heic.h"
#include "tests/support/resident_peak.h"


using namespace messagesd;
using namespace messagesd::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string only;
  int repeat = 50;
  // libvips' worker threads of the second in-process column; a decoder runs with one.
  int vipsThreads = 1;
  // How the grid part's decoders are confined.
  std::string confinement = "namespaces";
};

double millisecondsOf(const std::function<void()>& work) {
  auto start = SteadyClock::now();
  work();
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

struct Spread {
  double p50;
  double p90;
};

Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

// Median and 90th percentile of `repeat` runs, after one run to warm the page cache.
void timeRuns(const char* name, int repeat, const std::function<void()>& work) {
  work();
  std::vector<double> ms;
  for (int i = 0; i < repeat; ++i) ms.push_back(millisecondsOf(work));
  const Spread t = spread(std::move(ms));
  std::printf("%-44s p50 %8.3f ms   p90 %8.3f ms   (%d runs)\n", name, t.p50, t.p90, repeat);
}

// Waits, at most 10 s, until the pool's lanes have their spares again, as a running server keeps
// them between reads: `count`, one for each lane used (media and link previews).
void awaitSpares(const DecoderPool& pool, size_t count = 2) {
  const auto giveUp = SteadyClock::now() + std::chrono::seconds(10);
  while (pool.spares() < count && SteadyClock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void page(const Options& o) {
  TempDir dir;
  std::string path = dir.file("chat.db");
  {
    FixtureDb fx(path);
    fx.exec("PRAGMA synchronous = OFF");
    std::vector<int64_t> chats;
    for (int c = 0; c < 3; ++c) {
      std::string handle = "+1555000000" + std::to_string(c);
      chats.push_back(fx.addChat({.guid = "iMessage;-;" + handle, .identifier = handle, .handles = {handle}}));
    }
    fx.exec("BEGIN");
    for (int i = 0; i < 30000; ++i) {
      std::string text = "message " + std::to_string(i) + " of the bench, long enough to look like one";
      fx.addMessage({.chat = chats[static_cast<size_t>(i % 3)], .text = text, .attributedBody = typedstreamBody(text),
                     .date = nanosAgo(30000.0 - i), .fromMe = i % 7 == 0, .read = true,
                     .sender = i % 7 == 0 ? std::nullopt : std::optional<std::string>("+15550000000")});
    }
    fx.exec("COMMIT");
  }
  std::printf("page: chat of 10,000 messages among 30,000\n");
  // The page statement alone, stepped through without decoding, in the join table's order and in
  // the messages' own ROWID order, which makes SQLite sort the chat.
  std::string walked = ChatStore(path, fixedNow).threadPageQuery(1, false);
  std::string sorted = walked;
  size_t order = sorted.find("ORDER BY cmj.message_id");
  if (order != std::string::npos) sorted.replace(order, 23, "ORDER BY m.ROWID");
  for (const auto& [name, sql] : {std::pair{"page statement, join table order", walked},
                                  std::pair{"page statement, ROWID order", sorted}}) {
    timeRuns(name, o.repeat, [&] {
      ChatStore s(path, fixedNow);
      s.db().query(sql, {int64_t{1}, s.cutoff(1), int64_t{100}}, [](const Row&) {});
    });
  }
  timeRuns("thread.read, 100 messages", o.repeat, [&] {
    ChatStore s(path, fixedNow);
    s.readThread("iMessage;-;+15550000000", std::nullopt, 100, std::nullopt, 1, Visibility::all());
  });
  timeRuns("thread.read, 100 messages before the 5000th", o.repeat, [&] {
    ChatStore s(path, fixedNow);
    s.readThread("iMessage;-;+15550000000", std::nullopt, 100, int64_t{15000}, 1, Visibility::all());
  });
}

void longText(const Options& o) {
  struct Case {
    const char* name;
    size_t bytes;
    bool inBody;
  } cases[] = {
      {"40 KiB text", 40u << 10, false},
      {"200 MiB text", 200u << 20, false},
      {"40 KiB attributed body", 40u << 10, true},
      {"200 MiB attributed body", 200u << 20, true},
  };
  std::printf("long: 100 messages, the newest one long\n");
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("chat.db");
    {
      FixtureDb fx(path);
      fx.exec("PRAGMA synchronous = OFF");
      int64_t chat = fx.addChat({.guid = "iMessage;-;a@x.com", .identifier = "a@x.com", .handles = {"a@x.com"}});
      fx.exec("BEGIN");
      for (int i = 0; i < 99; ++i) {
        fx.addMessage(
            {.chat = chat, .text = "short " + std::to_string(i), .date = nanosAgo(1000 - i), .sender = "a@x.com"});
      }
      std::string text(c.bytes, 'a');
      FixtureDb::Message m{.chat = chat, .date = nanosAgo(10), .sender = "a@x.com"};
      if (c.inBody) {
        m.attributedBody = typedstreamBody(text);
      } else {
        m.text = std::move(text);
      }
      fx.addMessage(m);
      fx.exec("COMMIT");
    }
    struct Op {
      const char* name;
      std::function<void()> run;
    } ops[] = {
        {"thread.read", [&] {
           ChatStore s(path, fixedNow);
           s.readThread("iMessage;-;a@x.com", std::nullopt, 100, std::nullopt, 1, Visibility::all());
         }},
        {"threads.recent", [&] {
           ChatStore s(path, fixedNow);
           s.recentThreads(20, 1, Visibility::all(), false);
         }},
        {"search", [&] {
           ChatStore s(path, fixedNow);
           s.search("short 5", 1, 20, Visibility::all());
         }},
    };
    for (const auto& op : ops) {
      std::string name = std::string(op.name) + ", " + c.name;
      int repeat = c.bytes > (1u << 20) ? std::min(o.repeat, 5) : o.repeat;
      timeRuns(name.c_str(), repeat, op.run);
      std::printf("%-44s peak resident rise %8.1f MiB\n", "", residentPeakRise(op.run) / 1048576.0);
    }
  }
}

// --- decoder ---------------------------------------------------------------------------------

using nlohmann::json;
namespace fixtures = messagesd::testing_support;

// A camera-like picture: light falling across the frame, some texture and sensor noise on every
// channel, so that it compresses as a photo does rather than to nothing.
vips::VImage photo(int w, int h) {
  using vips::VImage;
  const VImage xy = VImage::xyz(w, h);
  const VImage x = xy[0], y = xy[1];
  const VImage texture = (x * 0.7).sin() * (y * 0.45).cos() * 18;
  const VImage r = x * (170.0 / w) + 40 + texture, g = y * (150.0 / h) + 50 - texture, b = (r + g) * 0.45;
  auto noise = [&] { return VImage::gaussnoise(w, h, VImage::option()->set("sigma", 6.0)->set("mean", 0.0)); };
  const VImage img = r.bandjoin(g).bandjoin(b) + noise().bandjoin(noise()).bandjoin(noise());
  return img.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A 20-page report: every page a filled picture with 40 lines of text over it.
std::string reportPdf() {
  std::vector<fixtures::PdfPage> pages(20);
  for (size_t p = 0; p < pages.size(); ++p) {
    pages[p].drawBox = true;
    for (int l = 0; l < 40; ++l) {
      pages[p].lines.push_back("Page " + std::to_string(p + 1) + ", line " + std::to_string(l + 1) +
                               ": revenue by region, with the notes the board asked for in March");
    }
  }
  return fixtures::makePdf(pages);
}

// A document of about 37,000 characters in 100 paragraphs: all of it fits in a read.
std::string notesDocx() {
  std::vector<std::string> paragraphs;
  for (int p = 0; p < 100; ++p) {
    std::string text = "Paragraph " + std::to_string(p + 1) + ".";
    while (text.size() < 300) text += " The meeting moved the launch to the second week and asked for numbers.";
    paragraphs.push_back(text);
  }
  return fixtures::makeDocx(paragraphs);
}

// The binary property list of `root`, which it frees.
Bytes binaryOf(plist_t root) {
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &data, &length);
  Bytes out(data, data + length);
  std::free(data);
  plist_free(root);
  return out;
}

// A keyed archive laid out as a real link preview is: the metadata object with its address,
// title, summary and site name, the address again as an NSURL, the image and icon metadata
// with their own addresses, class descriptions, and a small icon as data.
Bytes previewPayload(int i) {
  auto uid = [](uint64_t n) { return plist_new_uid(n); };
  auto text = [](const std::string& t) { return plist_new_string(t.c_str()); };
  auto classOf = [](const char* name) {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "$classname", plist_new_string(name));
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string(name));
    plist_array_append_item(chain, plist_new_string("NSObject"));
    plist_dict_set_item(d, "$classes", chain);
    return d;
  };
  const std::string n = std::to_string(i);
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, text("$null"));  // 0
  plist_t metadata = plist_new_dict();             // 1
  plist_dict_set_item(metadata, "$class", uid(12));
  plist_dict_set_item(metadata, "originalURL", uid(2));
  plist_dict_set_item(metadata, "URL", uid(2));
  plist_dict_set_item(metadata, "title", uid(4));
  plist_dict_set_item(metadata, "summary", uid(5));
  plist_dict_set_item(metadata, "siteName", uid(6));
  plist_dict_set_item(metadata, "imageMetadata", uid(7));
  plist_dict_set_item(metadata, "iconMetadata", uid(9));
  plist_dict_set_item(metadata, "icon", uid(11));
  plist_dict_set_item(metadata, "version", plist_new_uint(1));
  plist_array_append_item(objects, metadata);
  // 2: the address, the first text of the archive that is one
  plist_array_append_item(objects, text("https://www.example.com/articles/2025/03/a-long-read-about-cities-" + n));
  plist_t url = plist_new_dict();  // 3
  plist_dict_set_item(url, "$class", uid(13));
  plist_dict_set_item(url, "NS.base", uid(0));
  plist_dict_set_item(url, "NS.relative", uid(2));
  plist_array_append_item(objects, url);
  plist_array_append_item(objects, text("A long read about cities, part " + n));  // 4
  std::string summary = "What happens to a city when its river moves: ";
  while (summary.size() < 280) summary += "engineers, residents and historians on a century of floods. ";
  plist_array_append_item(objects, text(summary));          // 5
  plist_array_append_item(objects, text("Example News"));   // 6
  for (const char* kind : {"image", "icon"}) {              // 7, 8 and 9, 10
    plist_t meta = plist_new_dict();
    plist_dict_set_item(meta, "$class", uid(14));
    plist_dict_set_item(meta, "URL", uid(plist_array_get_size(objects) + 1));
    plist_dict_set_item(meta, "size", plist_new_string(std::string(kind) == "image" ? "{1200, 630}" : "{180, 180}"));
    plist_dict_set_item(meta, "version", plist_new_uint(1));
    plist_array_append_item(objects, meta);
    plist_array_append_item(objects, text("https://cdn.example.com/" + std::string(kind) + "/" + n + ".jpg"));
  }
  std::string icon(2048, '\0');  // 11
  for (size_t b = 0; b < icon.size(); ++b)
    icon[b] = static_cast<char>((b * 2654435761u + static_cast<size_t>(i)) >> 13);
  plist_array_append_item(objects, plist_new_data(icon.data(), icon.size()));
  plist_array_append_item(objects, classOf("LinkMetadata"));       // 12
  plist_array_append_item(objects, classOf("NSURL"));              // 13
  plist_array_append_item(objects, classOf("LinkImageMetadata"));  // 14

  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", uid(1));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", objects);
  return binaryOf(root);
}

constexpr const char* kPreviewDb = "chat.db";
constexpr const char* kPreviewChat = "iMessage;-;+15550001111";

// A chat of `count` messages with `handle`, each only a link preview (no address in its text, so
// each is decoded).
void writePreviewChat(const std::string& path, int count, const std::string& handle = "+15550001111") {
  FixtureDb fx(path);
  fx.exec("PRAGMA synchronous = OFF");
  const int64_t chat = fx.addChat({.guid = "iMessage;-;" + handle, .identifier = handle, .handles = {handle}});
  fx.exec("BEGIN");
  for (int i = 0; i < count; ++i) {
    fx.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = nanosAgo(3600.0 - i), .fromMe = i % 3 == 0,
                   .sender = handle, .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                   .payload = previewPayload(i)});
  }
  fx.exec("COMMIT");
}

std::vector<std::optional<std::string>> linksHere(const std::vector<Decoders::LinkPayload>& payloads) {
  std::vector<std::optional<std::string>> urls;
  for (const Decoders::LinkPayload& p : payloads)
    urls.push_back(LinkPreview::url({reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size()}));
  return urls;
}

// A pool that has started nothing yet. The confinement is given, as the server finds it out once
// in its life: a pool left to find it out would pay that on its first read. Quiet: each would
// say how it confines its decoders.
std::shared_ptr<Decoders> freshDecoders(const Confinement& confinement,
                                        int requestsPerDecoder = DecoderPool::Options{}.requestsPerDecoder) {
  auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{.program = Decoders::defaultProgram(),
                                                                  .linkProgram = Decoders::defaultLinkProgram(),
                                                                  .requestsPerDecoder = requestsPerDecoder,
                                                                  .confinement = confinement});
  pool->setLog(nullptr);
  return std::make_shared<Decoders>(std::move(pool));
}

// One input read both ways. `here` calls the content code in this process and gives the keys
// the read would hold; `there` reads through `decoders` as the server does. `answer` is what a
// decoder sends back for the read, made from `here`'s result; none for the page.
struct DecodeCase {
  std::string name;
  std::function<json()> here;
  std::function<json(const std::shared_ptr<Decoders>&)> there;
  std::function<json(const json&)> answer;
};

// Whether every key `here` gave is in `there` with the same value.
bool sameResult(const json& here, const json& there) {
  for (const auto& [key, value] : here.items()) {
    if (!there.contains(key) || there[key] != value) return false;
  }
  return !here.empty();
}

// CPU time of this process and of every decoder it started, in milliseconds: its own threads, the
// processes it has reaped, and the process trees of the decoders of `pool` that run now (the
// decoders idle between reads, so what many reads took adds up); and which decoders those were.
struct CpuReading {
  double milliseconds = 0;
  std::vector<pid_t> decoders;

  // Whether a decoder of `before` has ended since. Under namespaces its time went with it: the
  // pool ends the sandbox, whose namespace takes the decoder along and reaps it without handing
  // its time to anyone; under the filter the pool reaps the decoder itself, and its time counts
  // among this process's children.
  bool endedSince(const CpuReading& before) const {
    return std::any_of(before.decoders.begin(), before.decoders.end(),
                       [&](pid_t pid) { return std::find(decoders.begin(), decoders.end(), pid) == decoders.end(); });
  }
};

CpuReading cpuReading(const DecoderPool& pool) {
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  CpuReading r{0, pool.running()};
  double decoders = 0;
  for (pid_t pid : r.decoders) decoders += processTreeCpuSeconds(pid);
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  r.milliseconds = ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime) +
                   decoders * 1e3;
  return r;
}

// The time a frame of `bytes` of JSON takes over a socket pair, sent by one thread and taken
// by another, as the decoder's answers are.
double wireMilliseconds(const std::string& bytes) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return NAN;
  const UniqueFd a(pair[0]), b(pair[1]);
  const auto start = SteadyClock::now();
  std::thread sender([&] { wire::send(a.get(), bytes, {}, -1, wire::never()); });
  const std::optional<wire::Frame> frame = wire::receive(b.get(), DecoderProcess::kMaxAnswerBytes, wire::never());
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  sender.join();
  return frame ? ms : NAN;
}


std::string sizeOf(const std::string& path) {
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  char buf[32];
  std::snprintf(buf, sizeof buf, bytes < 1e6 ? "%.0f KB" : "%.1f MB", bytes < 1e6 ? bytes / 1e3 : bytes / 1e6);
  return buf;
}

// The attachment at `path` as the store would describe it.
AttachmentRef attachmentAt(const std::string& path, const std::string& name, const std::string& kind,
                           const std::string& type) {
  AttachmentRef ref = fixtures::attachmentRef(path, kind, name, type);
  ref.bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  return ref;
}

// The server's read of the attachment at `path`.
std::function<json(const std::shared_ptr<Decoders>&)> readThrough(const std::string& path, const std::string& name,
                                                                  const std::string& kind, const std::string& type,
                                                                  std::optional<int> pages = std::nullopt) {
  const AttachmentRef ref = attachmentAt(path, name, kind, type);
  return [ref, pages](const std::shared_ptr<Decoders>& d) { return AttachmentReader(nullptr, d).read(ref, pages); };
}

// thread.read of the preview chat, its previews decoded by `links` (by the shared decoders when
// none).
json readPage(const std::string& db, ChatStore::LinkDecoder links, const std::string& chat = kPreviewChat) {
  ChatStore s(db, fixedNow);
  if (links) s.setLinkDecoder(std::move(links));
  return s.readThread(chat, std::nullopt, 100, std::nullopt, 1, Visibility::all());
}

// Previews decoded by `d` with the store's own times.
ChatStore::LinkDecoder linksThrough(const std::shared_ptr<Decoders>& d) { return ChatStore::linksThrough(d); }

// The camera picture as a 12 MP JPEG of quality 90, as a phone saves one.
std::string cameraJpeg(const vips::VImage& camera, const fixtures::TempDir& dir) {
  const std::string jpeg = dir.file("IMG_0001.jpg");
  camera.write_to_file(jpeg.c_str(), vips::VImage::option()->set("Q", 90));
  return jpeg;
}

// The inputs, made in `dir`, and their reads both ways. The page is the last case.
std::vector<DecodeCase> decodeCases(const fixtures::TempDir& dir) {
  std::vector<DecodeCase> cases;
  const auto imageCase = [&](const std::string& path, const std::string& label, const std::string& type) {
    cases.push_back({label + " (" + sizeOf(path) + ")",
                     [path] {
                       int64_t budget = AttachmentCaps::totalImageBytes;
                       const std::optional<ImageSource> source = ImageSource::open(path);
                       std::optional<json> object = source ? AttachmentImages::image(*source, budget) : std::nullopt;
                       return object ? json{{"images", json::array({std::move(*object)})}} : json::object();
                     },
                     readThrough(path, std::filesystem::path(path).filename(), "image", type),
                     [](const json& here) { return json{{"image", here.value("images", json::array({json()}))[0]}}; }});
  };

  const vips::VImage camera = photo(4000, 3000);
  imageCase(cameraJpeg(camera, dir), "12 MP JPEG", "image/jpeg");
  const std::string heic = dir.file("IMG_0002.heic");
  try {
    camera.write_to_file(heic.c_str(), vips::VImage::option()
                                           ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC)
                                           ->set("Q", 50));
    imageCase(heic, "12 MP HEIC", "image/heic");
  } catch (const vips::VError& e) {
    std::printf("decoder: no HEIC input, libheif cannot encode one here (%s)\n", e.what());
  }

  const std::string pdf = dir.write("report.pdf", reportPdf());
  cases.push_back({"20-page PDF, 3 pages drawn (" + sizeOf(pdf) + ")",
                   [pdf] {
                     int64_t budget = AttachmentCaps::totalImageBytes;
                     json fields = json::object();
                     if (const std::unique_ptr<PdfDocument> doc = PdfDocument::open(pdf)) {
                       AttachmentImages::pdf(*doc, 3, budget, fields);
                     } else {
                       fields["note"] = "Couldn't open this PDF.";
                     }
                     return fields;
                   },
                   readThrough(pdf, "report.pdf", "pdf", "application/pdf", 3),
                   [](const json& here) { return json{{"fields", here}}; }});

  const std::string m4a = dir.file("voice.m4a");
  if (!fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=180", "-c:a", "aac",
                            "-b:a", "128k", m4a})) {
    std::fprintf(stderr, "the ffmpeg program could not make the audio\n");
    std::exit(1);
  }
  cases.push_back({"3-minute m4a, duration (" + sizeOf(m4a) + ")",
                   [m4a] {
                     const UniqueFd fd(::open(m4a.c_str(), O_RDONLY | O_CLOEXEC));
                     const std::optional<double> d = media::duration(fd.get());
                     return d ? json{{"seconds", std::round(*d * 10.0) / 10.0}} : json::object();
                   },
                   readThrough(m4a, "voice.m4a", "audio", "audio/x-m4a"),
                   [](const json& here) { return json{{"seconds", here.value("seconds", 0.0)}}; }});

  const std::string docx = dir.write("notes.docx", notesDocx());
  cases.push_back({".docx, 37,000 characters (" + sizeOf(docx) + ")",
                   [docx] {
                     const UniqueFd fd(::open(docx.c_str(), O_RDONLY | O_CLOEXEC));
                     // As much as the reader keeps before it counts characters.
                     const std::optional<std::string> t = documentText(fd.get(), DocumentType::officeOpenXML, 4u << 20);
                     return t ? json{{"text", text::prefixCharacters(*t, AttachmentCaps::textChars)}} : json::object();
                   },
                   readThrough(docx, "notes.docx", "document",
                               "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
                   [](const json& here) { return json{{"text", here.value("text", "")}}; }});

  const std::string db = dir.file(kPreviewDb);
  writePreviewChat(db, 100);
  // Through the shared decoders the store decodes as the server does; through others, it asks
  // them with the store's own times.
  cases.push_back({"thread.read, 100 previews of " + std::to_string(previewPayload(0).size()) + " B",
                   [db] { return readPage(db, linksHere); },
                   [db](const std::shared_ptr<Decoders>& d) {
                     return readPage(db, d == Decoders::shared() ? nullptr : linksThrough(d));
                   },
                   nullptr});
  return cases;
}

// Each input read here (with libvips' own number of threads and with `vipsThreads`) and through
// the shared decoders in turn, then through fresh pools confined as `confinement`.
void compareReads(const std::vector<DecodeCase>& cases, int repeat, int vipsThreads, const Confinement& confinement) {
  const std::shared_ptr<Decoders> shared = Decoders::shared();
  const int threads = vips_concurrency_get();
  const int colds = std::max(3, std::min(repeat, 10));
  std::printf("decoder: %d runs each way, alternating, after one of each; decoders confined by %s, %d media "
              "decoders (at most %d), a decoder replaced after %d requests; libvips with %d "
              "threads here, 2 in a decoder; first read of a fresh pool %d times\n",
              repeat, shared->pool().state().confinement.c_str(), shared->pool().options().size,
              shared->pool().mediaCeiling(), shared->pool().options().requestsPerDecoder, threads, colds);
  const std::string fewer = "here " + std::to_string(vipsThreads) + (vipsThreads == 1 ? " thread" : " threads");
  std::printf("%-38s %-17s %-17s %-17s %-18s %-10s %-16s %s\n", "input", "here p50/p90 ms", fewer.c_str(),
              "decoder p50/p90", "hop p50 ms, %", "cold ms", "CPU ms here/dec", "same result");
  for (const DecodeCase& c : cases) {
    const bool same = sameResult(c.here(), c.there(shared));
    std::vector<double> here, single, there, cold;
    struct Cpu {
      double milliseconds = 0;
      int reads = 0;
    } cpuHere, cpuThere;
    // CPU time counts both processes; the decoders idle between reads. A read during which a
    // decoder ended (its share of requests served) is left out of it: what that decoder spent in
    // it is not to be had (CpuReading). The start of the one that takes its place is counted.
    const auto timed = [&](std::vector<double>& into, Cpu* cpu, const std::function<void()>& work) {
      const CpuReading before = cpu ? cpuReading(shared->pool()) : CpuReading{};
      into.push_back(millisecondsOf(work));
      if (!cpu) return;
      const CpuReading after = cpuReading(shared->pool());
      if (after.endedSince(before)) return;
      cpu->milliseconds += after.milliseconds - before.milliseconds;
      ++cpu->reads;
    };
    for (int r = 0; r < repeat; ++r) {
      timed(here, &cpuHere, [&] { c.here(); });
      vips_concurrency_set(vipsThreads);
      timed(single, nullptr, [&] { c.here(); });
      vips_concurrency_set(threads);
      timed(there, &cpuThere, [&] { c.there(shared); });
    }
    for (int r = 0; r < colds; ++r) {
      const std::shared_ptr<Decoders> fresh = freshDecoders(confinement);
      cold.push_back(millisecondsOf([&] { c.there(fresh); }));
    }
    const Spread h = spread(here), h1 = spread(single), t = spread(there), k = spread(cold);
    std::printf("%-38s %7.2f /%7.2f  %7.2f /%7.2f  %7.2f /%7.2f  %+8.2f %+7.1f%%  %8.2f   %7.2f /%7.2f  %s\n",
                c.name.c_str(), h.p50, h.p90, h1.p50, h1.p90, t.p50, t.p90, t.p50 - h.p50,
                100.0 * (t.p50 - h.p50) / h.p50, k.p50, cpuHere.milliseconds / std::max(cpuHere.reads, 1),
                cpuThere.milliseconds / std::max(cpuThere.reads, 1), same ? "yes" : "NO");
  }
}

// Where the hop's time goes: the start of a decoder in namespaces and under the filter alone, an
// exchange that carries nothing, and for each answer its text, its passage over the socket and its
// parse and check.
void hopParts(const std::vector<DecodeCase>& cases, int repeat, const Confinement& detected) {
  std::printf("decoder: parts of the hop\n");
  const auto line = [](const std::string& name, const std::vector<double>& ms, const char* more = "") {
    const Spread s = spread(ms);
    std::printf("%-54s p50 %8.3f ms   p90 %8.3f ms%s\n", name.c_str(), s.p50, s.p90, more);
  };
  // The two confinements take turns, so that both see the same load.
  std::vector<Confinement> confinements;
  if (detected.kind() == Confinement::Kind::namespaces) {
    confinements.push_back(detected);
  } else {
    std::printf("%-54s none here: %s\n", "a decoder's start in namespaces", detected.why().c_str());
  }
  confinements.push_back(Confinement::filterOnly("bench"));
  std::vector<std::vector<double>> starts(confinements.size());
  for (int r = 0; r < std::max(3, std::min(repeat, 10)); ++r) {
    for (size_t c = 0; c < confinements.size(); ++c) {
      const std::shared_ptr<Decoders> fresh = freshDecoders(confinements[c]);
      starts[c].push_back(
          millisecondsOf([&] { fresh->pool().acquire(SteadyClock::now() + std::chrono::seconds(20)); }));
    }
  }
  for (size_t c = 0; c < confinements.size(); ++c) {
    line(confinements[c].kind() == Confinement::Kind::namespaces ? "a decoder's start in namespaces, spawn to ready"
                                                                 : "a decoder's start, filter alone, spawn to ready",
         starts[c]);
  }

  const std::shared_ptr<Decoders> kept = freshDecoders(detected, INT_MAX);
  std::vector<double> ms;
  for (int r = 0; r < std::max(repeat, 100) + 1; ++r) {
    ms.push_back(millisecondsOf([&] {
      const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
      std::optional<DecoderPool::Lease> lease = kept->pool().acquire(deadline);
      if (!lease) return;
      const json request = {{"op", "duration"}, {"cpu", 11}, {"n", (*lease)->number()}};
      (*lease)->exchange(request.dump(), {}, -1, deadline);
    }));
  }
  ms.erase(ms.begin());  // the decoder's start
  line("an exchange that carries nothing (lease, ask, answer)", ms);

  for (const DecodeCase& c : cases) {
    if (!c.answer) continue;
    json answer = c.answer(c.here());
    answer["n"] = 1;  // as a decoder numbers its answer
    const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    std::vector<double> dump, wire, parse;
    bool believed = true;
    for (int r = 0; r < std::max(repeat, 20); ++r) {
      dump.push_back(millisecondsOf([&] { answer.dump(-1, ' ', false, json::error_handler_t::replace); }));
      wire.push_back(wireMilliseconds(text));
      parse.push_back(millisecondsOf([&] {
        const std::optional<json> back = answers::parse(text);
        believed = believed && back;
        if (!back) return;
        if (back->contains("image")) {
          believed = believed && answers::imageObject((*back)["image"], AttachmentCaps::totalImageBytes,
                                                      answers::Origin::attachment);
        }
        if (back->contains("fields")) {
          int64_t budget = AttachmentCaps::totalImageBytes;
          believed = believed && answers::pdfFields((*back)["fields"], budget);
        }
      }));
    }
    std::printf("%-38s answer %7.1f KB: text %6.3f ms, socket %6.3f ms, parse and check %6.3f ms%s\n",
                c.name.c_str(), static_cast<double>(text.size()) / 1e3, spread(dump).p50, spread(wire).p50,
                spread(parse).p50, believed ? "" : "  NOT BELIEVED");
  }

  // Answers a taken-over decoder might give, as large as an answer may be: what refusing them costs.
  std::string wide = R"({"n":1,"x":[)", padded = R"({"image":{"mediaType":"image/jpeg","data":"/9j/4AAQ","width":8,"height":8},"n":1,"pad":[)";
  for (std::string* a : {&wide, &padded}) {
    const std::string fill = a == &wide ? "{}," : "1,";
    while (a->size() + fill.size() + 2 < DecoderProcess::kMaxAnswerBytes) *a += fill;
    a->back() = ']';
    *a += "}";
  }
  for (const auto& [name, text] : {std::pair{"12 MiB of empty objects", &wide}, std::pair{"a picture padded to 12 MiB", &padded}}) {
    std::vector<double> parse;
    bool refused = true;
    for (int r = 0; r < std::max(repeat, 20); ++r)
      parse.push_back(millisecondsOf([&] { refused = refused && !answers::parse(*text); }));
    std::printf("%-38s answer %7.1f KB: parse and refuse %6.3f ms%s\n", name, static_cast<double>(text->size()) / 1e3,
                spread(parse).p50, refused ? "" : "  NOT REFUSED");
  }
}

// The decoder program and libvips, which every decoding part needs.
void requireDecoding() {
  if (!std::filesystem::exists(Decoders::defaultProgram())) {
    std::fprintf(stderr, "no decoder at %s: build zelk-messages-decoder\n", Decoders::defaultProgram().c_str());
    std::exit(1);
  }
  if (!ImageSource::prepare()) {
    std::fprintf(stderr, "libvips did not start\n");
    std::exit(1);
  }
}

void decoder(const Options& o) {
  requireDecoding();
  std::printf("decoder: making the inputs\n");
  fixtures::TempDir dir;
  const std::vector<DecodeCase> cases = decodeCases(dir);
  const Confinement confinement = Confinement::detect(Decoders::defaultLinkProgram());
  compareReads(cases, o.repeat, o.vipsThreads, confinement);
  hopParts(cases, o.repeat, confinement);
}

// --- fairness --------------------------------------------------------------------------------

// The sender of the hostile PDFs, and the sender of the ordinary photo (the page of previews is
// from the preview chat's senders).
constexpr const char* kSlowSender = "handle:+15550009999";
constexpr const char* kOrdinarySender = "handle:+15550002222";
// How long a slow read waits for a decoder before it gives up: past the time the ordinary reads
// are made and before the first slow reads reach their deadline, so that no round outlives the
// slow reads that hold decoders (with the server's two minutes, 40 reads would take a decoder in
// turn for 20 s each).
constexpr std::chrono::seconds kSlowReadWait{15};
// How long the slow reads hold their decoders before the ordinary reads begin: longer than an
// ordinary picture takes, so that every one counts as slow.
constexpr std::chrono::seconds kHeldBefore{3};

// Hostile PDFs from `senders` senders, `each` of each, each a file of its own (a file that failed
// once is answered at once after), read through the attachment reader with its usual 20 s, each
// on a thread of its own. Joined when it goes.
class SlowReads {
 public:
  SlowReads(const std::shared_ptr<Decoders>& decoders, const fixtures::TempDir& dir, int senders, int each) {
    const std::string hostile = fixtures::makeEmptySubtreesFirst(40);
    for (int s = 0; s < senders; ++s) {
      for (int i = 0; i < each; ++i) {
        const std::string name = "hostile" + std::to_string(s) + "-" + std::to_string(i) + ".pdf";
        AttachmentRef ref = attachmentAt(dir.write(name, hostile), name, "pdf", "application/pdf");
        ref.sender = kSlowSender + std::to_string(s);
        threads_.emplace_back([decoders, ref] {
          try {
            AttachmentReader(nullptr, decoders).read(ref, std::nullopt);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "a slow read failed: %s\n", e.what());
          }
        });
      }
    }
  }
  ~SlowReads() {
    for (std::thread& t : threads_) t.join();
  }
  SlowReads(const SlowReads&) = delete;
  SlowReads& operator=(const SlowReads&) = delete;

 private:
  std::vector<std::thread> threads_;
};

// The ordinary sender's reads under one load, over every round.
struct Ordinary {
  int senders = 0;  // slow senders
  int slow = 0;     // slow reads of each
  bool together = false;  // the ordinary reads come as soon as the slow ones hold their decoders
  std::vector<double> photo{}, page{};
  int heldLeast = INT_MAX;  // the fewest decoders the slow reads held while these were made
  bool same = true;
  bool stillHeld = true;  // the slow reads held them until these were done
};

void fairness(const Options& o) {
  requireDecoding();
  std::printf("fairness: making the inputs\n");
  fixtures::TempDir dir;
  AttachmentRef photoRef = attachmentAt(cameraJpeg(photo(4000, 3000), dir), "IMG_0001.jpg", "image", "image/jpeg");
  photoRef.sender = kOrdinarySender;
  const std::string db = dir.file(kPreviewDb);
  writePreviewChat(db, 10);

  const Confinement confinement = Confinement::detect(Decoders::defaultLinkProgram());
  auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{.program = Decoders::defaultProgram(),
                                                                  .linkProgram = Decoders::defaultLinkProgram(),
                                                                  .confinement = confinement,
                                                                  .maxWait = kSlowReadWait});
  pool->setLog(nullptr);
  const auto decoders = std::make_shared<Decoders>(pool);
  const int size = pool->options().size, ceiling = pool->mediaCeiling();
  // A sender may hold all but one of the decoders its lane may run.
  const int mostHeld = std::max(1, ceiling - 1);

  const AttachmentReader reader(nullptr, decoders);
  const auto readPhoto = [&] { return reader.read(photoRef, std::nullopt); };
  const auto readLinks = [&] { return readPage(db, linksThrough(decoders)); };
  const json photoAlone = readPhoto(), pageAlone = readLinks();
  const bool complete = photoAlone.value("images", json::array()).size() == 1 &&
                        pageAlone.dump().find("https://www.example.com/articles/") != std::string::npos;

  const int rounds = std::min(o.repeat, 5);
  const int reads = (o.repeat + rounds - 1) / rounds;
  std::printf("fairness: one client reads the 12 MP JPEG of sender %s and thread.read of 10 previews, %d rounds "
              "of %d, alone and while it has hostile PDFs of sender %s<n> in flight (%d s each, a thread each, a "
              "decoder each held %lld s first); decoders confined by %s, %d media decoders (at most %d, %d for "
              "one sender); a waiting slow read gives up after %lld s\n",
              kOrdinarySender, rounds, reads, kSlowSender, static_cast<int>(AttachmentTimeouts{}.pdf.count() / 1000),
              static_cast<long long>(kHeldBefore.count()), confinement.name(), size, ceiling, mostHeld,
              static_cast<long long>(kSlowReadWait.count()));

  std::vector<Ordinary> loads = {{.senders = 0},
                                 {.senders = 1, .slow = 2},
                                 {.senders = 1, .slow = 40},
                                 {.senders = 1, .slow = 2, .together = true},
                                 {.senders = 1, .slow = 40, .together = true},
                                 {.senders = 2, .slow = 1},
                                 {.senders = 2, .slow = 1, .together = true}};
  for (int round = 0; round < rounds; ++round) {
    for (Ordinary& load : loads) {
      {
        // The decoder a running server keeps for the ordinary sender, idle: a round starts as the
        // last one's slow reads left it, each of their decoders ended at its deadline.
        std::optional<DecoderPool::Lease> warm =
            pool->acquire({.sender = kOrdinarySender}, SteadyClock::now() + std::chrono::seconds(20));
      }
      fixtures::TempDir files;  // fresh files each round: the last round's failed
      SlowReads slow(decoders, files, load.senders, load.slow);
      const size_t held = static_cast<size_t>(load.senders * std::min(load.slow, mostHeld));
      if (load.senders > 0) {
        const auto giveUp = SteadyClock::now() + std::chrono::seconds(30);
        while (pool->busy() < held && SteadyClock::now() < giveUp)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!load.together) std::this_thread::sleep_for(kHeldBefore);
        load.heldLeast = std::min(load.heldLeast, static_cast<int>(pool->busy()));
      }
      for (int i = 0; i < reads; ++i) {
        json got;
        load.photo.push_back(millisecondsOf([&] { got = readPhoto(); }));
        load.same = load.same && got == photoAlone;
        load.page.push_back(millisecondsOf([&] { got = readLinks(); }));
        load.same = load.same && got == pageAlone;
      }
      if (load.senders > 0) {
        const int now = static_cast<int>(pool->busy());
        load.stillHeld = load.stillHeld && now >= static_cast<int>(held);
        load.heldLeast = std::min(load.heldLeast, now);
      }
    }
  }

  std::printf("%-32s %-19s %-13s %-19s %-13s %-14s %s\n", "ordinary reads", "JPEG p50/p90 ms", "x alone",
              "page p50/p90 ms", "x alone", "slow held", "same result");
  const Spread photoBase = spread(loads[0].photo), pageBase = spread(loads[0].page);
  for (const Ordinary& load : loads) {
    const Spread p = spread(load.photo), l = spread(load.page);
    std::string name = "alone";
    if (load.senders > 0) {
      name = load.senders == 1 ? std::to_string(load.slow) + " slow reads" : std::to_string(load.senders) + " slow senders";
      name += load.together ? ", just arrived" : ", held 3 s";
    }
    const std::string held = load.senders == 0 ? "" : std::to_string(load.heldLeast) + (load.stillHeld ? ", all along" : ", NOT all along");
    std::printf("%-32s %7.2f / %7.2f   %5.2f / %5.2f  %7.2f / %7.2f   %5.2f / %5.2f  %-14s %s\n", name.c_str(), p.p50,
                p.p90, p.p50 / photoBase.p50, p.p90 / photoBase.p90, l.p50, l.p90, l.p50 / pageBase.p50,
                l.p90 / pageBase.p90, held.c_str(), load.same && complete ? "yes" : "NO");
  }
}


// --- senders ---------------------------------------------------------------------------------

// `chats` chats, each with a message of its own before a last message that is only a link
// preview, from a sender of its own; and one chat of `previews` previews from `previewSenders`
// senders in turn (a group chat).
void writeSenderChats(const std::string& path, int chats, int previews, int previewSenders) {
  FixtureDb fx(path);
  fx.exec("PRAGMA synchronous = OFF");
  fx.exec("BEGIN");
  for (int c = 0; c < chats; ++c) {
    const std::string handle = "+1555002" + std::to_string(1000 + c);
    const int64_t chat = fx.addChat({.guid = "iMessage;-;" + handle, .identifier = handle, .handles = {handle}});
    fx.addMessage({.chat = chat, .text = "have a look at this", .date = nanosAgo(7200.0 - c), .sender = handle});
    fx.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = nanosAgo(3600.0 - c), .sender = handle,
                   .balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = previewPayload(c)});
  }
  std::vector<std::string> group;
  for (int s = 0; s < previewSenders; ++s) group.push_back("+1555003" + std::to_string(1000 + s));
  const int64_t chat = fx.addChat({.guid = "iMessage;+;chat-of-senders", .identifier = "chat-of-senders",
                                   .handles = group});
  for (int i = 0; i < previews; ++i) {
    fx.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = nanosAgo(1800.0 - i),
                   .sender = group[static_cast<size_t>(i % previewSenders)],
                   .balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = previewPayload(i)});
  }
  fx.exec("COMMIT");
}

void senders(const Options& o) {
  requireDecoding();
  std::printf("senders: making the inputs\n");
  fixtures::TempDir dir;
  const std::string db = dir.file("senders.db");
  writeSenderChats(db, 20, 100, 2);
  const std::shared_ptr<Decoders> shared = Decoders::shared();
  std::printf("senders: through the shared decoders, confined by %s; %d runs each after one\n",
              shared->pool().state().confinement.c_str(), o.repeat);
  bool complete = true;
  timeRuns("threads.recent, 20 previews from 20 senders", o.repeat, [&] {
    ChatStore s(db, fixedNow);
    const json threads = s.recentThreads(20, 1, Visibility::all(), false);
    complete = complete && threads.dump().find("https://www.example.com/articles/") != std::string::npos;
  });
  timeRuns("thread.read, 100 previews from 2 senders", o.repeat, [&] {
    ChatStore s(db, fixedNow);
    const json page = s.readThread("iMessage;+;chat-of-senders", std::nullopt, 100, std::nullopt, 1, Visibility::all());
    complete = complete && page.dump().find("https://www.example.com/articles/") != std::string::npos;
  });
  if (!complete) std::printf("senders: NOT every preview gave its address\n");

  // A read for a sender whose decoder is kept, against a read for a sender read for the first
  // time (a decoder forked for it), alternating.
  const std::string jpeg = cameraJpeg(photo(4000, 3000), dir);
  const std::string docx = dir.write("notes.docx", notesDocx());
  struct Read {
    const char* name;
    AttachmentRef ref;
  } reads[] = {
      {"12 MP JPEG", attachmentAt(jpeg, "IMG_0001.jpg", "image", "image/jpeg")},
      {".docx", attachmentAt(docx, "notes.docx", "document",
                             "application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
  };
  std::printf("%-44s %-22s %-22s %s\n", "read", "kept p50/p90 ms", "new sender p50/p90 ms", "new - kept at p50");
  // A decoder's start from its zygote, when no spare is ready: fork to ready.
  {
    std::vector<double> starts;
    for (int i = 0; i < std::max(o.repeat, 10); ++i) {
      const std::shared_ptr<Decoders> fresh = freshDecoders(shared->pool().state().confinement == "namespaces"
                                                                ? Confinement::detect(Decoders::defaultLinkProgram())
                                                                : Confinement::filterOnly("bench"));
      fresh->pool().acquire({.sender = "a"}, SteadyClock::now() + std::chrono::seconds(20));  // the zygote
      starts.push_back(millisecondsOf(
          [&] { fresh->pool().acquire({.sender = "b"}, SteadyClock::now() + std::chrono::seconds(20)); }));
    }
    const Spread st = spread(starts);
    std::printf("%-44s p50 %8.2f ms   p90 %8.2f ms\n", "a decoder's start from its zygote", st.p50, st.p90);
  }
  int fresh = 0;
  for (Read& r : reads) {
    std::vector<double> kept, first;
    const AttachmentReader reader(nullptr, shared);
    r.ref.sender = "handle:+15550004444";
    reader.read(r.ref, std::nullopt);  // its decoder, kept
    for (int i = 0; i < o.repeat; ++i) {
      r.ref.sender = "handle:+15550004444";
      kept.push_back(millisecondsOf([&] { reader.read(r.ref, std::nullopt); }));
      r.ref.sender = "handle:+1555100" + std::to_string(10000 + fresh++);
      // A new sender comes after the last one's read: the spare that read took is replaced by then.
      awaitSpares(shared->pool());
      first.push_back(millisecondsOf([&] { reader.read(r.ref, std::nullopt); }));
    }
    const Spread k = spread(kept), f = spread(first);
    std::printf("%-44s %8.2f / %8.2f    %8.2f / %8.2f    %+8.2f ms\n", r.name, k.p50, k.p90, f.p50, f.p90, f.p50 - k.p50);
  }
  // What the zygotes hold: the resident memory of each zygote with its sandbox's own processes
  // (its decoders left out), and the zygote's private memory (the largest of them).
  const std::vector<pid_t> decoders = shared->pool().running();
  for (pid_t zygote : shared->pool().zygotes()) {
    if (zygote <= 0) continue;
    std::vector<pid_t> tree = {zygote};
    for (size_t i = 0; i < tree.size(); ++i) {
      std::ifstream children("/proc/" + std::to_string(tree[i]) + "/task/" + std::to_string(tree[i]) + "/children");
      for (pid_t child; children >> child;) {
        if (std::find(decoders.begin(), decoders.end(), child) == decoders.end()) tree.push_back(child);
      }
    }
    double resident = 0, own = 0;
    for (pid_t pid : tree) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) resident += std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("RssAnon:", 0) == 0) own = std::max(own, std::atof(line.c_str() + 8) / 1024);
      }
    }
    std::printf("zygote %d: %.1f MiB resident with its sandbox, %.1f MiB of it its own\n", zygote, resident, own);
  }
}


// --- previews --------------------------------------------------------------------------------

// A group chat's page of 100 link previews from 40 senders, as thread.read reads it with the
// store's own times, and the same page with the previews of 1, 5 or 40 hostile senders in front
// of them (oldest, so their senders come first): senders whose link decoders answer after 1.9 s,
// never answer, spin, or answer 11 MB. The link decoders are messagesd_slow_decoder, which reads a
// real preview as zelk-messages-link-decoder does and acts a taken-over decoder's part where the
// payload says so. Each case has fresh decoders (warmed by a read of a friend's chat of 10
// previews) and three views; while the first runs, another client reads the friend's chat.
// Then a page of 100 previews whose links are each one grapheme of 1 MB.

constexpr const char* kGroupChat = "iMessage;+;chat-of-strangers";
constexpr const char* kFriendChat = "iMessage;-;+15550009999";
constexpr int kLegitSenders = 40;

std::string slowDecoderProgram() {
  std::error_code error;
  return (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "messagesd_slow_decoder").string();
}

// A keyed archive whose only address is `url`.
Bytes linkOnlyPayload(const std::string& url) {
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_array_append_item(objects, plist_new_string(url.c_str()));
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$objects", objects);
  return binaryOf(root);
}

// The group chat: `hostile` previews of `word`, one from each of as many senders, then 100 -
// `hostile` real previews from kLegitSenders senders in turn; and the friend's chat.
void writeStrangersChat(const std::string& path, int hostile, const std::string& word) {
  FixtureDb fx(path);
  fx.exec("PRAGMA synchronous = OFF");
  std::vector<std::string> group;
  for (int s = 0; s < kLegitSenders + hostile; ++s) group.push_back("+1555004" + std::to_string(1000 + s));
  const int64_t chat = fx.addChat({.guid = kGroupChat, .identifier = "chat-of-strangers", .handles = group});
  const int64_t friendChat =
      fx.addChat({.guid = kFriendChat, .identifier = "+15550009999", .handles = {"+15550009999"}});
  fx.exec("BEGIN");
  for (int i = 0; i < 100; ++i) {
    const bool bad = i < hostile;
    const std::string& sender = bad ? group[static_cast<size_t>(kLegitSenders + i)]
                                    : group[static_cast<size_t>((i - hostile) % kLegitSenders)];
    fx.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = nanosAgo(1800.0 - i), .sender = sender,
                   .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                   .payload = bad ? Bytes(word.begin(), word.end()) : previewPayload(i)});
  }
  for (int i = 0; i < 10; ++i) {
    fx.addMessage({.chat = friendChat, .text = "\xEF\xBF\xBC", .date = nanosAgo(900.0 - i), .sender = "+15550009999",
                   .balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = previewPayload(200 + i)});
  }
  fx.exec("COMMIT");
}

// How many of a page's messages have a real preview's link.
int realLinks(const json& page) {
  int n = 0;
  for (const json& m : page.value("messages", json::array()))
    n += m.value("link", "").starts_with("https://www.example.com/articles/") ? 1 : 0;
  return n;
}

json readChat(const std::string& db, const char* chat, const std::shared_ptr<Decoders>& d) {
  ChatStore s(db, fixedNow);
  s.setLinkDecoder(linksThrough(d));
  return s.readThread(chat, std::nullopt, 100, std::nullopt, 1, Visibility::all());
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct PreviewCase {
  std::string name;
  int hostile;
  std::string word;
  std::vector<double> views[3]{};
  int fewestLinks[3] = {INT_MAX, INT_MAX, INT_MAX};
  std::vector<double> friendAlone{}, friendDuring{};
  bool friendComplete = true;
};

void previews(const Options& o) {
  const std::string program = slowDecoderProgram();
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "no %s: build messagesd_slow_decoder\n", program.c_str());
    std::exit(1);
  }
  const Confinement confinement = Confinement::detect(Decoders::defaultLinkProgram());
  const int rounds = std::min(o.repeat, 3);
  std::vector<PreviewCase> cases = {{.name = "100 real previews, 40 senders", .hostile = 0, .word = ""}};
  const std::pair<const char*, const char*> kinds[] = {
      {"slow (1.9 s)", "sleep 1.9"}, {"silent", "silent"}, {"spinning", "spin"}, {"answering 11 MB", "huge 11000000"}};
  for (const auto& [kind, word] : kinds) {
    for (int hostile : {1, 5, 40}) cases.push_back({std::to_string(hostile) + " " + kind, hostile, word});
  }
  std::printf("previews: thread.read of a group page of 100 previews, %d rounds; link decoders are %s, confined by "
              "%s; each case with fresh decoders\n",
              rounds, program.c_str(), confinement.name());
  for (int round = 0; round < rounds; ++round) {
    for (PreviewCase& c : cases) {
      fixtures::TempDir dir;
      const std::string db = dir.file("strangers.db");
      writeStrangersChat(db, c.hostile, c.word);
      auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{
          .program = Decoders::defaultProgram(), .linkProgram = program, .confinement = confinement});
      pool->setLog(nullptr);
      const auto decoders = std::make_shared<Decoders>(pool);
      const json friendPage = readChat(db, kFriendChat, decoders);
      for (int i = 0; i < 5; ++i) {
        json got;
        c.friendAlone.push_back(millisecondsOf([&] { got = readChat(db, kFriendChat, decoders); }));
        c.friendComplete = c.friendComplete && got == friendPage && realLinks(got) == 10;
      }
      for (int view = 0; view < 3; ++view) {
        std::atomic<bool> done{false};
        std::thread other;
        if (view == 0) {
          other = std::thread([&] {
            while (!done) {
              json got;
              c.friendDuring.push_back(millisecondsOf([&] { got = readChat(db, kFriendChat, decoders); }));
              c.friendComplete = c.friendComplete && got == friendPage;
            }
          });
        }
        json page;
        c.views[view].push_back(millisecondsOf([&] { page = readChat(db, kGroupChat, decoders); }));
        done = true;
        if (other.joinable()) other.join();
        c.fewestLinks[view] = std::min(c.fewestLinks[view], realLinks(page));
      }
    }
  }
  std::printf("%-34s %-22s %-11s %-11s %-11s %s\n", "page", "first view ms (links)", "second ms", "third ms",
              "friend ms", "friend ms during the first view");
  for (const PreviewCase& c : cases) {
    char first[32];
    std::snprintf(first, sizeof first, "%8.1f (%d/%d)", median(c.views[0]), c.fewestLinks[0], 100 - c.hostile);
    std::printf("%-34s %-22s %8.1f (%d) %8.1f (%d) %8.2f    %8.2f (%zu reads)%s\n", c.name.c_str(), first,
                median(c.views[1]), c.fewestLinks[1], median(c.views[2]), c.fewestLinks[2], median(c.friendAlone),
                median(c.friendDuring), c.friendDuring.size(), c.friendComplete ? "" : "  friend's page NOT whole");
  }

  // A page of 100 previews whose links are each one grapheme of 1 MB: what thread.read answers.
  fixtures::TempDir dir;
  const std::string db = dir.file("long-links.db");
  {
    FixtureDb fx(db);
    fx.exec("PRAGMA synchronous = OFF");
    const int64_t chat = fx.addChat({.guid = kFriendChat, .identifier = "+15550009999", .handles = {"+15550009999"}});
    std::string url = "https://e.example/";
    for (int i = 0; i < 520'000; ++i) url += "\xCC\x81";  // U+0301, a combining mark
    const Bytes payload = linkOnlyPayload(url);
    fx.exec("BEGIN");
    for (int i = 0; i < 100; ++i)
      fx.addMessage({.chat = chat, .text = "\xEF\xBF\xBC", .date = nanosAgo(900.0 - i), .sender = "+15550009999",
                     .balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = payload});
    fx.exec("COMMIT");
    std::printf("one-grapheme links: a payload of %zu bytes, its link %zu bytes\n", payload.size(), url.size());
  }
  const std::shared_ptr<Decoders> decoders = freshDecoders(confinement);
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < std::max(3, rounds); ++i) {
    json page;
    ms.push_back(millisecondsOf([&] {
      ChatStore s(db, fixedNow);
      s.setLinkDecoder(linksThrough(decoders));
      page = s.readThread(kFriendChat, std::nullopt, 100, std::nullopt, 1, Visibility::all());
      bytes = page.dump().size();
    }));
  }
  std::printf("%-34s p50 %8.1f ms, its answer %zu bytes\n", "100 previews with 1 MB links", median(ms), bytes);
}

// --- shares ----------------------------------------------------------------------------------

// The decoders' share of the CPU against busy processes that stand for the user's own work, on
// every CPU this process may use, in each of the kernel's two groupings:
// - one cpu control group that holds this process (the server) and twice as many busy processes
//   at nice 0 as CPUs: a friend's 800x600 JPEG from a sender with no decoder yet, that sender's
//   next photo, and a friend's page of ten link previews (another friend each round), against the
//   same reads with idle CPUs;
// - the kernel's autogroups, this process in the root group: one busy process in a session of its
//   own on each CPU, and what they keep of those CPUs alone and while one stranger's three slow
//   PDFs decode.
// A grouping that cannot be had here is left out, saying why.

// The friend's photo: a phone picture sent small.
constexpr int kSharePhotoWidth = 800, kSharePhotoHeight = 600;

struct FriendReads {
  std::vector<double> first, next, page;
  int fewestLinks = INT_MAX;
  bool complete = true;
};

void sharedGroup(const Options& o, const Confinement& confinement) {
  std::string why;
  const std::unique_ptr<CpuGroup> group = CpuGroup::make(why);
  if (!group || !group->add(::getpid())) {
    std::printf("shares in one group: left out: %s\n", group ? "this process cannot join its group" : why.c_str());
    return;
  }
  const std::vector<int> cpus = allowedCpus();
  const int busyCount = 2 * static_cast<int>(cpus.size());
  const int rounds = std::min(o.repeat, 5);
  fixtures::TempDir dir;
  const std::string jpeg = dir.file("IMG_0002.jpg");
  photo(kSharePhotoWidth, kSharePhotoHeight).write_to_file(jpeg.c_str(), vips::VImage::option()->set("Q", 90));
  const auto pageOf = [&](const std::string& handle) {
    const std::string db = dir.file(handle + ".db");
    if (!std::filesystem::exists(db)) writePreviewChat(db, 10, handle);
    return db;
  };
  std::printf("shares in one group: %zu CPUs (%s), this process and its decoders in one cpu control group with %d "
              "busy processes at nice 0 or none; %d rounds; decoders confined by %s\n",
              cpus.size(), cpuList(cpus).c_str(), busyCount, rounds, confinement.name());
  int sender = 0;
  const auto run = [&](bool busy) {
    FriendReads r;
    const std::shared_ptr<Decoders> decoders = freshDecoders(confinement);
    std::unique_ptr<BusyLoops> loops;
    if (busy) loops = std::make_unique<BusyLoops>(BusyLoops::Options{.count = busyCount, .cpus = cpus, .group = group.get()});
    const AttachmentReader reader(nullptr, decoders);
    const auto readPhoto = [&](const std::string& from) {
      AttachmentRef ref = attachmentAt(jpeg, "IMG_0002.jpg", "image", "image/jpeg");
      ref.sender = from;
      return reader.read(ref, std::nullopt);
    };
    // Zygotes and spares, as a running server has them.
    readPhoto("handle:+15550070000");
    readPage(pageOf("+15550080000"), linksThrough(decoders), "iMessage;-;+15550080000");
    for (int round = 0; round < rounds; ++round) {
      awaitSpares(decoders->pool());
      const std::string from = "handle:+1555007" + std::to_string(1000 + ++sender);
      json got;
      r.first.push_back(millisecondsOf([&] { got = readPhoto(from); }));
      r.complete = r.complete && got.value("images", json::array()).size() == 1;
      r.next.push_back(millisecondsOf([&] { got = readPhoto(from); }));
      r.complete = r.complete && got.value("images", json::array()).size() == 1;
      const std::string handle = "+1555008" + std::to_string(1000 + sender);
      const std::string db = pageOf(handle);
      r.page.push_back(millisecondsOf([&] { got = readPage(db, linksThrough(decoders), "iMessage;-;" + handle); }));
      int links = 0;
      for (const json& m : got.value("messages", json::array())) links += m.contains("link") ? 1 : 0;
      r.fewestLinks = std::min(r.fewestLinks, links);
    }
    return r;
  };
  const FriendReads idle = run(false);
  const FriendReads loaded = run(true);
  group->leave(::getpid());
  std::printf("%-22s %-26s %-26s %-26s %s\n", "CPUs", "new sender's photo ms", "next photo ms",
              "page of 10 previews ms", "fewest links");
  for (const auto& [name, r] : {std::pair<const char*, const FriendReads&>{"idle", idle}, {"busy", loaded}}) {
    const auto row = [](const std::vector<double>& ms) {
      char text[64];
      std::snprintf(text, sizeof text, "%8.1f (%.1f-%.1f)", median(ms), *std::min_element(ms.begin(), ms.end()),
                    *std::max_element(ms.begin(), ms.end()));
      return std::string(text);
    };
    std::printf("%-22s %-26s %-26s %-26s %d/10%s\n", name, row(r.first).c_str(), row(r.next).c_str(),
                row(r.page).c_str(), r.fewestLinks, r.complete ? "" : "  a photo NOT read");
  }
}

void sessions(const Options& o, const Confinement& confinement) {
  if (const std::string why = autogroupsUnavailable(); !why.empty()) {
    std::printf("shares between sessions: left out: %s\n", why.c_str());
    return;
  }
  const std::vector<int> cpus = allowedCpus();
  const int rounds = std::min(o.repeat, 5);
  constexpr auto kWindow = std::chrono::seconds(3);
  std::printf("shares between sessions: %zu CPUs (%s), a busy process in a session of its own on each, this process "
              "in the root group; what they keep over %llds alone and while one stranger's 3 slow PDFs decode; "
              "%d rounds; decoders confined by %s\n",
              cpus.size(), cpuList(cpus).c_str(), static_cast<long long>(kWindow.count()), rounds, confinement.name());
  std::vector<double> alone, kept, taken;
  // What the busy processes (and the decoders) used over the window, of all the CPUs.
  const auto shareOver = [&](const BusyLoops& loops, const std::vector<pid_t>& decoders) {
    const auto decoding = [&] {
      double total = 0;
      for (pid_t pid : decoders) total += processCpuSeconds(pid).value_or(0);
      return total;
    };
    const double busyBefore = loops.cpuSeconds(), decodingBefore = decoding();
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(kWindow);
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count() * static_cast<double>(cpus.size());
    return std::pair<double, double>((loops.cpuSeconds() - busyBefore) / wall, (decoding() - decodingBefore) / wall);
  };
  for (int round = 0; round < rounds; ++round) {
    const std::shared_ptr<Decoders> decoders = freshDecoders(confinement);
    const BusyLoops loops({.count = static_cast<int>(cpus.size()), .cpus = cpus, .onePerCpu = true, .ownSessions = true});
    alone.push_back(shareOver(loops, {}).first);
    fixtures::TempDir files;  // fresh files each round: the last round's are remembered failed
    SlowReads slow(decoders, files, 1, 3);
    // The three at work, each using the CPU.
    std::vector<pid_t> working;
    const auto giveUp = SteadyClock::now() + std::chrono::seconds(15);
    while (SteadyClock::now() < giveUp) {
      working.clear();
      for (pid_t pid : decoders->pool().running()) {
        if (processCpuSeconds(pid).value_or(0) > 0.05) working.push_back(pid);
      }
      if (working.size() >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto [busyShare, decoderShare] = shareOver(loops, working);
    kept.push_back(busyShare);
    taken.push_back(decoderShare);
    if (working.size() < 3) std::printf("  round %d: only %zu slow reads at work\n", round + 1, working.size());
    decoders->pool().finish();  // the slow reads end now
  }
  std::printf("%-34s %s\n", "", "of the CPUs, median (least-most)");
  for (const auto& [name, v] : {std::pair<const char*, const std::vector<double>&>{"busy processes, alone", alone},
                                {"busy processes, 3 slow PDFs", kept},
                                {"the stranger's decoders", taken}}) {
    std::printf("%-34s %5.1f%% (%.1f-%.1f%%)\n", name, 100 * median(v), 100 * *std::min_element(v.begin(), v.end()),
                100 * *std::max_element(v.begin(), v.end()));
  }
}

void shares(const Options& o) {
  requireDecoding();
  const Confinement confinement = Confinement::detect(Decoders::defaultLinkProgram());
  sharedGroup(o, confinement);
  sessions(o, confinement);
}

// --- grid ----------------------------------------------------------------------------------

constexpr int kGridWidth = 4032, kGridHeight = 3024, kGridTile = 512;
// An album comes from one friend.
constexpr const char* kAlbumSender = "handle:+15550003333";

// The decoders' confinement named on the command line; namespaces only where they are made here.
Confinement chosenConfinement(const std::string& name) {
  if (name == "landlock") return Confinement::landlockOnly("chosen for the bench");
  if (name == "filter") return Confinement::filterOnly("chosen for the bench");
  const Confinement detected = Confinement::detect(Decoders::defaultLinkProgram());
  if (detected.kind() != Confinement::Kind::namespaces) {
    std::fprintf(stderr, "grid: no namespaces for the decoders here: %s\n", detected.why().c_str());
    std::exit(1);
  }
  return detected;
}

void grid(const Options& o) {
  requireDecoding();
  const Confinement confinement = chosenConfinement(o.confinement);
  std::printf("grid: making the input\n");
  fixtures::TempDir dir;
  const std::string original = dir.file("IMG_0001.heic");
  fixtures::writeGridHeic(photo(kGridWidth, kGridHeight), original, kGridTile, 50);
  const auto refTo = [](const std::string& path) {
    AttachmentRef ref = attachmentAt(path, std::filesystem::path(path).filename(), "image", "image/heic");
    ref.sender = kAlbumSender;
    return ref;
  };
  const auto gavePicture = [](const json& r) {
    const json images = r.value("images", json::array());
    return images.size() == 1 && images[0].value("originalWidth", 0) == kGridWidth &&
           images[0].value("originalHeight", 0) == kGridHeight;
  };

  const std::shared_ptr<Decoders> decoders = freshDecoders(confinement);
  const AttachmentReader reader(nullptr, decoders);
  const int rounds = std::max(3, o.repeat / 5);
  std::printf("grid: a %dx%d HEIC of %dx%d tiles of %d (%s) of sender %s, through decoders confined by %s, %d media "
              "decoders (at most %d); alone %d times after one, then an album of ten copies read at once, a thread "
              "each, %d rounds\n",
              kGridWidth, kGridHeight, (kGridWidth + kGridTile - 1) / kGridTile,
              (kGridHeight + kGridTile - 1) / kGridTile, kGridTile, sizeOf(original).c_str(), kAlbumSender,
              confinement.name(), decoders->pool().options().size, decoders->pool().mediaCeiling(), o.repeat, rounds);

  std::string failure;  // what the first read that gave no picture answered
  const auto keep = [&](const json& got) {
    if (gavePicture(got)) return true;
    if (failure.empty()) failure = got.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 200);
    return false;
  };
  // Each read is of a fresh copy: a file that failed is answered at once after.
  const auto copies = [&](const fixtures::TempDir& into, int count) {
    std::vector<AttachmentRef> refs;
    for (int i = 0; i < count; ++i) {
      const std::string copy = into.file("IMG_" + std::to_string(1002 + i) + ".heic");
      std::filesystem::copy_file(original, copy);
      refs.push_back(refTo(copy));
    }
    return refs;
  };
  const bool firstWhole = keep(reader.read(refTo(original), std::nullopt));  // the pool's first decoder
  std::vector<double> alone;
  int alonePictures = 0;
  for (int i = 0; i < o.repeat; ++i) {
    const fixtures::TempDir files;
    const AttachmentRef one = copies(files, 1)[0];
    awaitSpares(decoders->pool(), 1);  // the media lane's
    json got;
    alone.push_back(millisecondsOf([&] { got = reader.read(one, std::nullopt); }));
    alonePictures += keep(got) ? 1 : 0;
  }
  const Spread a = spread(alone);
  std::printf("%-36s p50 %8.1f ms   p90 %8.1f ms   (%d runs)   %d of %d reads gave their picture%s\n",
              "12 MP grid HEIC, alone", a.p50, a.p90, o.repeat, alonePictures, o.repeat,
              firstWhole ? "" : " (the first read did NOT)");

  std::vector<double> albums;
  int reads = 0, pictures = 0;
  for (int round = 0; round < rounds; ++round) {
    const fixtures::TempDir files;
    const std::vector<AttachmentRef> album = copies(files, 10);
    std::vector<json> results(album.size());
    awaitSpares(decoders->pool(), 1);  // the media lane's
    albums.push_back(millisecondsOf([&] {
      std::vector<std::thread> clients;
      for (size_t i = 0; i < album.size(); ++i) {
        clients.emplace_back([&, i] {
          try {
            results[i] = reader.read(album[i], std::nullopt);
          } catch (const std::exception& e) {
            results[i] = json{{"exception", e.what()}};
          }
        });
      }
      for (std::thread& c : clients) c.join();
    }));
    for (const json& got : results) {
      ++reads;
      pictures += keep(got) ? 1 : 0;
    }
  }
  std::printf("%-36s p50 %8.1f ms   (%.1f-%.1f)   (%d rounds)   %d of %d reads gave their picture\n",
              "album of ten, all read", median(albums), *std::min_element(albums.begin(), albums.end()),
              *std::max_element(albums.begin(), albums.end()), rounds, pictures, reads);
  if (!failure.empty()) std::printf("a read that gave none answered: %s\n", failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      o.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--vips-threads" && i + 1 < argc) {
      o.vipsThreads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--confinement" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "namespaces" || std::string(argv[i + 1]) == "landlock" ||
                std::string(argv[i + 1]) == "filter")) {
      o.confinement = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: messagesd_read_bench [--only page|long|decoder|fairness|senders|previews|shares|grid] "
                   "[--repeat R] [--vips-threads N] [--confinement namespaces|landlock|filter]\n");
      return 2;
    }
  }
  if (o.only.empty() || o.only == "page") page(o);
  if (o.only.empty() || o.only == "long") longText(o);
  if (o.only.empty() || o.only == "decoder") decoder(o);
  if (o.only.empty() || o.only == "decoder" || o.only == "fairness") fairness(o);
  if (o.only.empty() || o.only == "decoder" || o.only == "senders") senders(o);
  if (o.only.empty() || o.only == "previews") previews(o);
  if (o.only.empty() || o.only == "shares") shares(o);
  if (o.only.empty() || o.only == "grid") grid(o);
  return 0;
}
