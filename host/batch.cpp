#include "batch.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands.h"
#include "progress.h"
#include "render.h"
#include "status.h"
#include "writers.h"

namespace dibhost {
namespace {

constexpr int kBarWidth = 30;

// The lines on standard error while jobs run: the bar (on a terminal only)
// and whole lines above it. Module messages arrive on any thread.
class Screen {
 public:
  Screen(size_t total, const char* verb)
      : terminal_(isatty(STDERR_FILENO) == 1), total_(total), verb_(verb) {}

  void line(const std::string& subject, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    clear();
    reportError(subject, message);
    draw();
  }

  void progress(size_t done) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = done;
    draw();
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear();
    open_ = false;
  }

 private:
  void clear() {
    if (drawnWidth_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", drawnWidth_, "");
    std::fflush(stderr);
    drawnWidth_ = 0;
  }

  void draw() {
    if (!terminal_ || !open_ || total_ == 0) return;
    char bar[kBarWidth + 1];
    size_t filled = done_ * kBarWidth / total_;
    for (size_t i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kBarWidth] = 0;
    int n = std::fprintf(stderr, "\r%s [%s] %zu/%zu", verb_, bar, done_, total_);
    std::fflush(stderr);
    if (n > 1 && n - 1 > drawnWidth_) drawnWidth_ = n - 1;
  }

  std::mutex mutex_;
  const bool terminal_;
  const size_t total_;
  const char* verb_;
  size_t done_ = 0;
  int drawnWidth_ = 0;
  bool open_ = true;
};

Screen* gScreen = nullptr;  // set while jobs run

void onModuleMessage(const char* text, const char* caption, uint16_t) {
  std::string subject = printable(caption ? caption : ""), message = printable(text ? text : "");
  if (gScreen != nullptr)
    gScreen->line(subject, message);
  else
    reportError(subject, message);
}

std::mutex gFolderMutex;

}  // namespace

Done Done::failed(int status, const std::string& message) {
  Done d;
  d.kind = Failed;
  d.status = status;
  d.message = message;
  return d;
}

unsigned defaultThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

bool makeFolders(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  std::lock_guard<std::mutex> lock(gFolderMutex);
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code) *error = code.message();
  return !code;
}

std::string parentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

Tally runJobs(const std::vector<Entry>& entries, unsigned threads, const char* verb,
              const Job& job) {
  const size_t n = entries.size();
  std::vector<Done> results(n);
  std::vector<char> finished(n, 0);
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable changed;
  size_t completed = 0;
  unsigned running = 0;

  Screen screen(n, verb);
  gScreen = &screen;
  SetMessageHandler(onModuleMessage);

  auto work = [&] {
    for (;;) {
      size_t i = interrupted() ? n : next++;
      if (i >= n) break;
      Done d = job(i, entries[i]);
      std::lock_guard<std::mutex> lock(mutex);
      results[i] = std::move(d);
      finished[i] = 1;
      ++completed;
      changed.notify_one();
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    changed.notify_one();
  };

  if (threads == 0) threads = 1;
  if (threads > n) threads = static_cast<unsigned>(n);
  std::vector<std::thread> pool;
  running = threads;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

  // Lines in the entries' order: each one as soon as it and all before it
  // are done.
  Tally tally;
  size_t printed = 0;
  auto account = [&](const Entry& entry, const Done& d) {
    switch (d.kind) {
      case Done::Written:
        ++tally.written;
        break;
      case Done::Incomplete:
        ++tally.incomplete;
        screen.line(entry.label, d.message);
        break;
      case Done::Skipped:
        ++tally.skipped;
        break;
      case Done::Cancelled:
        tally.cancelled = true;
        break;
      case Done::Failed:
        if (tally.failed++ == 0) tally.status = d.status;
        screen.line(entry.label, d.message);
        break;
    }
  };
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (printed < n && finished[printed]) {
        account(entries[printed], results[printed]);
        ++printed;
      }
      screen.progress(completed);
      if (running == 0) break;
      changed.wait(lock);
    }
  }
  for (std::thread& t : pool) t.join();
  screen.close();
  gScreen = nullptr;
  if (interrupted()) tally.cancelled = true;
  return tally;
}

