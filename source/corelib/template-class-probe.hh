// A probe of how the shared libraries and a program resolve the static
// data member of one class template: each of libTulkCore-boost-asio,
// libTulkCore and the program returns the address it sees, and the desktop
// programs print the three in a debug line at start. Equal addresses mean
// one instance across the libraries. Pure functions; any thread.
#pragma once

namespace tulk::detail {

template <class T>
struct template_class {
  static int data;
};

template <class T>
int template_class<T>::data = 0;

}  // namespace tulk::detail

// As libTulkCore-boost-asio resolves it.
const void* template_class_static_data_1();
// As libTulkCore resolves it.
const void* template_class_static_data_2();
