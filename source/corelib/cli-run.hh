// The common frame of the command-line tools' main: how failures are
// printed and what exit status they give, and the texts of getopt errors.
//
//   int main(int argc, char** argv) {
//     tulk::prepare_cli cli;
//     return tulk::run_cli(argv[0], [&] { return run(argc, argv); });
//   }
//
// Call from the main thread.
#pragma once

#include <functional>
#include <ostream>

namespace tulk {

// Runs body and returns its result. A tulk::reported_error is printed on
// stderr as "error: <msg>" and "try `<prog> --help' for more information.",
// a tulk::CliErrorMsg as "error: <msg>", any other exception as
// "fatal: <msg>"; each of these returns 1. Standard output is flushed at
// the end; when that fails after a successful body the result is 1 after
// "fatal: failed to write to standard output".
int run_cli(const char* prog, const std::function<int()>& body);

// Throws the tulk::reported_error for getopt_long's result c when it is
// ':' ("option `<word>' requires an argument") or '?' ("unrecognized option
// `<word>'"), the word being the command-line argument as written; returns
// for any other c. Give long options values of 256 and up and short ones
// their letter, so that the word can be told.
void throw_getopt_error(int c, char** argv);

// Pieces of the tools' help and version texts:
// "   or: <prog> --help|--version", its explanation and an empty line;
void print_help_alternative(std::ostream& os, const char* prog);
// the last lines of a help text: "Tulk <version>" and the home page;
void print_help_signature(std::ostream& os);
// the version text: "<tool> (Tulk) <version>", authorship and licence.
void print_tool_version(std::ostream& os, const char* tool);

}  // namespace tulk
