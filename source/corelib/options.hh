// An in-memory store of key=value settings, filled line by line and written
// back as lines, with a flag telling whether a setting was removed since the
// last reset. Not thread-safe; one owner.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace tulk {

class Options {
 public:
  Options();
  ~Options();

  // Removes every setting and clears the changed flag.
  void reset();
  bool isChanged() const { return _changed; }

  // Takes one line of a settings file: empty lines and lines starting with
  // '#' are ignored; otherwise the text before the first '=' is the key and
  // the rest the value, both untrimmed. Throws std::runtime_error
  // "Wrong configuration line: <line>" for a line without '='.
  void putLine(const std::string& line);

  // "key=value" per setting, in unspecified order.
  std::vector<std::string> getLines() const;

  // Removes the key when present and then sets the changed flag.
  void removeKey(const std::string& key);

 private:
  bool _changed = false;
  std::unordered_map<std::string, std::string> _values;
};

}  // namespace tulk
