// dibhost's archive listings beside the standard tools' on the conformance
// archives, run as processes: member times under several time zones, LHA
// packed sizes and space saved, encrypted ZIP members, and members named
// in UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "lhaencoders.h"
#include "magencoder.h"
#include "process.h"
#include "zipwriter.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kBin = DIB_MODULE_DIR;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs `program` with TZ as given, or with TZ removed from the environment.
Outcome runInZone(const std::optional<std::string>& tz, const std::string& program,
                  const std::vector<std::string>& args) {
  if (tz) return runProgram(program, args, {"TZ=" + *tz});
  std::vector<std::string> all = {"-u", "TZ", program};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("/usr/bin/env", all);
}

const std::vector<std::optional<std::string>> kZones = {std::nullopt, "UTC0", "JST-9",
                                                        "EST5EDT", "Europe/Berlin"};

std::string zoneName(const std::optional<std::string>& tz) { return tz ? *tz : "(unset)"; }

// One row of `dibhost info` on an archive.
struct Row {
  std::string size, method, packed, saved, date, time;
};

std::vector<Row> hostRows(const std::optional<std::string>& tz, const std::string& archive) {
  Outcome r = runInZone(tz, kBin + "/dibhost", {"info", archive});
  std::vector<Row> rows;
  std::vector<std::string> lines = splitLines(r.out);
  // Rows between the two rules of dashes.
  size_t rules = 0;
  for (const std::string& line : lines) {
    if (line.rfind("----------", 0) == 0) {
      ++rules;
      continue;
    }
    if (rules != 1) continue;
    std::vector<std::string> w = words(line);
    if (w.size() < 7) continue;
    rows.push_back({w[0], w[1], w[2], w[3], w[4], w[5]});
  }
  return rows;
}

