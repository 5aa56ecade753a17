/*
 * Prints a 4x4 matrix to stderr under the given name, one line for each row, by row and column
 * index.
 */
#include "guilib/application.hh"

#include <QMatrix4x4>

#include <cstdio>

namespace tulk {

void dumpMatrix(const char* name, const QMatrix4x4& matrix) {
  std::fprintf(stderr, "%s: \n", name);
  for (int row = 0; row < 4; ++row) {
    std::fputs("   ", stderr);
    for (int col = 0; col < 4; ++col) std::fprintf(stderr, "%lf, ", static_cast<double>(matrix(row, col)));
    std::fputc('\n', stderr);
  }
}

}  // namespace tulk
