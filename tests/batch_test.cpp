// dibhost over whole collections, run as a process: convert -o over a tree
// of folders and archives, and index, whose page is also rendered by a real
// browser when Chromium is installed.
#include <png.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "gifbuilder.h"
#include "lhaencoders.h"
#include "magencoder.h"
#include "piencoder.h"
#include "process.h"
#include "zipwriter.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kBin = DIB_MODULE_DIR;
const std::string kFakes = kBin + "/../host-test-modules";

// ---- running programs ----

Outcome run(const std::string& program, const std::vector<std::string>& args) {
  return runProgram(program, args);
}

Outcome host(const std::vector<std::string>& args) {
  return run(kBin + "/dibhost", args);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// ---- pictures ----

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// 16 colours at 4 bits; colour 0 black, 1 white, the rest a ramp.
Bytes mag(int width, int lines, const std::string& comment, uint32_t seed) {
  MagPicture p;
  p.comment = comment;
  p.resize(width, lines);
  p.palette = {{0, 0, 0}, {255, 255, 255}};
  for (int i = 2; i < 16; ++i)
    p.palette.push_back({uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 8)});
  Bytes noise = randomBytes(p.pixels.size(), seed);
  for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = noise[i] & 0x77;
  return encodeMag(p).file;
}

// A header whose right edge lies left of its left one.
Bytes brokenMag() {
  MagPicture p;
  p.resize(16, 2);
  MagEncoded e = encodeMag(p);
  e.file[e.at.header + 4] = 16;
  e.file[e.at.header + 8] = e.file[e.at.header + 9] = 0;
  return e.file;
}

// Columns alternating black and white.
Bytes stripes(int width, int lines) {
  MagPicture p;
  p.resize(width, lines);
  p.palette = {{0, 0, 0}, {255, 255, 255}};
  std::fill(p.pixels.begin(), p.pixels.end(), 0x01);
  return encodeMag(p).file;
}

Bytes gif(uint16_t width, uint16_t height, uint32_t seed) {
  Bytes pixels = randomBytes(size_t{width} * height, seed);
  for (uint8_t& b : pixels) b &= 15;
  return gifHeader(width, height, 0xB3, 0, gifPalette(16, seed)) +
         gifImage(0, 0, width, height, 0, {}, 4, gifSubBlocks(encodeGifLzw(pixels, 4))) +
         Bytes{0x3B};
}

Bytes pi(uint16_t width, uint16_t height) {
  return encodePi(piSamplePicture("gradient", 4, width, height)).file;
}

// ---- reading what dibhost wrote ----

struct Image {
  uint32_t width = 0, height = 0;
  Bytes rgb;
};

bool readPng(const std::string& path, Image* image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_RGB;
  image->width = png.width;
  image->height = png.height;
  image->rgb.assign(PNG_IMAGE_SIZE(png), 0);
  bool ok = png_image_finish_read(&png, nullptr, image->rgb.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}

// Every file below `dir` by its path below it, with its bytes.
std::map<std::string, Bytes> tree(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      files[fs::relative(e.path(), dir).string()] = readFile(e.path().string());
  return files;
}

std::set<std::string> names(const std::map<std::string, Bytes>& files) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : files) out.insert(name);
  return out;
}

// ---- a small collection ----

struct Picture {
  std::string output;  // below the output folder
  uint32_t width, height;
};

class BatchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string in = dir.file("in");
    fs::create_directories(in + "/sub/deep");
    fs::create_directories(in + "/many");
    add("A.MAG", mag(304, 40, "<script>alert(1)</script> & \"so\"", 1), 304, 40);
    add("sub/B.GIF", gif(40, 30, 2), 40, 30);
    add("sub/deep/C.PI", pi(64, 64), 64, 64);
    if (haveTool("cjpeg") && fs::exists(kBin + "/mosket.so")) {
      Bytes ppm = text("P6\n48 32\n255\n");
      Bytes noise = randomBytes(48 * 32 * 3, 3);
      ppm.insert(ppm.end(), noise.begin(), noise.end());
      writeFile(dir.file("c.ppm"), ppm);
      ASSERT_EQ(std::system(("cjpeg " + shellQuoted(dir.file("c.ppm")) + " > " +
                             shellQuoted(in + "/sub/deep/D.JPG"))
                                .c_str()),
                0);
      pictures.push_back({"sub/deep/D.JPG.png", 48, 32});
    }
    add("my pic #1%.mag", mag(8, 4, "", 4), 8, 4);
    for (int i = 0; i < 12; ++i) {
      std::string name = "many/P" + std::to_string(10 + i);
      if (i % 2 == 0)
        add(name + ".MAG", mag(16 + 8 * i, 10 + i, "", 10 + i), 16 + 8 * i, 10 + i);
      else
        add(name + ".GIF", gif(static_cast<uint16_t>(20 + i), 9, 10 + i), 20 + i, 9);
    }
    const Bytes e = mag(24, 6, "in a zip", 5), f = gif(33, 7, 6);
    writeFile(
        in + "/pics.zip",
        buildZip({storedEntry("CG/E.MAG", e), storedEntry("README.TXT", text("hello"))}).bytes);
    pictures.push_back({"pics.zip/CG/E.MAG.png", 24, 6});
    writeFile(in + "/pics.lzh", lhaArchive({packedMember("-lh5-", "F.GIF", f),
                                            packedMember("-lh0-", "NOTES.TXT", text("notes"))}));
    pictures.push_back({"pics.lzh/F.GIF.png", 33, 7});
    writeFile(in + "/broken.mag", brokenMag());
    writeFile(in + "/notes.txt", text("not a picture"));
    fs::create_directory_symlink(".", in + "/sub/loop");
  }

  void add(const std::string& name, const Bytes& file, uint32_t width, uint32_t height) {
    writeFile(dir.file("in/" + name), file);
    pictures.push_back({name + ".png", width, height});
  }

  std::string summary() const {
    return "converted " + std::to_string(pictures.size()) + ", incomplete 0, failed 1, skipped 3\n";
  }

  TempDir dir;
  std::vector<Picture> pictures;
};

