// A plugin for the loader tests. Built three ways: a program with a small
// option set (TEST_PLUGIN_PROGRAM), a plain plugin, and a library without
// the entry function (TEST_PLUGIN_NO_ENTRY). Each object says on stdout when
// it is deleted, so the tests see that the loader deletes before it closes.
#include <cstdio>

#include "corelib/plugin.hh"

namespace {

#ifdef TEST_PLUGIN_PROGRAM
class Hello : public tulk::Program {
 public:
  Hello() {
    summary = "Says hello.";
    options = {
        {'i', true, false, "", "", "input file", true, "FILE"},
        {256, false, false, "verbose", "", "print more\nand more\n", false, ""},
        {'c', false, true, "configuration-file", "", "read settings", false, "PATH"},
        {257, false, false, "", "", "output folder", false, "DIR"},
    };
  }
  ~Hello() override { std::puts("deleted hello"); }
  int init(int, char**) override { return 0; }
  int run() override { return 42; }
};
using Made = Hello;
#else
class Plain : public tulk::Plugin {
 public:
  ~Plain() override { std::puts("deleted plain"); }
};
using Made = Plain;
#endif

}  // namespace

#ifndef TEST_PLUGIN_NO_ENTRY
extern "C" tulk::Plugin* tulk_create_plugin_vTULK_API_VERSION() { return new Made; }
#endif
