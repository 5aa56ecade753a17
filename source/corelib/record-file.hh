// A record's encoding (its save()) as a new in-memory file, the form in
// which request bodies travel.
#pragma once

#include <sstream>

#include "corelib/mem-file.hh"
#include "corelib/print.hh"

namespace tulk {

// Throws std::runtime_error "failed to save delta" when save() fails.
template <class R>
mutable_mem_file serialize_record(const R& record) {
  mutable_mem_file out(true);
  std::stringbuf sb;
  if (!record.save(sb)) report("failed to save delta");
  out.append(sb.view());
  return out;
}

}  // namespace tulk