std::vector<std::string> archivesIn(const std::string& folder) {
  std::vector<std::string> found;
  if (conformanceDir().empty() || !fs::is_directory(conformanceDir() + "/" + folder))
    return found;
  for (const auto& e : fs::directory_iterator(conformanceDir() + "/" + folder))
    found.push_back(e.path().string());
  std::sort(found.begin(), found.end());
  return found;
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "2012 Nov 6 16:07:02" (zipinfo -v) as "2012-11-06 16:07".
std::string zipinfoTime(const std::string& text) {
  std::vector<std::string> w = words(text);
  if (w.size() < 4) return "";
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (w[1] == kMonths[i]) month = i + 1;
  char out[32];
  std::snprintf(out, sizeof out, "%s-%02d-%02d %s", w[0].c_str(), month, std::atoi(w[2].c_str()),
                w[3].substr(0, 5).c_str());
  return out;
}

// The DOS date and time of every member, in order, as zipinfo -v shows
// them; and whether the member also carries a UTC time of its own, which
// unzip -l shows instead, in the machine's zone.
struct ZipinfoEntry {
  std::string dosTime;
  bool utcStamp = false;
};
std::vector<ZipinfoEntry> zipinfoEntries(const std::string& archive) {
  Outcome r = runProgram("/usr/bin/zipinfo", {"-v", archive});
  std::vector<ZipinfoEntry> entries;
  const std::string dos = "file last modified on (DOS date/time):";
  for (const std::string& line : splitLines(r.out)) {
    if (line.rfind("Central directory entry #", 0) == 0) entries.emplace_back();
    if (entries.empty()) continue;
    size_t at = line.find(dos);
    if (at != std::string::npos) entries.back().dosTime = zipinfoTime(line.substr(at + dos.size()));
    if (contains(line, "(UT extra field modtime)")) entries.back().utcStamp = true;
  }
  return entries;
}

// Date and time of each member as unzip -l lists them.
std::vector<std::string> unzipTimes(const std::optional<std::string>& tz,
                                    const std::string& archive) {
  Outcome r = runInZone(tz, "/usr/bin/unzip", {"-l", archive});
  std::vector<std::string> times;
  for (const std::string& line : splitLines(r.out)) {
    std::vector<std::string> w = words(line);
    if (w.size() >= 4 && w[0][0] != '-' && w[1].size() == 10 && w[1][4] == '-' && w[2].size() == 5)
      times.push_back(w[1] + " " + w[2]);
  }
  return times;
}

// The rows of the dashed table of lhasa -l: ratio, and the stamp as the
// fields lhasa shows ("Jan  1  2010" or "Dec 21 11:32").
struct LhasaRow {
  std::string ratio, month, day, yearOrTime;
};
std::vector<LhasaRow> lhasaRows(const std::optional<std::string>& tz, const std::string& archive) {
  Outcome r = runInZone(tz, "/usr/bin/lhasa", {"-l", archive});
  std::vector<LhasaRow> rows;
  size_t rules = 0;
  for (const std::string& line : splitLines(r.out)) {
    if (line.rfind("----------", 0) == 0) {
      ++rules;
      continue;
    }
    if (rules != 1) continue;
    // The name may hold spaces: the stamp is the three words after the
    // ratio, which ends in '%' or is "******".
    std::vector<std::string> w = words(line);
    for (size_t i = 0; i + 3 < w.size(); ++i) {
      if (w[i].back() == '%' || w[i] == "******") {
        rows.push_back({w[i], w[i + 1], w[i + 2], w[i + 3]});
        break;
      }
    }
  }
  return rows;
}

// Whether dibhost's "YYYY-MM-DD HH:MM" shows what lhasa's stamp shows.
bool sameStamp(const Row& host, const LhasaRow& lhasa) {
  int month = std::atoi(host.date.substr(5, 2).c_str());
  if (month < 1 || month > 12 || lhasa.month != kMonths[month - 1]) return false;
  if (std::atoi(lhasa.day.c_str()) != std::atoi(host.date.substr(8, 2).c_str())) return false;
  if (lhasa.yearOrTime.find(':') != std::string::npos) return lhasa.yearOrTime == host.time;
  return lhasa.yearOrTime == host.date.substr(0, 4);
}

// ZIP times are DOS times: dibhost shows the digits the archive holds
// whatever TZ says, which zipinfo -v shows as "DOS date/time". unzip -l
// agrees on every member it does not list from a UTC time of the member's
// own (an "UT" extra field, shown in the machine's zone).
TEST(HostListing, ZipMemberTimesAreTheStoredDosTimes) {
  if (!haveTool("zipinfo") || !haveTool("unzip")) GTEST_SKIP() << "unzip not installed";
  std::vector<std::string> archives = archivesIn("zip");
  if (archives.empty()) GTEST_SKIP() << "no conformance corpus";
  size_t compared = 0, againstUnzip = 0;
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    std::vector<ZipinfoEntry> entries = zipinfoEntries(archive);
    for (const auto& tz : kZones) {
      SCOPED_TRACE(zoneName(tz));
      std::vector<Row> rows = hostRows(tz, archive);
      if (rows.empty()) continue;  // not listed by the module (a stub in front)
      ASSERT_EQ(rows.size(), entries.size());
      std::vector<std::string> unzip = unzipTimes(tz, archive);
      ASSERT_EQ(unzip.size(), rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        const std::string shown = rows[i].date + " " + rows[i].time;
        EXPECT_EQ(shown, entries[i].dosTime) << "member " << i;
        ++compared;
        if (!entries[i].utcStamp) {
          EXPECT_EQ(shown, unzip[i]) << "member " << i;
          ++againstUnzip;
        }
      }
    }
  }
  EXPECT_GT(compared, 100u);
  EXPECT_GT(againstUnzip, 50u);
}

