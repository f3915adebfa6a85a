// What dibhost writes for a picture, run as a process: pictures that came
// back incomplete, the PNG's pHYs and iTXt chunks, square pixels, EXIF
// orientation, and members named in UTF-8.
#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "gifbuilder.h"
#include "lhaencoders.h"
#include "magencoder.h"
#include "picencoder.h"
#include "process.h"
#include "zipwriter.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kBin = DIB_MODULE_DIR;
const std::string kFakes = kBin + "/../host-test-modules";

Outcome host(const std::vector<std::string>& args) {
  return runProgram(kBin + "/dibhost", args, {"TZ=UTC0"});
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t lineCount(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- reading PNGs back with libpng ----

struct Png {
  uint32_t width = 0, height = 0;
  Bytes rgb;  // top down
  bool hasPhys = false;
  uint32_t xPerUnit = 0, yPerUnit = 0;
  int unit = -1;
  std::string comment;  // the iTXt "Comment"
  bool commentIsItxt = false;
};

bool readPng(const std::string& path, Png* out) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  png_uint_32 x, y;
  int unit;
  if (png_get_pHYs(png, info, &x, &y, &unit) != 0) {
    out->hasPhys = true;
    out->xPerUnit = x;
    out->yPerUnit = y;
    out->unit = unit;
  }
  const size_t rowBytes = png_get_rowbytes(png, info);
  out->rgb.assign(rowBytes * out->height, 0);
  std::vector<png_bytep> rows(out->height);
  for (uint32_t i = 0; i < out->height; ++i) rows[i] = out->rgb.data() + i * rowBytes;
  png_read_image(png, rows.data());
  png_read_end(png, info);
  png_textp texts;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(texts[i].key, "Comment") != 0) continue;
    out->comment.assign(texts[i].text, texts[i].compression == PNG_ITXT_COMPRESSION_NONE
                                           ? texts[i].itxt_length
                                           : texts[i].text_length);
    out->commentIsItxt = texts[i].compression == PNG_ITXT_COMPRESSION_NONE;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return true;
}

const uint8_t* pixelAt(const Png& png, uint32_t x, uint32_t y) {
  return png.rgb.data() + (size_t{y} * png.width + x) * 3;
}

// ---- pictures ----

// A MAG header whose right edge lies left of its left one.
Bytes brokenMag() {
  MagPicture p;
  p.resize(16, 2);
  MagEncoded e = encodeMag(p);
  e.file[e.at.header + 4] = 16;
  e.file[e.at.header + 8] = e.file[e.at.header + 9] = 0;
  return e.file;
}

// A PIC of direct colours (type 0, depth 15: pixels 3 wide to 4 high unless
// the machine list says "XSS"), or of type 15 with the aspect word given.
PicImage picImage(uint16_t width, uint16_t height, uint16_t type = 0, uint16_t aspect = 0x0101) {
  PicImage p;
  p.type = type;
  p.aspect = aspect;
  p.resize(width, height);
  return p;
}

Bytes mag(int width, int lines, const std::string& comment) {
  MagPicture p;
  p.comment = comment;
  p.resize(width, lines);
  p.palette = {{0, 0, 0}, {255, 255, 255}};
  for (size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<uint8_t>(i & 0x11);
  return encodeMag(p).file;
}

Bytes gif(uint16_t width, uint16_t height) {
  Bytes pixels = randomBytes(size_t{width} * height, 7);
  for (uint8_t& b : pixels) b &= 15;
  return gifHeader(width, height, 0xB3, 0, gifPalette(16, 7)) +
         gifImage(0, 0, width, height, 0, {}, 4, gifSubBlocks(encodeGifLzw(pixels, 4))) +
         Bytes{0x3B};
}

// A JPEG of four coloured quarters (so that any turn or mirror shows), made
// with cjpeg, with an EXIF orientation written by exiftool when given.
bool makeJpeg(const TempDir& dir, const std::string& name, int width, int height,
              int orientation = 0) {
  Bytes ppm = text("P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
  const uint8_t quarters[4][3] = {{230, 30, 30}, {30, 200, 40}, {40, 40, 220}, {240, 220, 30}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* c = quarters[(y * 2 / height) * 2 + x * 2 / width];
      ppm.insert(ppm.end(), c, c + 3);
    }
  writeFile(dir.file(name + ".ppm"), ppm);
  if (!shell("cjpeg -quality 95 " + shellQuoted(dir.file(name + ".ppm")) + " > " +
             shellQuoted(dir.file(name))))
    return false;
  return orientation == 0 ||
         shell("exiftool -q -q -overwrite_original -n -Orientation=" + std::to_string(orientation) +
               " " + shellQuoted(dir.file(name)) + " >/dev/null");
}

double meanDifference(const Png& a, const Png& b) {
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  return sum / static_cast<double>(a.rgb.size());
}

// ---- the stand-in filter's files ----

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v);
  put16(b, v >> 16);
}

