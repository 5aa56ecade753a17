/*
 * Judges the login fields while they are typed. Invalid makes the line edit refuse the change, so
 * it is kept for text that further typing cannot mend; Intermediate lets the user type on, and
 * some of these cases move the cursor to the spot in question. The repository and user checks work
 * on a copy without outer blanks and add its start offset to get back to positions in the field.
 */
#include "guilib/login-dialog.hh"

#include "corelib/ascii-tables.hh"
#include "corelib/locator.hh"

#include <algorithm>
#include <exception>
#include <string>

namespace {

bool has_space(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// The input without blanks at its ends, and where that starts.
struct stripped {
  QString text;
  int start = 0;
};

stripped strip(const QString& input) {
  int start = 0;
  while (start < input.size() && input.at(start).isSpace()) ++start;
  int end = input.size();
  while (end > start && input.at(end - 1).isSpace()) --end;
  return {input.mid(start, end - start), start};
}

// Turns the core parser's exception into a yes or no.
bool port_ok(const QString& port) {
  const std::string bytes = port.toStdString();
  try {
    tulk::parse_port(bytes.data(), bytes.size());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// What the login will do with the text: the core's parser must give a host
// and a port, so get() never fails on an accepted text.
bool locator_ok(const QString& text) {
  std::string user, host, repo;
  // Starts at 0, so a port the parser leaves unset counts as missing.
  uint16_t port = 0;
  try {
    tulk::parse_repo(text.toStdString(), user, host, port, repo);
  } catch (const std::exception&) {
    return false;
  }
  return !host.empty() && port != 0 && !repo.empty();
}

// Byte index of the first break of the name rule in t, or -1.
int name_violation(const std::string& t) {
  using tulk::AsciiTables;
  for (size_t i = 0; i < t.size(); ++i) {
    const uint8_t cls = AsciiTables::char_class(static_cast<unsigned char>(t[i]));
    // The first byte must be of class 0, later ones of class 2 at most.
    if (i == 0 ? cls != 0 : cls > 2) return static_cast<int>(i);
    if (cls == 2 && i > 0 && t[i - 1] == '.') return static_cast<int>(i);
  }
  // A final dot is reported one past the end: "ann." gives 4.
  if (!t.empty() && t.back() == '.') return static_cast<int>(t.size());
  return -1;
}

}  // namespace

QValidator::State RepoValidator::validate(QString& input, int& pos) const {
  if (input.isEmpty()) return Intermediate;
  const stripped s = strip(input);
  const QString& t = s.text;
  if (t.isEmpty()) return Intermediate;

  const int colon = t.indexOf(QLatin1Char(':'));
  if (colon == 0) {
    pos = s.start;  // the host is missing
    return Intermediate;
  }
  // Without a colon the whole text is still the host, so a blank inside is refused early.
  if (has_space(colon < 0 ? t : t.left(colon))) return Invalid;
  if (colon < 0 || colon + 1 == t.size()) return Intermediate;

  const int slash = t.indexOf(QLatin1Char('/'), colon + 1);
  if (slash == colon + 1) {
    pos = s.start + colon + 1;  // the port is missing
    return Intermediate;
  }
  // Without a slash the port runs to the end, so a bad one is refused before the slash is typed.
  // In "db:70000/x" the colon is at 2 and the slash at 8, so the 5 characters from 3 on are
  // checked and refused.
  const int port_end = slash < 0 ? t.size() : slash;
  if (!port_ok(t.mid(colon + 1, port_end - colon - 1))) return Invalid;
  if (slash < 0 || slash + 1 == t.size()) return Intermediate;
  if (has_space(t.mid(slash + 1))) return Invalid;

  if (!locator_ok(t)) return Intermediate;
  // Outer blanks leave the field only once the text is acceptable; until then the input stays as
  // typed.
  input = t;
  return Acceptable;
}

QValidator::State UserValidator::validate(QString& input, int& pos) const {
  if (input.isEmpty()) return Intermediate;
  const stripped s = strip(input);
  if (s.text.isEmpty()) return Intermediate;
  const int bad = name_violation(s.text.toStdString());
  if (bad >= 0) {
    // The cursor goes behind the offending byte but not past the input: " ann." has start 1 and
    // bad 4, and 6 is cut to the length 5.
    pos = std::min(s.start + bad + 1, static_cast<int>(input.size()));
    return Intermediate;
  }
  input = s.text;
  return Acceptable;
}

// Nothing is stripped here, as blanks may belong to a password.
QValidator::State PassValidator::validate(QString& input, int& pos) const {
  if (input.isEmpty()) return Intermediate;
  for (int i = 0; i < input.size(); ++i)
    if (input.at(i) == QLatin1Char('\n') || input.at(i) == QLatin1Char('\r')) {
      pos = i;
      return Invalid;
    }
  return Acceptable;
}