Done decodeEntry(const ModuleSet& modules, const Entry& entry, Decoder decoder,
                 DecodedDib* decoded) {
  Opened opened = openEntry(modules, entry, &decoded->source);
  if (opened.kind == Opened::Skipped) return Done(Done::Skipped);
  if (opened.kind == Opened::Failed) {
    if (opened.status == ExitCancelled) return Done(Done::Cancelled);
    return Done::failed(opened.status, opened.message);
  }
  const Module& module = *opened.module;
  const Source& source = decoded->source;
  decoded->module = &module;
  auto call = [&](GetPictureFunction f) {
    // Progress::callback without a bar only answers Ctrl-C.
    return f == nullptr ? int16_t{ResultNotImplemented}
                        : f(source.data(), source.position(), source.inputKind(),
                            decoded->picture.info.receive(), decoded->picture.bits.receive(),
                            Progress::callback, 0);
  };
  int16_t result;
  if (decoder == Decoder::Picture) {
    result = call(module.getPicture);
  } else {
    result = call(module.getPreview);
    decoded->preview = true;
    if (result == ResultNotImplemented && decoder == Decoder::PreviewWhereOffered) {
      result = call(module.getPicture);
      decoded->preview = false;
    }
  }
  if (result == ResultOk && interrupted()) result = ResultCancelled;
  if (result == ResultCancelled) return Done(Done::Cancelled);
  DecodedPicture& p = decoded->picture;
  const bool incomplete = isIncomplete(result) && p.info.handle() != 0 && p.bits.handle() != 0;
  if (result != ResultOk && !incomplete)
    return Done::failed(exitCodeForResult(result), describeResult(result));
  decoded->result = result;

  decoded->info = std::make_unique<LockedBlock>(p.info.handle());
  decoded->bits = std::make_unique<LockedBlock>(p.bits.handle());
  if ((p.info.handle() != 0 && decoded->info->data() == nullptr) ||
      (p.bits.handle() != 0 && decoded->bits->data() == nullptr))
    return Done::failed(ExitModuleFailure, describeResult(ResultMemoryError));
  std::string why;
  if (!describeDib(decoded->info->data(), decoded->info->size(), decoded->bits->data(),
                   decoded->bits->size(), &decoded->dib, &why))
    return incomplete ? Done::failed(exitCodeForResult(result), describeResult(result))
                      : Done::failed(ExitModuleFailure, why);
  if (!incomplete) return Done(Done::Written);
  Done done(Done::Incomplete);
  done.message = incompleteReason(result);
  return done;
}

int finishRun(const char* verb, const Collection& collection, const Tally& tally) {
  size_t failed = collection.failed + tally.failed;
  std::printf("%s %zu, incomplete %zu, failed %zu, skipped %zu%s\n", verb, tally.written,
              tally.incomplete, failed, collection.skipped + tally.skipped,
              tally.cancelled ? ", cancelled" : "");
  std::fflush(stdout);
  if (tally.cancelled) {
    reportError("", describeResult(ResultCancelled));
    return ExitCancelled;
  }
  if (collection.failed != 0) return collection.status;
  if (failed != 0) return tally.status;
  return tally.incomplete != 0 ? ExitIncomplete : ExitOk;
}

namespace {

Done convertOne(const ModuleSet& modules, const Entry& entry, const BatchOptions& options) {
  DecodedDib decoded;
  Done done =
      decodeEntry(modules, entry, options.preview ? Decoder::Preview : Decoder::Picture, &decoded);
  if (done.kind != Done::Written && done.kind != Done::Incomplete) return done;
  const std::string path = options.output + "/" + entry.output, folder = parentFolder(path);
  std::string error;
  if (!makeFolders(folder, &error))
    return Done::failed(ExitWriteFailure, "cannot create the folder " + folder + ": " + error);
  if (!writePicture(path, options.bmp, *decoded.module, decoded.source, decoded.dib, options.render,
                    &error))
    return Done::failed(ExitWriteFailure, "cannot write " + path + ": " + error);
  return done;
}

}  // namespace

int runBatchConvert(const ModuleSet& modules, const BatchOptions& options) {
  Collection collection = collect(modules, options.inputs, options.recursive);
  assignOutputs(collection.entries, options.bmp ? ".bmp" : ".png");
  Tally tally =
      runJobs(collection.entries, options.threads, "converting",
              [&](size_t, const Entry& entry) { return convertOne(modules, entry, options); });
  return finishRun("converted", collection, tally);
}

}  // namespace dibhost