// A 2 x 2 grey picture at 8 bits that the stand-in filter hands back with
// `result`; without pixels when `withPixels` is false.
Bytes fakeResult(int16_t result, bool withPixels) {
  Bytes f = text("FAKEPIC2");
  put16(f, static_cast<uint16_t>(result));
  Bytes info;
  for (uint32_t v : {40u, 2u, 2u}) put32(info, v);
  put16(info, 1);
  put16(info, 8);
  for (int i = 0; i < 6; ++i) put32(info, 0);
  for (int c = 0; c < 256; ++c) info.insert(info.end(), {uint8_t(c), uint8_t(c), uint8_t(c), 0});
  put32(f, static_cast<uint32_t>(info.size()));
  f.insert(f.end(), info.begin(), info.end());
  Bytes bits = withPixels ? Bytes{10, 20, 0, 0, 30, 40, 0, 0, 0, 0, 0, 0} : Bytes();
  put32(f, static_cast<uint32_t>(bits.size()));
  f.insert(f.end(), bits.begin(), bits.end());
  return f;
}

// A folder with dibhost, the platform library and the stand-in filter.
struct FakeInstall {
  TempDir dir;
  FakeInstall() {
    for (const char* name : {"dibhost", "libdibplatform.so"})
      fs::copy_file(kBin + "/" + name, dir.file(name));
    for (const auto& e : fs::directory_iterator(kBin))
      if (e.path().filename().string().rfind("libdibplatform.so.", 0) == 0)
        fs::copy_file(e.path(), dir.file(e.path().filename().string()));
    fs::copy_file(kFakes + "/tevani.so", dir.file("tevani.so"));
  }
  Outcome operator()(const std::vector<std::string>& args) const {
    return runProgram(dir.file("dibhost"), args, {"TZ=UTC0"});
  }
};

// ==== incomplete pictures ====

// A picture handed back with "the data ended early" or "damaged" is
// written, with one warning line and exit status 8; a result without a
// picture stays a failure and writes nothing.
TEST(HostIncomplete, WrittenWithAWarningWhenAPictureCameBack) {
  if (!fs::exists(kFakes + "/tevani.so")) GTEST_SKIP() << "stand-in modules not built";
  FakeInstall dibhost;
  TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
    int status;
    const char* message;  // "" for none
    bool written;
  } cases[] = {
      {"ended early", fakeResult(10, true), 8, "p.fpc: incomplete: the data ended early\n", true},
      {"damaged", fakeResult(3, true), 8, "p.fpc: incomplete: the data is damaged\n", true},
      {"no pixels", fakeResult(10, false), 3, "the data ended unexpectedly (end of data)", false},
      {"read error", fakeResult(6, true), 3, "(read error)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("p.fpc"), c.file);
    for (const char* out : {"p.png", "p.bmp"}) {
      fs::remove(dir.file(out));
      Outcome r = dibhost({"convert", dir.file("p.fpc"), dir.file(out)});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(lineCount(r.err), 1u) << r.err;
      EXPECT_TRUE(contains(r.err, c.message)) << r.err;
      EXPECT_EQ(fs::exists(dir.file(out)), c.written) << out;
    }
    if (!c.written) continue;
    Png png;
    ASSERT_TRUE(readPng(dir.file("p.png"), &png));
    EXPECT_EQ(png.rgb, (Bytes{30, 30, 30, 40, 40, 40, 10, 10, 10, 20, 20, 20}));
  }
}

