// Reports, on stdout, what the core library computes once per process, so
// tests can run it as a child with a chosen environment or from a chosen
// folder. One command per run:
//   dirs                 selfdir, the six directories and the placement
//   home                 the home directory (or the error)
//   cache KEY            the cache directory and the cache path of KEY
//   relocate             fix_relocate, then the variables it may set
//   locale               prepare_cli, then the locale and a formatted number
//   print                debug lines from the main thread and six more
//   error-lines          error lines and debug lines from two threads at once
//   plugin SUFFIX NAME…  loads each name, then lists by SUFFIX
//   help PROGRAM         cli_help("P", PROGRAM)
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <thread>

#include "corelib/cli.hh"
#include "corelib/dirs.hh"
#include "corelib/error-line.hh"
#include "corelib/launcher.hh"
#include "corelib/plugin.hh"
#include "corelib/print.hh"

namespace {

int dirs() {
  std::cout << "selfdir=" << tulk::selfdir() << "\nbindir=" << tulk::bindir() << "\ndatadir=" << tulk::datadir()
            << "\nlibdir=" << tulk::libdir() << "\nlibexecdir=" << tulk::libexecdir()
            << "\nlocaledir=" << tulk::localedir() << "\nsysconfdir=" << tulk::sysconfdir()
            << "\nplacement=" << static_cast<int>(tulk::placement()) << "\n";
  return 0;
}

int home() {
  try {
    std::cout << "home=" << tulk::get_homedir().string() << "\n";
  } catch (const std::exception& e) {
    std::cout << "error=" << e.what() << "\n";
  }
  return 0;
}

int cache(const char* key) {
  std::cout << "cachedir=" << tulk::get_cachedir().string() << "\ncachepath=" << tulk::get_cachepath(key).string()
            << "\n";
  return 0;
}

int relocate() {
  tulk::fix_relocate();
  for (const char* name : {"GDK_PIXBUF_MODULE_FILE", "GTK_IM_MODULE_FILE", "GIO_MODULE_DIR", "XDG_DATA_DIRS",
                           "LIBINTL_RELOCATE", "XDG_CONFIG_DIRS"}) {
    const char* v = std::getenv(name);
    std::cout << name << "=" << (v ? v : "<unset>") << "\n";
  }
  return 0;
}

int locale() {
  tulk::prepare_cli cli;
  char c_number[32];
  std::snprintf(c_number, sizeof c_number, "%.1f", 1.5);
  std::ostringstream cxx_number;
  cxx_number << 1.5;
  std::cout << "LC_CTYPE=" << std::setlocale(LC_CTYPE, nullptr) << "\nLC_NUMERIC=" << std::setlocale(LC_NUMERIC, nullptr)
            << "\nprintf=" << c_number << "\nostream=" << cxx_number.str() << "\nstrtod=" << std::strtod("2.5", nullptr)
            << "\nstd::locale=" << std::locale().name() << "\n";
  return 0;
}

int print() {
  tulk::print("first");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tulk::print("second ", 2);
  // All six stay alive until the end, so none reuses another's thread id;
  // they print in turn.
  std::mutex m;
  std::condition_variable cv;
  int turn = 1;
  std::vector<std::thread> threads;
  for (int i = 1; i <= 6; ++i)
    threads.emplace_back([&, i] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return turn == i; });
      tulk::print("thread ", i);
      ++turn;
      cv.notify_all();
      cv.wait(lock, [&] { return turn > 6; });
    });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return turn > 6; });
  }
  tulk::print("main again");
  for (auto& t : threads) t.join();
  return 0;
}

// 2000 error lines of 40 parts against 2000 debug lines of another thread.
int error_lines() {
  std::thread debug([] {
    for (int i = 0; i < 2000; ++i) tulk::print("debug ", i);
  });
  for (int i = 0; i < 2000; ++i) {
    std::ostringstream parts;
    for (int k = 0; k < 40; ++k) parts << "part" << k << ' ';
    tulk::error_line("error ", i, ": ", parts.str());
  }
  debug.join();
  return 0;
}

int plugin(int argc, char** argv) {
  tulk::PluginLoader loader;
  for (int i = 1; i < argc; ++i) {
    try {
      tulk::Plugin* p = loader.load(argv[i]);
      const char* kind = !p ? "null" : dynamic_cast<tulk::Program*>(p) ? "program" : "plugin";
      std::cout << "load " << argv[i] << ": " << kind;
      if (auto* prog = dynamic_cast<tulk::Program*>(p)) std::cout << " run=" << prog->run();
      std::cout << "\n";
    } catch (const std::exception& e) {
      std::cout << "load " << argv[i] << ": error " << e.what() << "\n";
    }
  }
  std::cout << "list:";
  for (const auto& name : loader.list(argv[0])) std::cout << " " << name;
  std::cout << std::endl;
  return 0;
}

int help(const char* program) {
  try {
    tulk::cli_help("P", program);
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
    return 1;
  }
  std::cout << "returned\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "dirs") return dirs();
  if (cmd == "home") return home();
  if (cmd == "cache" && argc == 3) return cache(argv[2]);
  if (cmd == "relocate") return relocate();
  if (cmd == "locale") return locale();
  if (cmd == "print") return print();
  if (cmd == "error-lines") return error_lines();
  if (cmd == "plugin" && argc >= 3) return plugin(argc - 2, argv + 2);
  if (cmd == "help" && argc == 3) return help(argv[2]);
  std::cerr << "usage: corelib-probe dirs|home|cache KEY|relocate|locale|print|error-lines|plugin SUFFIX NAME...|help PROGRAM\n";
  return 2;
}
