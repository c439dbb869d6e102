// Alerts on the terminal: the title, the text and the buttons as numbered
// choices read from standard input. An empty answer picks the first button;
// the end of the input picks the last (Cancel, No or the only one).
#include "platform/dialogs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zlv::platform {
namespace {

// The chosen index for one answer line, or -1 when it names no button.
long ParseChoice(const char* line, size_t count) {
  while (*line == ' ' || *line == '\t') ++line;
  if (*line == '\n' || *line == '\r' || *line == '\0') return 0;
  char* end = nullptr;
  long n = std::strtol(line, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0' || n < 1 || n > static_cast<long>(count)) return -1;
  return n - 1;
}

}  // namespace

size_t ShowAlert(const std::string& title, const std::string& text, const std::vector<std::string>& buttons) {
  std::printf("\n%s\n\n%s\n\n", title.c_str(), text.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) std::printf("  %zu) %s\n", i + 1, buttons[i].c_str());
  for (;;) {
    if (buttons.size() == 1)
      std::printf("Press Enter for %s: ", buttons[0].c_str());
    else
      std::printf("Choose 1-%zu [1]: ", buttons.size());
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
      std::printf("%s\n", buttons.back().c_str());
      return buttons.size() - 1;
    }
    long choice = ParseChoice(line, buttons.size());
    if (choice < 0) continue;
    // Answers from a file or a pipe are not echoed: name the choice.
    if (!::isatty(STDIN_FILENO)) std::printf("%s\n", buttons[choice].c_str());
    return static_cast<size_t>(choice);
  }
}

}  // namespace zlv::platform