// The real filters on cut-short files: the JPEG filter hands back the rows
// it decoded with "the data ended early"; the GIF and PIC filters complete
// a cut-short picture from the zero bits past the end and report success.
TEST(HostIncomplete, CutShortFiles) {
  TempDir dir;
  PicImage pic = picImage(64, 48);
  for (size_t i = 0; i < pic.cells.size(); ++i)
    pic.cells[i] = picColour(pic, uint8_t(i * 7), uint8_t(i * 3), uint8_t(i));
  struct Case {
    std::string name;
    Bytes whole;
    int status;
  };
  std::vector<Case> cases = {{"cut.gif", gif(64, 48), 0}, {"cut.pic", encodePic(pic).file, 0}};
  if (haveTool("cjpeg") && fs::exists(kBin + "/mosket.so") &&
      makeJpeg(dir, "whole.jpg", 256, 192))
    cases.push_back({"cut.jpg", readFile(dir.file("whole.jpg")), 8});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes cut(c.whole.begin(), c.whole.begin() + static_cast<long>(c.whole.size() * 2 / 3));
    writeFile(dir.file(c.name), cut);
    Outcome r = host({"convert", dir.file(c.name), dir.file(c.name + ".png")});
    EXPECT_EQ(r.status, c.status) << r.err;
    Png png;
    ASSERT_TRUE(readPng(dir.file(c.name + ".png"), &png));
    EXPECT_EQ(png.width * 3 / 4, png.height);
    if (c.status == 8) {
      EXPECT_EQ(lineCount(r.err), 1u);
      EXPECT_TRUE(contains(r.err, "incomplete: the data ended early")) << r.err;
    }
  }
}

TEST(HostIncomplete, BatchCountsThemApart) {
  if (!haveTool("cjpeg") || !fs::exists(kBin + "/mosket.so")) GTEST_SKIP() << "no cjpeg";
  TempDir dir;
  const std::string in = dir.file("in");
  fs::create_directories(in);
  ASSERT_TRUE(makeJpeg(dir, "whole.jpg", 256, 192));
  Bytes jpeg = readFile(dir.file("whole.jpg"));
  jpeg.resize(jpeg.size() * 2 / 3);
  writeFile(in + "/B.JPG", jpeg);
  writeFile(in + "/A.MAG", mag(16, 4, ""));
  Outcome r = host({"convert", "-o", dir.file("out"), in});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "converted 1, incomplete 1, failed 0, skipped 0\n");
  EXPECT_EQ(lineCount(r.err), 1u);
  EXPECT_TRUE(contains(r.err, "B.JPG: incomplete: the data ended early")) << r.err;
  EXPECT_TRUE(fs::exists(dir.file("out/B.JPG.png")));

  // A failure outranks it.
  writeFile(in + "/C.MAG", brokenMag());
  r = host({"convert", "-o", dir.file("out2"), in});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "converted 1, incomplete 1, failed 1, skipped 0\n");

  // The index marks it.
  r = host({"index", "-o", dir.file("index"), in});
  EXPECT_EQ(r.status, 3);
  Bytes page = readFile(dir.file("index/index.html"));
  const std::string html(page.begin(), page.end());
  EXPECT_TRUE(contains(html, "<figure class=\"incomplete\">")) << html;
  EXPECT_TRUE(contains(html, "<div class=\"mark\">incomplete: the data ended early</div>"));
  EXPECT_TRUE(fs::exists(dir.file("index/thumbs/B.JPG.png")));
}

// ==== PNG metadata ====

