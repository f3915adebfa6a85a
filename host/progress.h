// The progress bar on standard error and cancellation by Ctrl-C, both driven
// through the modules' ProgressCallback.
#pragma once

#include <cstdint>
#include <string>

namespace dibhost {

// Installs the SIGINT handler: the first Ctrl-C asks the running module call
// to stop (the callback answers nonzero); a second one ends the process at
// once, as Ctrl-C normally does.
void installInterruptHandler();
bool interrupted();

// Erases the bar now on the line, if any, so that a message can be printed;
// it comes back at the next report.
void clearProgressLine();

// One bar at a time, drawn only when standard error is a terminal. Pass
// Progress::callback and userData() to a module call; the bar is erased by
// finish() (or when the object goes), so that messages start on a clean line.
class Progress {
 public:
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void start(const std::string& label);
  void finish();

  void clearLine();

  static int16_t callback(int16_t done, int16_t total, intptr_t userData);
  intptr_t userData() { return reinterpret_cast<intptr_t>(this); }

 private:
  void draw(int percent);

  bool terminal_;
  bool active_ = false;
  int shown_ = -1;         // percentage last drawn, -1 none
  size_t drawnWidth_ = 0;  // characters on the line now
  std::string label_;
};

}  // namespace dibhost