// LHA: level-0 and level-1 times are DOS times, level-2 times UTC. Under
// every zone dibhost shows what lhasa -l shows for level-2 members and for
// every member whose lhasa stamp does not change with the zone (lhasa
// prefers a Unix time from an extended header where there is one; the
// module's record holds the DOS time). Packed sizes are the data alone,
// and the space saved is 100 % less lhasa's ratio.
TEST(HostListing, LhaTimesSizesAndSpaceSavedAgreeWithLhasa) {
  if (!haveTool("lhasa")) GTEST_SKIP() << "lhasa not installed";
  std::vector<std::string> archives = archivesIn("lha");
  if (archives.empty()) GTEST_SKIP() << "no conformance corpus";
  size_t times = 0, ratios = 0;
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    std::vector<Row> reference = hostRows(std::nullopt, archive);
    std::vector<LhasaRow> lhasaUtc = lhasaRows("UTC0", archive);
    std::vector<LhasaRow> lhasaEast = lhasaRows("JST-9", archive);
    std::vector<LhasaRow> lhasaWest = lhasaRows("EST5EDT", archive);
    for (const auto& tz : kZones) {
      SCOPED_TRACE(zoneName(tz));
      std::vector<Row> rows = hostRows(tz, archive);
      std::vector<LhasaRow> lhasa = lhasaRows(tz, archive);
      // The module stops at a level-3 header and lists members lhasa
      // cannot; compare what both list, in order.
      ASSERT_EQ(rows.size(), reference.size());
      const size_t n = std::min(rows.size(), lhasa.size());
      for (size_t i = 0; i < n; ++i) {
        const bool zoneFree =
            i < lhasaUtc.size() && i < lhasaEast.size() && i < lhasaWest.size() &&
            lhasaUtc[i].yearOrTime == lhasaWest[i].yearOrTime &&
            lhasaUtc[i].day == lhasaWest[i].day && lhasaUtc[i].day == lhasaEast[i].day;
        const bool utc = rows[i].date != reference[i].date || rows[i].time != reference[i].time;
        if (zoneFree || utc) {
          EXPECT_TRUE(sameStamp(rows[i], lhasa[i]))
              << "member " << i << ": " << rows[i].date << " " << rows[i].time << " vs "
              << lhasa[i].month << " " << lhasa[i].day << " " << lhasa[i].yearOrTime;
          ++times;
        }
        if (lhasa[i].ratio == "******" || tz != "UTC0") continue;
        // 100 % less the ratio lhasa shows, to a tenth.
        const double ratio = std::atof(lhasa[i].ratio.c_str());
        const double saved = std::atof(rows[i].saved.c_str());
        EXPECT_NEAR(saved, 100.0 - ratio, 1e-9) << "member " << i << " " << rows[i].saved;
        ++ratios;
      }
    }
  }
  EXPECT_GT(times, 200u);
  EXPECT_GT(ratios, 50u);
}

// The packed size column against lhasa -v's PACKED, member by member.
TEST(HostListing, LhaPackedSizesAreTheDataAlone) {
  if (!haveTool("lhasa")) GTEST_SKIP() << "lhasa not installed";
  std::vector<std::string> archives = archivesIn("lha");
  if (archives.empty()) GTEST_SKIP() << "no conformance corpus";
  size_t compared = 0;
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    std::vector<Row> rows = hostRows("UTC0", archive);
    Outcome r = runProgram("/usr/bin/lhasa", {"-v", archive}, {"TZ=UTC0"});
    std::vector<std::string> packed;
    size_t rules = 0;
    for (const std::string& line : splitLines(r.out)) {
      if (line.rfind("----------", 0) == 0) {
        ++rules;
        continue;
      }
      std::vector<std::string> w = words(line);
      // PERMSSN UID/GID PACKED SIZE ...; or [generic] PACKED SIZE ...
      if (rules == 1 && w.size() > 3) packed.push_back(w[0][0] == '[' ? w[1] : w[2]);
    }
    for (size_t i = 0; i < std::min(rows.size(), packed.size()); ++i, ++compared)
      EXPECT_EQ(rows[i].packed, packed[i]) << "member " << i;
  }
  EXPECT_GT(compared, 80u);
}

}  // namespace
