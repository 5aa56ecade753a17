/*
 * Builds the launcher's texts. cli_help() loads a program plugin and passes it to write_help(),
 * which sorts its items into options and arguments, renders the usage line with short_form() and
 * the option list with long_form(), and lays out both sections with write_entry(). Version, usage
 * and help go to stdout, the hints that refer to the help to stderr.
 */
#include "corelib/launcher.hh"

#include <iostream>
#include <stdexcept>
#include <string>

#include "corelib/cli-run.hh"
#include "corelib/home-page.hh"

namespace tulk {
namespace {

constexpr size_t kHelpColumn = 26;

// How an item appears in the usage line.
std::string short_form(const CliOption& o) {
  const bool takes_arg = !o.arg_name.empty();
  if (o.id < 256) {
    std::string s = {'-', static_cast<char>(o.id)};
    if (takes_arg) s += o.arg_required ? o.arg_name : "[" + o.arg_name + "]";
    if (o.repeatable) s += "...";
    return s;
  }
  if (!o.long_name.empty()) {
    std::string s = "--" + o.long_name;
    if (takes_arg) s += o.arg_required ? "=" + o.arg_name : "[=" + o.arg_name + "]";
    if (o.repeatable) s += " ...";
    return s;
  }
  if (!takes_arg) throw std::runtime_error("invalid option");
  if (o.required) return o.arg_name + (o.repeatable ? "..." : "");
  return "[" + o.arg_name + (o.repeatable ? "...]" : "]");
}

// How an option appears in the Options section.
std::string long_form(const CliOption& o) {
  const bool takes_arg = !o.arg_name.empty();
  std::string s;
  if (o.id < 256) {
    s = {'-', static_cast<char>(o.id)};
    if (!o.long_name.empty()) {
      s += ", --" + o.long_name;
      if (takes_arg) s += o.arg_required ? " " + o.arg_name : "[=" + o.arg_name + "]";
    } else if (takes_arg) {
      s += o.arg_required ? " " + o.arg_name : " [" + o.arg_name + "]";
    }
  } else {
    s = "--" + o.long_name;
    if (takes_arg) s += o.arg_required ? " " + o.arg_name : "[=" + o.arg_name + "]";
  }
  if (o.repeatable) s += " ...";
  return s;
}

// Writes an entry and its help text, the help starting in column 26.
void write_entry(std::ostream& out, std::string entry, const std::string& help) {
  if (help.empty()) {
    out << entry << '\n';
    return;
  }
  const std::string indent(kHelpColumn, ' ');
  // An entry of 23 characters is padded with 3 blanks; one of 26 or more leaves no gap before the
  // help, which then starts on the next line.
  if (entry.size() < kHelpColumn)
    entry.resize(kHelpColumn, ' ');
  else
    entry += "\n" + indent;
  out << entry;
  size_t start = 0;
  bool first = true;
  // A final newline in help adds no blank line, because start then equals the size and the loop
  // ends.
  while (start < help.size()) {
    const auto lf = help.find('\n', start);
    const size_t end = lf == std::string::npos ? help.size() : lf;
    if (!first) out << '\n' << indent;
    out.write(help.data() + start, static_cast<std::streamsize>(end - start));
    first = false;
    start = end + 1;
  }
  out << '\n';
}

}  // namespace

namespace launcher_PRIV {

void write_help(std::ostream& out, const char* prog, const char* program, const Program& p) {
  std::vector<const CliOption*> options, required, arguments;
  for (const CliOption& o : p.options) {
    if (o.is_option()) {
      options.push_back(&o);
      if (o.required) required.push_back(&o);
    } else {
      arguments.push_back(&o);
    }
  }
  // The usage line is complete before anything is written, so an "invalid option" thrown by
  // short_form() leaves out untouched.
  std::string usage = std::string("usage: ") + prog + " " + program;
  // The sizes differ when at least one option is not required; such options are spelled out only
  // in the Options section.
  if (required.size() != options.size()) usage += " [<options>]";
  for (const CliOption* o : required) usage += " " + short_form(*o);
  for (const CliOption* o : arguments) usage += " " + short_form(*o);
  out << usage << "\n\n" << p.summary << '\n';
  if (!options.empty()) {
    out << "\nOptions:\n";
    for (const CliOption* o : options) write_entry(out, "    " + long_form(*o), o->help);
  }
  if (!arguments.empty()) {
    out << "\nArguments:\n";
    for (const CliOption* o : arguments) write_entry(out, "    " + o->arg_name, o->help);
  }
  out << '\n';
  print_help_signature(out);
}

}  // namespace launcher_PRIV

std::ostream& cli_version() {
  return std::cout << "Tulk " TULK_VERSION "\n"
                   << "Copyright (C) the Tulk authors.\n"
                   << "This program comes with ABSOLUTELY NO WARRANTY.\n";
}

std::ostream& cli_usage(const char* prog) {
  const std::string p = prog;
  return std::cout << "usage: " << p << " <program> [<program-arguments>]\n"
                   << "       to invoke a program\n\n"
                   << "   or: " << p << " --list\n"
                   << "       to list all available programs\n\n"
                   << "   or: " << p << " --help\n"
                   << "       to print this help\n\n"
                   << "   or: " << p << " --help <program>\n"
                   << "   or: " << p << " <program> --help\n"
                   << "       to print program specific usage\n\n"
                   << "   or: " << p << " --version\n"
                   << "       to display version information\n\n"
                   << TULK_HOMEPAGE_LINE << '\n';
}

void cli_help(const char* prog, const char* program) {
  // Declared outside the try block because the loader has to live until write_help() has finished
  // reading the plugin.
  PluginLoader loader;
  const Program* p = nullptr;
  try {
    Plugin* plugin = loader.load(std::string(program) + std::string(Program_TAG));
    if (!plugin) return;
    p = dynamic_cast<const Program*>(plugin);
    // Thrown inside the try block, so the caller sees "Failed to load program: wrong type".
    if (!p) throw std::runtime_error("wrong type");
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to load program: ") + e.what());
  } catch (...) {
    throw std::runtime_error("Failed to load program: unknown error");
  }
  // Outside the try block, so an "invalid option" keeps its own text instead of being reported as
  // a load failure.
  launcher_PRIV::write_help(std::cout, prog, program, *p);
}

std::ostream& cli_refer_usage(const char* prog, const char* program) {
  return std::cerr << "Try '" << prog << " --help " << program << "' for more information." << std::endl;
}

std::ostream& cli_refer_usage(const char* prog) {
  return std::cerr << "Try '" << prog << " --help' for more information." << std::endl;
}

int cli_parse_options(Program*, const std::vector<CliOption>&, int, char**) { return 0; }

}  // namespace tulk
