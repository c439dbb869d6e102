// zlvadmin, the administrator's command-line tool: one run performs one
// command against the running network extension, over the control socket and
// through the shared status segment. Results go to standard output, errors to
// standard error as one "Error: " line; the exit status is 0 or 1.
#pragma once

class CZlvAdmin {
 public:
  // The whole program: start-up checks, option parsing, the command.
  static int Main(int argc, char** argv);
};
