/*
 * Runs the server's command-line parser over tables of argument lists and compares the error text
 * and the resulting Args with what each row expects. Both tests go through one helper that turns a
 * thrown reported_error into a string, so accepted and refused command lines are checked by the
 * same assertions. Each call starts from a fresh Args, so no case depends on an earlier one.
 */
#include "vovoro/server-cli.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/print.hh"

namespace {

using tulk::vovoro_server;

struct Parsed {
  std::string error;  // "" when accepted
  vovoro_server::Args args;
};

Parsed parse(std::vector<std::string> words) {
  // The program name goes in before any pointer is taken, since inserting moves the strings and
  // can reallocate the vector.
  words.insert(words.begin(), "tulk-vovoro");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Parsed p;
  try {
    EXPECT_FALSE(tulk::server_cli::parse(static_cast<int>(words.size()), argv.data(), p.args));
  } catch (const tulk::reported_error& e) {
    // p.args keeps whatever was set before the throw: {"-dx", "-q"} yields dir "x" together with
    // the error.
    p.error = e.what();
  }
  return p;
}

TEST(ServerCli, BindArgument) {
  const struct {
    const char* arg;
    const char* error;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"localhost:8080", "", "localhost", 8080},
      {"::1:8080", "", "::1", 8080},
      {"[::1]:443", "", "[::1]", 443},
      {"h:065535", "", "h", 65535},
      {":8080", "empty HOST", "", 0},
      {"host:", "empty PORT", "", 0},
      {"host", "wrong HOST:PORT", "", 0},
      {"", "wrong HOST:PORT", "", 0},
      {"h:0", "PORT out of range", "", 0},
      {"h:65536", "invalid PORT", "", 0},
      {"h:+80", "invalid PORT", "", 0},
      {"h:8o", "invalid PORT", "", 0},
  };
  for (const auto& c : cases) {
    const Parsed p = parse({"-b", c.arg});
    EXPECT_EQ(p.error, c.error) << c.arg;
    // A refused address must leave both fields untouched: "h:65536" has a usable host, yet host
    // stays "" and port 0.
    EXPECT_EQ(p.args.host, c.host) << c.arg;
    EXPECT_EQ(p.args.port, c.port) << c.arg;
  }
}

TEST(ServerCli, Options) {
  const struct {
    std::vector<std::string> words;
    std::string error, dir, host;
    uint16_t port;
  } cases[] = {
      {{}, "", "", "", 0},
      {{"-d", "/srv/tulk", "--bind=h:1"}, "", "/srv/tulk", "h", 1},
      {{"--dir", "a", "-d", "b", "-bx:2", "-b", "y:3"}, "", "b", "y", 3},  // the later one wins
      {{"-x"}, "unrecognized option `-x'", "", "", 0},
      {{"-dx", "-q"}, "unrecognized option `-q'", "x", "", 0},
      {{"--bogus"}, "unrecognized option `--bogus'", "", "", 0},
      {{"--help=1"}, "unrecognized option `--help=1'", "", "", 0},
      {{"-b"}, "option `-b' requires an argument", "", "", 0},
      {{"--dir"}, "option `--dir' requires an argument", "", "", 0},
      {{"extra"}, "too many arguments", "", "", 0},
      {{"-d", "x", "extra"}, "too many arguments", "x", "", 0},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.words);
    std::string words;
    for (const auto& w : c.words) words += w + " ";
    EXPECT_EQ(p.error, c.error) << words;
    EXPECT_EQ(p.args.dir, c.dir) << words;
    EXPECT_EQ(p.args.host, c.host) << words;
    EXPECT_EQ(p.args.port, c.port) << words;
  }
}

}  // namespace
