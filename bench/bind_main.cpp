// Binds the images of DIR into the PDF OUTPUT, the same way a book download
// ends, so that the binding step can be measured and checked on its own.
#include <unistd.h>

#include <cstdio>

#include "vellix/pdf.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vellix-bind DIR OUTPUT\n");
    return 2;
  }
  vellix::Error err = vellix::ImgsToPdf(argv[1], argv[2], *vellix::fdWriter(STDOUT_FILENO));
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