TEST(HostPngChunks, PixelShapeAndComment) {
  TempDir dir;
  PicImage xss = picImage(4, 2);
  xss.text = "/MM/XSS/:";
  PicImage placed = picImage(4, 2, 15, 0x0201);
  struct Case {
    const char* name;
    Bytes file;
    bool phys;
    uint32_t x, y;
    std::string comment;
  } cases[] = {
      {"PIC 3:4", encodePic(picImage(4, 2)).file, true, 3, 4, ""},
      // The PIC filter's comment is the whole text part, machine list too.
      {"PIC with XSS", encodePic(xss).file, false, 0, 0, "/MM/XSS/:"},
      {"PIC aspect 1:2", encodePic(placed).file, true, 1, 2, ""},
      {"MAG, Shift-JIS comment", mag(8, 2, "\x8E\xCA\x90\x5E\r\nline 2"), false, 0, 0,
       "\xE5\x86\x99\xE7\x9C\x9F\nline 2"},
      {"MAG, controls", mag(8, 2, "a\x1B[2Jb"), false, 0, 0, "a?[2Jb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("in"), c.file);
    Outcome r = host({"convert", dir.file("in"), dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    Png png;
    ASSERT_TRUE(readPng(dir.file("out.png"), &png));
    EXPECT_EQ(png.hasPhys, c.phys);
    if (c.phys) {
      EXPECT_EQ(png.xPerUnit, c.x);
      EXPECT_EQ(png.yPerUnit, c.y);
      EXPECT_EQ(png.unit, PNG_RESOLUTION_UNKNOWN);
    }
    EXPECT_EQ(png.comment, c.comment);
    if (!c.comment.empty()) {
      EXPECT_TRUE(png.commentIsItxt);
    }
  }
  // pngcheck, as a black box, finds the chunks well-formed.
  if (haveTool("pngcheck")) {
    writeFile(dir.file("in"), mag(8, 2, "\x8E\xCA\x90\x5E"));
    ASSERT_EQ(host({"convert", dir.file("in"), dir.file("c.png")}).status, 0);
    writeFile(dir.file("in"), encodePic(picImage(4, 2)).file);
    ASSERT_EQ(host({"convert", dir.file("in"), dir.file("p.png")}).status, 0);
    EXPECT_TRUE(shell("pngcheck -q " + shellQuoted(dir.file("c.png")) + " " +
                      shellQuoted(dir.file("p.png")) + " >/dev/null"));
  }
}

// ==== square pixels ====

TEST(HostSquarePixels, SizesAndPixels) {
  TempDir dir;
  struct Case {
    const char* name;
    PicImage image;
    uint32_t width, height;
  } cases[] = {
      {"3:4, wide pixels: more columns", picImage(4, 2), 5, 2},
      {"aspect 4:1, tall pixels: more rows", picImage(3, 2, 15, 0x0104), 3, 8},
      {"square", picImage(4, 2, 15, 0x0101), 4, 2},
      // 150 x 255 = 38,250 columns would pass 30,000: the rows go instead.
      {"1:255, too wide: fewer rows", picImage(150, 255, 15, 0xFF01), 150, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("in.pic"), encodePic(c.image).file);
    Outcome r = host({"convert", "--square-pixels", dir.file("in.pic"), dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    Png png;
    ASSERT_TRUE(readPng(dir.file("out.png"), &png));
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
    EXPECT_FALSE(png.hasPhys);
  }

  // Two pixels of 3:4 become three: the ends as they were, linear
  // interpolation between the pixel centres in the middle.
  PicImage two = picImage(2, 1);
  two.cells = {picColour(two, 200, 0, 0), picColour(two, 0, 0, 200)};
  writeFile(dir.file("two.pic"), encodePic(two).file);
  ASSERT_EQ(host({"convert", dir.file("two.pic"), dir.file("plain.png")}).status, 0);
  ASSERT_EQ(host({"convert", "--square-pixels", dir.file("two.pic"), dir.file("sq.png")}).status,
            0);
  Png plain, square;
  ASSERT_TRUE(readPng(dir.file("plain.png"), &plain));
  ASSERT_TRUE(readPng(dir.file("sq.png"), &square));
  ASSERT_EQ(square.width, 3u);
  for (int c = 0; c < 3; ++c) {
    const int left = pixelAt(plain, 0, 0)[c], right = pixelAt(plain, 1, 0)[c];
    EXPECT_EQ(pixelAt(square, 0, 0)[c], left);
    EXPECT_NEAR(pixelAt(square, 1, 0)[c], (left + right) / 2.0, 0.51);
    EXPECT_EQ(pixelAt(square, 2, 0)[c], right);
  }

  // Fewer rows: each new pixel is the mean of its column.
  PicImage tall = picImage(150, 255, 15, 0xFF01);
  const uint32_t white = picColour(tall, 255, 255, 255), black = picColour(tall, 0, 0, 0);
  for (int y = 0; y < 255; ++y)
    for (int x = 0; x < 150; ++x) tall.cell(x, y) = y % 2 == 0 ? black : white;
  writeFile(dir.file("tall.pic"), encodePic(tall).file);
  ASSERT_EQ(host({"convert", dir.file("tall.pic"), dir.file("t0.png")}).status, 0);
  ASSERT_EQ(host({"convert", "--square-pixels", dir.file("tall.pic"), dir.file("t1.png")}).status,
            0);
  Png stored, averaged;
  ASSERT_TRUE(readPng(dir.file("t0.png"), &stored));
  ASSERT_TRUE(readPng(dir.file("t1.png"), &averaged));
  ASSERT_EQ(averaged.height, 1u);
  const double mean = (128.0 * pixelAt(stored, 0, 0)[0] + 127.0 * pixelAt(stored, 0, 1)[0]) / 255;
  EXPECT_NEAR(pixelAt(averaged, 7, 0)[0], mean, 0.51);
}

// The index shows pictures in their true shape: by the size it gives the
// thumbnail on the page, or with --square-pixels by the thumbnail itself.
TEST(HostSquarePixels, IndexThumbnails) {
  TempDir dir;
  fs::create_directories(dir.file("in"));
  writeFile(dir.file("in/X.PIC"), encodePic(picImage(96, 96)).file);
  for (bool square : {false, true}) {
    SCOPED_TRACE(square);
    std::vector<std::string> args = {"index", "-o", dir.file("out"), dir.file("in")};
    if (square) args.insert(args.begin() + 1, "--square-pixels");
    Outcome r = host(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes page = readFile(dir.file("out/index.html"));
    EXPECT_TRUE(contains(std::string(page.begin(), page.end()), "width=\"128\" height=\"96\""));
    Png thumb;
    ASSERT_TRUE(readPng(dir.file("out/thumbs/X.PIC.png"), &thumb));
    EXPECT_EQ(thumb.width, square ? 128u : 96u);
    EXPECT_EQ(thumb.height, 96u);
    EXPECT_EQ(thumb.hasPhys, !square);
  }
}

// ==== EXIF orientation ====

TEST(HostOrientation, AllEightAgainstImageMagick) {
  if (!haveTool("cjpeg") || !haveTool("exiftool") || !haveTool("convert") ||
      !fs::exists(kBin + "/mosket.so"))
    GTEST_SKIP() << "cjpeg, exiftool or ImageMagick missing";
  TempDir dir;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string jpeg = "o" + std::to_string(orientation) + ".jpg";
    ASSERT_TRUE(makeJpeg(dir, jpeg, 48, 32, orientation));
    ASSERT_TRUE(shell("convert " + shellQuoted(dir.file(jpeg)) + " -auto-orient " +
                      shellQuoted(dir.file("ref.png"))));
    Outcome r = host({"convert", dir.file(jpeg), dir.file("ours.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    Png ours, ref;
    ASSERT_TRUE(readPng(dir.file("ours.png"), &ours));
    ASSERT_TRUE(readPng(dir.file("ref.png"), &ref));
    EXPECT_EQ(ours.width, ref.width);
    EXPECT_EQ(ours.height, ref.height);
    // Two JPEG decoders: alike within a little; a wrong turn is far off.
    EXPECT_LT(meanDifference(ours, ref), 3.0);

    r = host({"convert", "--no-orient", dir.file(jpeg), dir.file("kept.png")});
    ASSERT_EQ(r.status, 0);
    Png kept;
    ASSERT_TRUE(readPng(dir.file("kept.png"), &kept));
    EXPECT_EQ(kept.width, 48u);
    EXPECT_EQ(kept.height, 32u);
  }
  // The index's thumbnails are upright too.
  fs::create_directories(dir.file("in"));
  fs::copy_file(dir.file("o6.jpg"), dir.file("in/o6.jpg"));
  ASSERT_EQ(host({"index", "-o", dir.file("index"), dir.file("in")}).status, 0);
  Png thumb;
  ASSERT_TRUE(readPng(dir.file("index/thumbs/o6.jpg.png"), &thumb));
  EXPECT_EQ(thumb.width, 32u);
  EXPECT_EQ(thumb.height, 48u);
}

// ==== members named as info shows them ====

TEST(HostMemberNames, ConvertTakesTheUtf8Name) {
  TempDir dir;
  const Bytes picture = mag(8, 2, "");
  const std::string raw = "\x89\xE6\x91\x9C\\\x94\x4C.MAG";  // 画像\猫.MAG
  const std::string utf8 = "\xE7\x94\xBB\xE5\x83\x8F/\xE7\x8C\xAB.MAG";
  writeFile(dir.file("a.lzh"), lhaArchive({packedMember("-lh0-", raw, picture),
                                           packedMember("-lh0-", "\x95\x5C.TXT", text("x"))}));
  writeFile(dir.file("a.zip"), buildZip({storedEntry("\x89\xE6\x91\x9C/\x94\x4C.MAG", picture),
                                         storedEntry("\x95\x5C.TXT", text("x"))})
                                   .bytes);
  writeFile(dir.file("direct.mag"), picture);
  ASSERT_EQ(host({"convert", dir.file("direct.mag"), dir.file("direct.png")}).status, 0);
  for (const char* archive : {"a.lzh", "a.zip"}) {
    SCOPED_TRACE(archive);
    for (const std::string& name : {utf8, raw}) {
      fs::remove(dir.file("m.png"));
      Outcome r = host({"convert", dir.file(archive) + "//" + name, dir.file("m.png")});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readFile(dir.file("m.png")), readFile(dir.file("direct.png")));
    }
    // Messages name the member in UTF-8, however it was typed.
    Outcome r = host({"convert", dir.file(archive) + "//\x95\x5C.TXT", dir.file("t.png")});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "//\xE8\xA1\xA8.TXT: no module takes this file")) << r.err;
  }
}

// ==== encrypted ZIP members ====

TEST(HostEncrypted, MarkedInTheListAndRefused) {
  if (!haveTool("zip")) GTEST_SKIP() << "zip not installed";
  TempDir dir;
  writeFile(dir.file("A.MAG"), mag(8, 2, ""));
  writeFile(dir.file("PLAIN.TXT"), text("plain"));
  ASSERT_TRUE(shell("cd " + shellQuoted(dir.path()) +
                    " && zip -q -P secret e.zip A.MAG && zip -q " + "e.zip PLAIN.TXT"));
  Outcome info = host({"info", dir.file("e.zip")});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(contains(info.out, "  A.MAG  (encrypted)\n")) << info.out;
  EXPECT_TRUE(contains(info.out, "  PLAIN.TXT\n")) << info.out;

  Outcome extract = host({"extract", dir.file("e.zip"), "-d", dir.file("out")});
  EXPECT_EQ(extract.status, 3);
  EXPECT_TRUE(contains(extract.err, "A.MAG: the member is encrypted")) << extract.err;
  EXPECT_FALSE(fs::exists(dir.file("out/A.MAG")));
  EXPECT_TRUE(fs::exists(dir.file("out/PLAIN.TXT")));

  Outcome convert = host({"convert", dir.file("e.zip") + "//A.MAG", dir.file("a.png")});
  EXPECT_EQ(convert.status, 3);
  EXPECT_EQ(lineCount(convert.err), 1u);
  EXPECT_TRUE(contains(convert.err, "(encrypted)")) << convert.err;

  Outcome batch = host({"convert", "-o", dir.file("batch"), dir.file("e.zip")});
  EXPECT_EQ(batch.status, 3);
  EXPECT_TRUE(contains(batch.err, "e.zip//A.MAG: the member is encrypted")) << batch.err;
}

}  // namespace
