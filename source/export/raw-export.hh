// The raw export: the commit records of a GET.COMMITS reply stored byte for
// byte as entries A0, A1 ... of a new repository archive, the layout in
// which the server keeps a project's repository.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/future.hh"
#include "corelib/mem-file.hh"
#include "export/exporter.hh"

namespace tulk::exporter {

// Pool job: the encoded empty commit history (the GET.COMMITS body that
// asks for every commit), or "failed to save delta".
void history_job(promise<mem_file>&& done);

// Pool job: write_raw_archive for the Exporter's output path and count.
void save_raw(const Exporter& ex, mem_file&& reply, promise<bool>&& done);

// Stores the first n records of reply as entries to_string_lex(0 .. n-1)
// of a new archive at path. The archive is built under a temporary name
// beside path and moved there only when every record is stored; an
// existing path is never touched. Throws std::runtime_error: "commit file
// no commit info", "commit file no delta" (also for a reply short of n
// records), "invalid delta type", "invalid delta type2", "failed to close
// file", the archive's errors, "`<path>' exists".
void write_raw_archive(const std::string& path, std::uint64_t n, mem_file&& reply);

}  // namespace tulk::exporter