TEST_F(BatchTree, ConvertsTheTreeAndItsArchivesPastABadFile) {
  const std::string out = dir.file("out");
  Outcome r = host({"convert", "-r", "-j", "1", "-o", out, dir.file("in")});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, summary());
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_TRUE(contains(r.err, "broken.mag: ")) << r.err;

  std::set<std::string> expected;
  for (const Picture& p : pictures) {
    expected.insert(p.output);
    Image image;
    ASSERT_TRUE(readPng(out + "/" + p.output, &image)) << p.output;
    EXPECT_EQ(image.width, p.width) << p.output;
    EXPECT_EQ(image.height, p.height) << p.output;
  }
  EXPECT_EQ(names(tree(out)), expected);

  // The same file as the single form writes.
  ASSERT_EQ(host({"convert", dir.file("in/A.MAG"), dir.file("a.png")}).status, 0);
  EXPECT_EQ(readFile(out + "/A.MAG.png"), readFile(dir.file("a.png")));

  // Without -r the subfolders stay out; BMP on request.
  const std::string flat = dir.file("flat");
  r = host({"convert", "--format", "bmp", "-o", flat, dir.file("in")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(names(tree(flat)),
            (std::set<std::string>{"A.MAG.bmp", "my pic #1%.mag.bmp", "pics.lzh/F.GIF.bmp",
                                   "pics.zip/CG/E.MAG.bmp"}));
}

TEST_F(BatchTree, SameOutputWhateverTheNumberOfThreads) {
  Outcome one = host({"convert", "-r", "-j", "1", "-o", dir.file("one"), dir.file("in")});
  Outcome eight = host({"convert", "-r", "-j", "8", "-o", dir.file("eight"), dir.file("in")});
  EXPECT_EQ(one.status, 3);
  EXPECT_EQ(eight.status, one.status);
  EXPECT_EQ(eight.out, one.out);
  EXPECT_EQ(eight.err, one.err);
  auto a = tree(dir.file("one")), b = tree(dir.file("eight"));
  EXPECT_EQ(a.size(), pictures.size());
  EXPECT_TRUE(a == b);
}

TEST(Batch, ArchiveMembersCannotLeaveTheOutputFolder) {
  TempDir dir;
  const Bytes picture = mag(8, 2, "", 1);
  writeFile(
      dir.file("z.zip"),
      buildZip({storedEntry("../../evil1.mag", picture), storedEntry("a/../../evil2.mag", picture),
                storedEntry("/tmp/evil3.mag", picture), storedEntry("ok/fine.mag", picture)})
          .bytes);
  const std::string out = dir.file("o/deeper");
  Outcome r = host({"convert", "-o", out, dir.file("z.zip")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(lines(r.err), 3u) << r.err;
  for (const char* name : {"evil1.mag", "evil2.mag", "evil3.mag"})
    EXPECT_TRUE(contains(r.err, "refusing ")) << name;
  EXPECT_TRUE(contains(r.err, "evil1.mag") && contains(r.err, "evil2.mag") &&
              contains(r.err, "evil3.mag"))
      << r.err;
  EXPECT_EQ(r.out, "converted 1, incomplete 0, failed 3, skipped 0\n");
  EXPECT_EQ(names(tree(dir.path())),
            (std::set<std::string>{"z.zip", "o/deeper/z.zip/ok/fine.mag.png"}));
  EXPECT_FALSE(fs::exists("/tmp/evil3.mag.png"));
}

TEST(Batch, CommandLine) {
  TempDir dir;
  writeFile(dir.file("a.mag"), mag(8, 2, "", 1));
  writeFile(dir.file("notes.txt"), text("no picture"));
  Outcome help = host({"--help"});
  for (const char* part : {"convert -o DIR", "index FOLDER -o DIR", "-j N", "--format"})
    EXPECT_TRUE(contains(help.out, part)) << part;

  const std::string o = dir.file("o");
  const std::vector<std::vector<std::string>> usage = {
      {"convert", "-r", dir.file("a.mag"), dir.file("a.png")},
      {"convert", "-j", "2", dir.file("a.mag"), dir.file("a.png")},
      {"convert", "-o", o},
      {"convert", "-o", o, "-j", "0", dir.path()},
      {"convert", "-o", o, "-j", "two", dir.path()},
      {"convert", "-o", o, "--format", "gif", dir.path()},
      {"convert", "--format", "bmp", dir.file("a.mag"), dir.file("a.png")},
      {"index", dir.path()},
      {"index", "-o", o, dir.path(), dir.path()},
      {"index", "--preview", "-o", o, dir.path()},
      {"probe", "-o", o, dir.file("a.mag")},
  };
  for (const auto& args : usage) {
    Outcome r = host(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_TRUE(contains(r.err, "Usage:")) << r.err;
  }
  EXPECT_FALSE(fs::exists(o));

  // Named on the command line, a file no module takes is a failure; in a
  // folder it is skipped.
  struct Case {
    std::vector<std::string> inputs;
    int status;
    std::string out, message;
  } cases[] = {
      {{dir.file("notes.txt"), dir.file("a.mag")},
       2,
       "converted 1, incomplete 0, failed 1, skipped 0\n",
       "notes.txt: no module takes this file"},
      {{dir.file("missing.mag"), dir.file("a.mag")},
       6,
       "converted 1, incomplete 0, failed 1, skipped 0\n",
       "missing.mag: cannot read"},
      {{dir.path()}, 0, "converted 1, incomplete 0, failed 0, skipped 1\n", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"convert", "-o", o};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    Outcome r = host(args);
    EXPECT_EQ(r.status, c.status) << c.inputs[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(lines(r.err), c.message.empty() ? 0u : 1u) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(fs::exists(o + "/a.mag.png"));
  }
}

// Ctrl-C while a member is extracted (the stand-in extractor raises SIGINT)
// stops every worker; what was written is whole.
TEST(Batch, CtrlCCancelsTheRun) {
  if (!fs::exists(kFakes + "/drumel.so")) GTEST_SKIP() << "stand-in modules not built";
  TempDir install, dir;
  for (const char* name : {"dibhost", "libdibplatform.so", "ribsto.so"})
    fs::copy_file(kBin + "/" + name, install.file(name));
  fs::copy_file(kFakes + "/drumel.so", install.file("drumel.so"));
  Bytes archive = text("FAKEARC1");
  auto member = [&](const std::string& name, const Bytes& data) {
    archive.push_back(static_cast<uint8_t>(name.size()));
    archive.insert(archive.end(), name.begin(), name.end());
    for (int i = 0; i < 4; ++i) archive.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    archive.insert(archive.end(), data.begin(), data.end());
  };
  member("A.MAG", mag(8, 2, "", 1));
  member("STOP.MAG", text("INTERRUPT: Ctrl-C arrives while this is extracted"));
  for (int i = 0; i < 20; ++i) {
    char name[] = "M00.MAG";
    name[1] = static_cast<char>('0' + i / 10);
    name[2] = static_cast<char>('0' + i % 10);
    member(name, mag(8, 2, "", static_cast<uint32_t>(i)));
  }
  archive.push_back(0);
  writeFile(dir.file("a.fak"), archive);

  // With two workers the other one may have converted any number of the
  // members by the time the signal comes; with one, exactly the member
  // before it is written.
  for (const char* threads : {"2", "1"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    const std::string out = dir.file(std::string("out") + threads);
    Outcome r =
        run(install.file("dibhost"), {"convert", "-j", threads, "-o", out, dir.file("a.fak")});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(contains(r.out, ", cancelled\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "(cancelled)")) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    size_t written = 0;
    if (fs::exists(out)) {
      for (const auto& [name, bytes] : tree(out)) {
        Image image;
        EXPECT_TRUE(readPng(out + "/" + name, &image)) << name;
        ++written;
      }
    }
    if (std::string(threads) == "1") {
      EXPECT_EQ(written, 1u);
    }
  }
}

// ==== the index ====

std::string thumbnailPath(const std::string& output) {
  return "thumbs/" + output;
}

TEST_F(BatchTree, IndexShowsEveryPictureWithItsThumbnail) {
  writeFile(dir.file("in/sub/stripes.mag"), stripes(512, 2));
  pictures.push_back({"sub/stripes.mag.png", 512, 2});
  const std::string out = dir.file("index");
  Outcome r = host({"index", "-r", "-o", out, dir.file("in")});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(contains(r.out, "indexed " + std::to_string(pictures.size()) + ", incomplete 0, failed 1"))
      << r.out;
  const Bytes pageBytes = readFile(out + "/index.html");
  const std::string page(pageBytes.begin(), pageBytes.end());

  for (const Picture& p : pictures) {
    Image thumb;
    ASSERT_TRUE(readPng(out + "/" + thumbnailPath(p.output), &thumb)) << p.output;
    uint32_t longest = std::max(p.width, p.height);
    uint32_t width =
        longest <= 256 ? p.width : std::max(1u, (p.width * 256 + longest / 2) / longest);
    uint32_t height =
        longest <= 256 ? p.height : std::max(1u, (p.height * 256 + longest / 2) / longest);
    EXPECT_EQ(thumb.width, width) << p.output;
    EXPECT_EQ(thumb.height, height) << p.output;
  }
  for (const char* part : {"src=\"thumbs/A.MAG.png\"", "<div class=\"name\">A.MAG</div>",
                           "304 &times; 40", "4 bits per pixel", "MAG(4,8bit)",
                           "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;so&quot;",
                           "src=\"thumbs/my%20pic%20%231%25.mag.png\"", "pics.lzh//F.GIF",
                           "pics.zip//CG/E.MAG", "broken.mag", "display:grid"})
    EXPECT_TRUE(contains(page, part)) << part;
  EXPECT_FALSE(contains(page, "<script>"));
  EXPECT_FALSE(contains(page, "http"));  // nothing from outside

  // 2 x 2 source pixels, two black and two white, on each thumbnail pixel.
  Image stripesThumb;
  ASSERT_TRUE(readPng(out + "/thumbs/sub/stripes.mag.png", &stripesThumb));
  EXPECT_EQ(stripesThumb.rgb, Bytes(256 * 3, 128));
}

// The page in a real browser: every thumbnail loads and the grid draws.
TEST_F(BatchTree, IndexRendersInChromium) {
  if (!haveTool("chromium")) GTEST_SKIP() << "chromium not installed";
  // A JPEG cut short, among the first cards: its thumbnail carries the mark.
  const bool cut = haveTool("cjpeg") && fs::exists(kBin + "/mosket.so");
  if (cut) {
    Bytes ppm = text("P6\n256 192\n255\n");
    Bytes noise = randomBytes(256 * 192 * 3, 9);
    ppm.insert(ppm.end(), noise.begin(), noise.end());
    writeFile(dir.file("cut.ppm"), ppm);
    ASSERT_EQ(std::system(("cjpeg " + shellQuoted(dir.file("cut.ppm")) + " > " +
                           shellQuoted(dir.file("cut.jpg")))
                              .c_str()),
              0);
    Bytes jpeg = readFile(dir.file("cut.jpg"));
    jpeg.resize(jpeg.size() / 2);
    writeFile(dir.file("in/A2.JPG"), jpeg);
    pictures.push_back({"A2.JPG.png", 256, 192});
  }
  const std::string out = dir.file("index");
  ASSERT_EQ(host({"index", "-r", "-o", out, dir.file("in")}).status, 3);

  Bytes page = readFile(out + "/index.html");
  const std::string probe =
      "<script>addEventListener('load', () => { const all = [...document.images];"
      " const ok = all.filter(i => i.complete && i.naturalWidth > 0).length;"
      " document.body.setAttribute('data-loaded', ok + '/' + all.length); });</script>\n";
  page.insert(page.end(), probe.begin(), probe.end());
  writeFile(out + "/probe.html", page);

  TempDir profile;
  std::string browser =
      "timeout 60 chromium --headless --disable-gpu --disable-quic"
      " --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir=" +
      shellQuoted(profile.path());
  if (geteuid() == 0) browser += " --no-sandbox";
  const std::string dom = dir.file("dom.html"), shot = dir.file("shot.png");
  ASSERT_EQ(std::system((browser + " --virtual-time-budget=5000 --dump-dom " +
                         shellQuoted("file://" + out + "/probe.html") + " > " + shellQuoted(dom) +
                         " 2>/dev/null")
                            .c_str()),
            0);
  Bytes dumped = readFile(dom);
  const std::string n = std::to_string(pictures.size());
  EXPECT_TRUE(
      contains(std::string(dumped.begin(), dumped.end()), "data-loaded=\"" + n + "/" + n + "\""));

  ASSERT_EQ(std::system((browser + " --window-size=1024,768 --screenshot=" + shellQuoted(shot) +
                         " " + shellQuoted("file://" + out + "/index.html") + " >/dev/null 2>&1")
                            .c_str()),
            0);
  Image image;
  ASSERT_TRUE(readPng(shot, &image));
  EXPECT_EQ(image.width, 1024u);
  EXPECT_EQ(image.height, 768u);
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3)
    colours.insert(uint32_t{image.rgb[i]} << 16 | image.rgb[i + 1] << 8 | image.rgb[i + 2]);
  EXPECT_GT(colours.size(), 50u);  // thumbnails and text, not a blank page
  if (cut) {
    // The mark's orange, #d35400, across a good stretch of the card.
    size_t marked = 0;
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3)
      marked += std::abs(image.rgb[i] - 0xD3) < 8 && std::abs(image.rgb[i + 1] - 0x54) < 8 &&
                image.rgb[i + 2] < 8;
    EXPECT_GT(marked, 2000u);
  }
}

}  // namespace
