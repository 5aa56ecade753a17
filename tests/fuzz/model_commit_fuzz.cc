// A COMMIT's delta into a small repository model, as the server admits it:
// decoding, validation against the model, the check against the commits
// the client has not seen, storing and applying. The first byte picks the
// delta kind (the eight known ones, or a number no kind has), the second
// what the client declares it holds: nothing, every commit, all but the
// last few, or more than there are, with or without a tail above it. The
// rest is the delta's bytes.
//
// Whatever the verdict, the call returns one; one that is not ok leaves
// the model as it was. The model is rebuilt from its first commits every
// few dozen accepted ones, so it stays small.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz-input.hh"
#include "model-testing.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using namespace model_testing;

constexpr std::uint32_t kRebuildAt = 48;

class fixture {
 public:
  vovoro_model& model() {
    if (!_m || _m->num_commits() >= kRebuildAt) rebuild();
    return *_m;
  }

 private:
  // Nodes 1-2-3-4 (4 with root=x), 5-6-7 (7 examined), 8 alone with a
  // name, 9 a patch point.
  void rebuild() {
    _m.reset();
    std::filesystem::remove_all(_tmp / "m.repo");
    _m = std::make_unique<vovoro_model>((_tmp / "m.repo").string(), vovoro_model::options{.sync = false});
    commit_now(*_m, edge{{}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0), at(3, 0, 0)}});
    commit_now(*_m, prop{{4, 0}, {}, "root=x"});
    commit_now(*_m, edge{{}, {}, {at(0, 5, 0), at(1, 5, 0), at(2, 5, 0)}});
    commit_now(*_m, proof{{7}});
    commit_now(*_m, prop{{}, at(9, 9, 9), "name=lone"});
    commit_now(*_m, patch{{}, {}, {{at(5, 5, 5), 0}}});
    if (_m->last_nid() != 9) std::abort();
  }

  tulk_test::TempDir _tmp{"tulk-fuzz-model"};
  std::unique_ptr<vovoro_model> _m;
};

fixture& fix() {
  static fixture f;  // its folder goes at the process's end
  return f;
}

tulk::commit_history declared(unsigned mode, std::uint32_t n) {
  tulk::commit_history h;
  std::uint32_t body = 0;
  switch (mode & 3) {
    case 0: break;
    case 1: body = n; break;
    case 2: body = n > (mode >> 4) ? n - (mode >> 4) : 0; break;
    case 3: body = n + 1 + (mode >> 4); break;
  }
  if (body) h.body_count(body);
  if (mode & 4) h.add_tail(body + 1 + ((mode >> 3) & 1));
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto kind = static_cast<tulk::delta_type>(data[0] < 248 ? 1025 + data[0] % 8 : data[0] * 7);
  vovoro_model& m = fix().model();
  const tulk::commit_history h = declared(data[1], m.num_commits());
  const vovoro_model::contents_t before = m.contents();
  const auto r = m.commit(kind, bytes_file(tulk_fuzz::bytes_of(data + 2, size - 2)), "ann", h);
  if (r.v == V::ok) {
    if (m.num_commits() != before.num_commits + 1 || r.id != before.num_commits) std::abort();
  } else if (m.contents() != before) {
    std::fprintf(stderr, "a commit not accepted (%d: %s) changed the model\n", static_cast<int>(r.v),
                 r.message.c_str());
    std::abort();
  }
  return 0;
}
