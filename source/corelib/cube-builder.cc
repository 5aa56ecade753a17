// The cube builder's handle, its shared state, requests, results and events.
#include "corelib/cube-builder.hh"

#include <boost/asio/post.hpp>

#include "corelib/detail/cube-builder-priv.hh"
#include "corelib/print.hh"

namespace tulk {

namespace {

// The block cache, shared by every builder state of the process.
std::unique_ptr<LoadThreadShared> loaderShared;
// Counts the builder states using loaderShared. Both are touched only under loaderShared_mtx.
std::int32_t loaderShared_refc = 0;
std::mutex loaderShared_mtx;

// The pointer stays good until the matching release_shared, as the last release destroys the
// cache.
LoadThreadShared* acquire_shared() {
  std::lock_guard lk(loaderShared_mtx);
  if (loaderShared_refc++ == 0) loaderShared = std::make_unique<LoadThreadShared>();
  return loaderShared.get();
}

void release_shared() noexcept {
  std::lock_guard lk(loaderShared_mtx);
  if (--loaderShared_refc == 0) loaderShared.reset();
}

}  // namespace

// 3 of 8 gives 375. With nothing to count it returns 1001, above the 1000 of a full count.
int builder_per_mille(std::int64_t a, std::int64_t b) noexcept {
  if (b == 0) return 1001;
  return static_cast<int>(a * 1000 / b);
}

// ---- shared state

cube_builder_PRIV::cube_builder_PRIV(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& p)
    : executor(ex), pool(&p) {
  shared = acquire_shared();
  try {
    load_thread = std::thread([this] { loadCubes(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so the reference is given back here.
    release_shared();
    throw;
  }
}

cube_builder_PRIV::~cube_builder_PRIV() {
  // The load thread uses the cache and the output lists, so it must have ended before they are let
  // go.
  shutdown();
  outputs_in.clear();
  outputs_out.clear();
  op.reset();
  release_shared();
}

void cube_builder_PRIV::shutdown() {
  // The handle's destructor calls this first and the state's destructor again; the second call
  // finds no thread to join.
  if (!load_thread.joinable()) return;
  {
    std::lock_guard lk(mtx);
    stop = true;
  }
  cv.notify_all();
  load_thread.join();
}

// ---- requests

void cube_builder_PRIV::enter(const LoadPosition& pos) {
  // One request of each kind can be pending; a new one replaces the old.
  const int kind = pos.big ? 1 : 0;
  {
    std::lock_guard lk(mtx);
    auto it = requests.find(kind);
    // The replaced request's cubes leave the total: 8 pending cubes replaced by 12 give 12, not
    // 20.
    if (it != requests.end()) total -= static_cast<std::int32_t>(it->second.cubes());
    requests.insert_or_assign(kind, pos);
    total += static_cast<std::int32_t>(pos.cubes());
    // Makes waitForFile break off, so that run_passes can drop jobs no longer wanted.
    requests_gen++;
  }
  cv.notify_all();
}

void cube_builder_PRIV::cancel() {
  {
    std::lock_guard lk(mtx);
    // Only pending cubes are taken off, as cubes of delivered requests may still be counted in
    // both total and done.
    for (auto& [kind, pos] : requests) total -= static_cast<std::int32_t>(pos.cubes());
    requests.clear();
    requests_gen++;
  }
  // Breaks off a wait for downloads nobody wants now.
  cv.notify_all();
}

// Covers the big request only: three starts, then three exclusive ends. Ends count whole cubes and
// may pass the image's edge.
bool cube_builder_PRIV::get_bbox(std::array<unsigned, 6>& box) {
  std::lock_guard lk(mtx);
  auto it = requests.find(1);
  if (it == requests.end()) return false;
  const LoadPosition& p = it->second;
  for (int a = 0; a < 3; a++) {
    box[a] = p.offset[a];
    box[a + 3] = p.offset[a] + p.count[a] * p.cube_size[a];
  }
  return true;
}

// ---- events and results

void cube_builder_PRIV::post_event(const std::error_code& ec, int prog) {
  std::unique_ptr<cube_builder::WaitOp> parked;
  {
    std::lock_guard lk(mtx_out);
    progress = prog;
    // Moving the waiter out under the lock leaves op empty, so no later event can complete it
    // again.
    parked = std::move(op);
    if (!parked) {
      // Events without a waiter merge into one that carries the latest progress.
      event_pending = true;
      // A failed block must reach the next waiter, also when later
      // progress events come before it parks.
      if (ec && !pending_error) pending_error = ec;
    }
  }
  if (parked)
    boost::asio::post(executor, [parked = std::move(parked), ec, prog]() mutable {
      cb_wrapper_PRIV::complete(std::move(parked), ec, prog);
    });
}

void cube_builder_PRIV::notify_progress(std::int64_t a, std::int64_t b) { post_event({}, builder_per_mille(a, b)); }

// Takes mtx itself, so deliver must release it before the call. 1001 tells the waiter that no
// request is left.
void cube_builder_PRIV::notify_finish(const std::error_code& ec, std::int64_t a, std::int64_t b) {
  {
    std::lock_guard lk(mtx_out);
    print("N left: ", outputs_in.size() + outputs_out.size() - read_index);
  }
  std::size_t n;
  {
    std::lock_guard lk(mtx);
    n = requests.size();
  }
  print(1, "N left: ", n);
  post_event(ec, n != 0 ? builder_per_mille(a, b) : 1001);
}

void cube_builder_PRIV::do_wait(std::unique_ptr<cube_builder::WaitOp> next) {
  int prog;
  std::error_code ec;
  std::unique_ptr<cube_builder::WaitOp> replaced;  // goes uncalled, outside the lock
  {
    std::lock_guard lk(mtx_out);
    if (!event_pending) {
      replaced = std::exchange(op, std::move(next));
      return;
    }
    event_pending = false;
    prog = progress;
    // Clears the error as it is read, so one waiter gets it.
    ec = std::exchange(pending_error, std::error_code{});
  }
  boost::asio::post(executor, [next = std::move(next), ec, prog]() mutable {
    cb_wrapper_PRIV::complete(std::move(next), ec, prog);
  });
}

// The load thread appends to outputs_in while results are handed out from outputs_out; the lists
// swap once the latter is read through. An empty Output means there is none.
cube_builder::Output cube_builder_PRIV::do_get() {
  std::lock_guard lk(mtx_out);
  if (read_index >= outputs_out.size()) {
    if (outputs_in.empty()) {
      // Only a call that finds nothing resets the flag, so has_output may still be true after the
      // last result was taken.
      has_output = 0;
      return {};
    }
    outputs_in.swap(outputs_out);
    outputs_in.clear();
    read_index = 0;
  }
  return std::move(outputs_out[read_index++]);
}

// ---- the handle

cube_builder::cube_builder(const boost::asio::any_io_executor& executor, boost::asio::thread_pool& pool)
    : _priv(std::make_shared<cube_builder_PRIV>(executor, pool)) {}

cube_builder::~cube_builder() {
  // A download callback may briefly hold the state too, so the thread is stopped here and not left
  // to the state's destructor.
  _priv->shutdown();
  _priv.reset();
}

bool cube_builder::build(unsigned channel, const cube_info& info, const std::array<double, 3>& pos, bool bigger,
                         const std::array<unsigned, 3>* cur, bool clip) {
  return _priv->setPositionBig(channel, info, pos, bigger, cur, clip);
}

void cube_builder::build(unsigned channel, const cube_info& info, const std::array<unsigned, 3>& offset,
                         bool bigger) {
  _priv->setPositionBigOffset(channel, info, offset, bigger);
}

void cube_builder::build(unsigned channel, const cube_info& info) { _priv->setPositionSmall(channel, info); }

void cube_builder::do_wait(cube_builder_PRIV* priv, std::unique_ptr<WaitOp> op) { priv->do_wait(std::move(op)); }

cube_builder::Output cube_builder::do_get() const { return _priv->do_get(); }

bool cube_builder::has_output() const noexcept { return _priv->has_output.load() != 0; }

void cube_builder::update_login(std::string&& user, std::string&& password) {
  (void)user;
  (void)password;
}

// Drops requests only; blocks already delivered can still be fetched.
void cube_builder::cancel() { _priv->cancel(); }

bool cube_builder::get_bbox(std::array<unsigned, 6>& box) { return _priv->get_bbox(box); }

}  // namespace tulk
