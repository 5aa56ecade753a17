/*
 * Cuts a command line into words and launches a word list with posix_spawnp, the child's standard
 * input and output redirected to descriptors the caller passes. The launcher's argv points
 * straight into the caller's strings, so they must stay unchanged until the call returns.
 */
#include "corelib/spawn.hh"

#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <utility>

#include "corelib/print.hh"

extern char** environ;

namespace tulk {

std::vector<std::string> split_command_words(std::string_view text, std::string_view blanks) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      // A quote alone opens a word, so with a space as blank, a "" b gives three words, the middle
      // one empty. An unclosed quote runs to the end of the text.
      in_word = true;
    } else if (!quoted && blanks.find(c) != std::string_view::npos) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

pid_t spawn_piped(const std::vector<std::string>& words, int child_in, int child_out, spawn_options opts,
                  std::string_view who) {
  if (words.empty()) return -1;
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, child_in, 0);
  posix_spawn_file_actions_adddup2(&actions, child_out, 1);
  // File actions run in the order added: closing from 3 up must follow the dup2 calls, which still
  // need the original descriptors.
  if (opts.close_others) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, hence the explicit reset.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (opts.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The error comes back as the return value, not through errno.
  if (rc != 0) {
    print(who, ": cannot start ", words[0], ": ", std::strerror(rc));
    return -1;
  }
  return pid;
}

}  // namespace tulk
