// Writes the playback checks' small repository to the path given.
#include <exception>
#include <iostream>

#include "playback-repo.hh"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <repo-file>\n";
    return 2;
  }
  try {
    playback_repo::write(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
