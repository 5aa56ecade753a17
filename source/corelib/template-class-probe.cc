/*
 * Returns the address of the int instance's data, instantiated in this library.
 */
#include "corelib/template-class-probe.hh"

const void* template_class_static_data_2() { return &tulk::detail::template_class<int>::data; }
