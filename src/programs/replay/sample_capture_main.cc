// qm-sample-capture FILE: writes the crafted sample capture.
#include <cstdio>

#include "replay/sample_capture.h"

// Exit status is 2 for a wrong argument count, 1 when the capture cannot be written, and 0 on
// success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm-sample-capture FILE\n");
    return 2;
  }
  if (!qm::replay::WriteSampleCapture(argv[1])) {
    std::fprintf(stderr, "qm-sample-capture: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
