/*
 * Keeps settings in a hash map that putLine fills and getLines turns back into lines. Only
 * removeKey raises the changed flag, so adding or overwriting a setting leaves it as it was.
 */
#include "corelib/options.hh"

#include "corelib/print.hh"

namespace tulk {

Options::Options() = default;
Options::~Options() = default;

void Options::reset() {
  _values.clear();
  _changed = false;
}

void Options::putLine(const std::string& line) {
  if (line.empty() || line[0] == '#') return;
  const auto eq = line.find('=');
  // report throws, so npos never reaches the substr calls below.
  if (eq == std::string::npos) report("Wrong configuration line: ", line);
  // A repeated key replaces the earlier value; "a=b=c" stores "b=c" under "a".
  _values[line.substr(0, eq)] = line.substr(eq + 1);
}

std::vector<std::string> Options::getLines() const {
  std::vector<std::string> lines;
  lines.reserve(_values.size());
  for (const auto& [key, value] : _values) lines.push_back(key + "=" + value);
  return lines;
}

void Options::removeKey(const std::string& key) {
  if (_values.erase(key)) _changed = true;
}

}  // namespace tulk
