// Cube loading jobs: the shared block cache, setting up a job, waiting for
// its downloads and decoding each file into its place in the block.
#include <cstring>
#include <limits>
#include <stdexcept>

#include "corelib/detail/cube-builder-priv.hh"
#include "corelib/print.hh"

namespace tulk {

// ---- the shared block cache

std::shared_ptr<CubeData> LoadThreadShared::getCube(std::string&& url, std::array<unsigned, 3> offset,
                                                    std::size_t n) {
  // The list holds weak references, so the cache itself keeps no block alive: an entry whose
  // holders are all gone locks to null and is passed over.
  std::lock_guard lk(mtx);
  for (auto& w : cubes) {
    auto d = w.lock();
    // Jobs with the same location, offset and number of cubes get the same CubeData, and so share
    // its states and memory.
    if (d && d->url == url && d->offset == offset && d->states.size() == n) return d;
  }
  auto d = std::make_shared<CubeData>();
  d->states.assign(n, CubeData::not_loaded);
  d->url = std::move(url);
  d->offset = offset;
  cubes.push_back(d);
  return d;
}

// True means the block has memory, made here or earlier. An existing block is accepted whatever
// its type and sizes, which is why checked_block compares them afterwards.
bool LoadThreadShared::alloc(CubeData& data, cube_type type, unsigned x, unsigned y, unsigned z) {
  {
    std::lock_guard lk(mtx);
    if (data.partial) return true;
  }
  cube block;
  try {
    block = cube(type, {x, y, z});
  } catch (const std::exception&) {
    return false;
  }
  // Voxels no file covers (past the image's edge, a failed file) read as 0,
  // never as what the memory held before. Cleared outside the lock.
  std::memset(block.data(), 0, static_cast<std::size_t>(block.zstride() * z));
  // The lock was free during allocation and clearing, so another thread may have put its block in
  // place meanwhile. That one wins, since files may already be decoded into it, and this one is
  // dropped.
  std::lock_guard lk(mtx);
  if (data.partial) return true;
  print("alloc: ", x, ":", y, ":", z);
  data.partial = std::move(block);
  return true;
}

// Test and claim happen under one lock, so just one caller per cube gets not_loaded back. That
// caller owes an end_load; the others see who came first.
CubeData::State LoadThreadShared::begin_load(CubeData& data, std::uint32_t c) {
  std::lock_guard lk(mtx);
  CubeData::State s = data.states[c];
  if (s == CubeData::not_loaded) data.states[c] = CubeData::loading;
  return s;
}

// Call it once for each begin_load that returned not_loaded. step_front compares n_done with the
// number of cubes, so an extra call would end the block early and a lacking one would never let it
// end.
void LoadThreadShared::end_load(CubeData& data, std::uint32_t c, bool ok) {
  {
    std::lock_guard lk(mtx);
    if (data.states[c] == CubeData::loading) data.states[c] = ok ? CubeData::loaded : CubeData::failed;
    data.n_done += 1;
    if (!ok) data.n_failed += 1;
  }
  cv.notify_all();
}

// Returns on failure as well as on success, and at once when nobody is loading the cube.
void LoadThreadShared::wait_loaded(CubeData& data, std::uint32_t c) {
  std::unique_lock lk(mtx);
  cv.wait(lk, [&] { return data.states[c] != CubeData::loading; });
}

cube LoadThreadShared::partial(CubeData& data) {
  std::lock_guard lk(mtx);
  return data.partial;
}

// ---- setting up

void list_block_cubes(const LoadPosition& pos, const std::vector<CubeData::State>& states,
                      std::vector<std::string>& urls, std::vector<CubePointer>& pointers) {
  const auto& n = pos.count;
  for (std::uint32_t k = 0; k < n[2]; k++)
    for (std::uint32_t j = 0; j < n[1]; j++)
      for (std::uint32_t i = 0; i < n[0]; i++) {
        // x runs fastest: with counts 2, 2, 2 the cube i=1, j=0, k=1 has index 1 + 2 * (0 + 2 * 1)
        // = 5.
        const std::uint32_t c = i + n[0] * (j + n[1] * k);
        // Cubes that another job has claimed or finished are not downloaded again; finish_block
        // waits for those still loading.
        if (states[c] != CubeData::not_loaded) continue;
        // The pattern is given voxel offsets, not cube numbers: offset 128 with cube size 64 and
        // i=1 gives 192.
        std::string url = pattern_subst(pos.location, {pos.offset[0] + pos.cube_size[0] * i,
                                                       pos.offset[1] + pos.cube_size[1] * j,
                                                       pos.offset[2] + pos.cube_size[2] * k});
        print("loc: ", url);
        urls.push_back(std::move(url));
        pointers.push_back({c, i, j, k});
      }
}

std::unique_ptr<LoadData> cube_builder_PRIV::setupJobRemoteBig(const LoadPosition& pos) {
  print("setupJobRemoteBig");
  auto job = std::make_unique<LoadData>(pos);
  job->cube_data = shared->getCube(std::string(pos.location), pos.offset, pos.cubes());
  {
    // Builders share the states, and another load thread may be changing them under this same
    // lock.
    std::lock_guard lk(shared->mtx);
    list_block_cubes(pos, job->cube_data->states, job->urls, job->pointers);
  }
  // An empty list has nothing to wait for: the job ends at its first step.
  if (!job->urls.empty()) job->dl.emplace(executor, job->urls);
  return job;
}

std::unique_ptr<LoadData> cube_builder_PRIV::setupJobRemoteSmall(const LoadPosition& pos) {
  print("setupJobRemoteSmall");
  // One file fills the whole block here, so states[0] stands for all of it.
  if (pos.count != std::array<std::uint32_t, 3>{1, 1, 1}) throw std::runtime_error("Asertion failed!");
  auto job = std::make_unique<LoadData>(pos);
  job->cube_data = shared->getCube(std::string(pos.location), pos.offset, 1);
  bool wanted;
  {
    std::lock_guard lk(shared->mtx);
    wanted = job->cube_data->states[0] == CubeData::not_loaded;
  }
  // When the file is already claimed, dl stays empty: waitForFile reports the end at the first
  // step and finish_block waits for the other loader.
  if (wanted) {
    job->urls = {pos.location};
    job->pointers = {{0, 0, 0, 0}};
    job->dl.emplace(executor, std::string(pos.location));
  }
  return job;
}

// ---- waiting for files

std::pair<std::unique_ptr<Streambuf>, int> LoadData::waitForFile(cube_builder_PRIV& owner) {
  // wait_state is 0 while waiting for an event, 1 while taking results after one, -1 while taking
  // them after the final event, and -2 at the end. The method returns a file with its index, a
  // null file with an index of 0 or more to be called again, or a null file with -1 when the job
  // has no more files.
  if (wait_state == -2) return {nullptr, -1};
  if (!dl) {
    wait_state = -2;
    return {nullptr, -1};
  }
  if (wait_state == 0) {
    // A wait broken off by a request change keeps its slot, so the next call goes on with it and
    // does not register a second one.
    if (!wait) {
      wait = std::make_shared<WaitSlot>();
      // Per-file failures come through get(); the code only tells the
      // last of them, so an event is an event.
      dl->async_wait([self = owner.weak_from_this(), slot = wait](const std::error_code&, int progress) {
        // The callback may run after the job or the builder is gone. It owns a share of the slot
        // and holds the builder weakly, so neither is touched once destroyed.
        auto priv = self.lock();
        if (!priv) return;
        {
          // The waiter tests done under this mutex; setting it without the lock could slip in
          // between test and sleep and lose the wakeup.
          std::lock_guard lk(priv->mtx);
          slot->done = true;
          slot->progress = progress;
        }
        priv->cv.notify_all();
      });
    }
    std::unique_lock lk(owner.mtx);
    owner.cv.wait(lk, [&] { return wait->done || owner.stop || owner.requests_gen != owner.pass_gen; });
    if (!wait->done) return {nullptr, 0};  // stop, or the requests changed: look again
    wait_state = wait->progress == 1001 ? -1 : 1;
    wait.reset();
  }

  downloader::result r;
  try {
    r = dl->get();
  } catch (const std::exception& e) {
    print(1, "error wait: ", e.what());
    // Ends the job; finish_block then marks the cubes nobody claimed as failed.
    wait_state = -2;
    return {nullptr, -1};
  }
  // A null file with an index above 0 is a failed item. It is counted as taken, and its cube stays
  // not_loaded until finish_block fails it.
  if (r.first || r.second > 0) {
    taken++;
    return {std::move(r.first), static_cast<int>(r.second)};
  }
  // {null, 0}: item 0 failed, or nothing is left. Once every file has
  // finished, results are taken until each file was seen, so no file that
  // finished after a failed one is lost.
  if (wait_state == -1 && taken < urls.size()) {
    // With 3 files and 2 taken, this null result counts as the third; the next one falls through
    // and ends the job.
    taken++;
    return {nullptr, 0};
  }
  // Takes 1 to 0, to wait for the next event, or -1 to -2, the end.
  wait_state -= 1;
  return {nullptr, wait_state == -2 ? -1 : 0};
}

// ---- steps

template <class Decode>
bool cube_builder_PRIV::load_step(LoadData* job, Decode&& decode, bool with_message) {
  // False tells step_front that nothing was settled, so no progress is sent. True follows a
  // handled file or the finished block.
  auto [file, index] = job->waitForFile(*this);
  if (!file) {
    if (index >= 0) return false;
    finish_block(job);
    return true;
  }
  CubeData& data = *job->cube_data;
  // The downloader's index counts in the order of urls, and pointers was filled in step with it.
  const CubePointer& p = job->pointers[static_cast<std::size_t>(index)];
  const std::string& url = job->urls[static_cast<std::size_t>(index)];
  // The state is asked again because another job may have claimed this cube since the list was
  // made.
  switch (shared->begin_load(data, p.index)) {
    case CubeData::not_loaded: {
      bool ok = true;
      try {
        auto reader = make_cube_loader(url, *file);
        decode(reader.get(), url, p);
      } catch (const std::exception& e) {
        if (with_message)
          print("Failed to load image: ", url, e.what());
        else
          print("Failed to load image: ", url);
        // The error must not skip end_load: the cube would stay loading, and wait_loaded would
        // block for good.
        ok = false;
      }
      if (ok) print("Loaded image: ", url);
      shared->end_load(data, p.index, ok);
      break;
    }
    case CubeData::loading:
      shared->wait_loaded(data, p.index);
      break;
    default:
      break;
  }
  return true;
}

// Settles every cube once the downloads are over, failing the unclaimed ones and waiting for those
// claimed elsewhere. Afterwards n_done equals the number of cubes, which step_front takes as
// completion.
void cube_builder_PRIV::finish_block(LoadData* job) {
  CubeData& data = *job->cube_data;
  for (std::uint32_t c = 0; c < data.states.size(); c++) {
    switch (shared->begin_load(data, c)) {
      case CubeData::not_loaded:
        shared->end_load(data, c, false);
        break;
      case CubeData::loading:
        shared->wait_loaded(data, c);
        break;
      default:
        break;
    }
  }
}

bool cube_builder_PRIV::loadCubeRemoteBig(LoadData* job) {
  const LoadPosition& pos = job->pos;
  return load_step(
      job,
      [&](cube_loader* reader, const std::string& url, const CubePointer& p) {
        loadImageBig(*shared, reader, url, job->cube_data.get(), static_cast<int>(p.i), static_cast<int>(p.j),
                     static_cast<int>(p.k), pos.cube_size[0], pos.cube_size[1], pos.cube_size[2], pos.count[0],
                     pos.count[1], pos.count[2]);
      },
      false);
}

bool cube_builder_PRIV::loadCubeRemoteSmall(LoadData* job) {
  return load_step(
      job,
      [&](cube_loader* reader, const std::string& url, const CubePointer&) {
        loadImageSmall(*shared, reader, url, job->cube_data.get());
      },
      true);
}

// ---- decoding into place

namespace {

// The reader's voxel type, when a block may hold it.
cube_type readable_type(cube_loader* loader, const std::string& url) {
  if (!loader || !loader->valid()) report("Cannot read file: ", url);
  const cube_type type = loader->type();
  if (!cube_type_in_block(type)) throw std::runtime_error("Voxel type not supported");
  return type;
}

// The partial block, checked to be of the file's type and of the expected
// sizes, with room for the file's sizes within limit.
cube checked_block(LoadThreadShared& shared, CubeData& data, cube_type type, std::array<std::uint64_t, 3> sizes,
                   const std::array<std::int32_t, 3>& file, std::array<std::int64_t, 3> limit,
                   const std::string& url) {
  // Checked in 64 bits before narrowing: 3 cubes of 2000000000 voxels make 6000000000, which would
  // otherwise wrap to 1705032704.
  for (auto s : sizes)
    if (s > std::numeric_limits<std::uint32_t>::max()) throw std::runtime_error("Failed to alloc cube memory");
  if (!shared.alloc(data, type, static_cast<unsigned>(sizes[0]), static_cast<unsigned>(sizes[1]),
                    static_cast<unsigned>(sizes[2])))
    throw std::runtime_error("Failed to alloc cube memory");
  cube block = shared.partial(data);
  bool fits = block.type() == type;
  // A file may be smaller than its place, and the rest stays 0. A larger one would write over
  // neighbouring cubes.
  for (int a = 0; a < 3; a++) fits = fits && block.sizes()[a] == sizes[a] && file[a] <= limit[a];
  if (!fits) report("Cube file does not fit its place: ", url);
  return block;
}

}  // namespace

void cube_builder_PRIV::loadImageBig(LoadThreadShared& shared, cube_loader* loader, const std::string& url,
                                     CubeData* data, int i, int j, int k, std::int64_t sx, std::int64_t sy,
                                     std::int64_t sz, unsigned nx, unsigned ny, unsigned nz) {
  const cube_type type = readable_type(loader, url);
  TULK_INVARIANT(i >= 0 && j >= 0 && k >= 0 && unsigned(i) < nx && unsigned(j) < ny && unsigned(k) < nz);
  const std::array<std::uint64_t, 3> sizes{static_cast<std::uint64_t>(sx) * nx, static_cast<std::uint64_t>(sy) * ny,
                                           static_cast<std::uint64_t>(sz) * nz};
  cube block = checked_block(shared, *data, type, sizes, loader->sizes(), {sx, sy, sz}, url);
  const std::int64_t e = cube_type_bytes(type);
  const auto R = static_cast<std::int64_t>(block.ystride());
  const auto Y = static_cast<std::int64_t>(block.sizes()[1]);
  // For 2-byte voxels, cubes of 64 and counts of 2, a row stride R of 256 and Y of 128 put cube 1,
  // 1, 1 at 64 * 2 + (64 + 64 * 128) * 256 = 2113664.
  char* at = block.data() + (i * sx) * e + (j * sy + k * sz * Y) * R;
  // The strides are those of the block, not of the file, so each row and plane skips the
  // neighbours' voxels.
  loader->load(at, R, R * Y);
}

void cube_builder_PRIV::loadImageSmall(LoadThreadShared& shared, cube_loader* loader, const std::string& url,
                                       CubeData* data) {
  const cube_type type = readable_type(loader, url);
  const auto file = loader->sizes();
  // The file sets the block's sizes here. A negative size turns into a huge unsigned value, which
  // checked_block refuses.
  const std::array<std::uint64_t, 3> sizes{static_cast<std::uint64_t>(file[0]), static_cast<std::uint64_t>(file[1]),
                                           static_cast<std::uint64_t>(file[2])};
  cube block = checked_block(shared, *data, type, sizes, file, {file[0], file[1], file[2]}, url);
  const auto R = static_cast<std::int64_t>(block.ystride());
  loader->load(block.data(), R, R * static_cast<std::int64_t>(block.sizes()[1]));
}

}  // namespace tulk
