/*
 * Follows callback operations through their life: made from a callable, completed at most once,
 * then deleted. The callables own a shared token or a promise, so the tests can see when the
 * captures are destroyed: after a call, after a throw, or on deletion without a call. Operations
 * are completed either through invoke on a raw pointer, which leaves the deletion to the caller,
 * or through complete, which takes over the owning pointer. The last test does the same with a
 * root class that has its own virtual functions.
 */
#include "corelib/cb-wrapper.hh"

#include "corelib/future.hh"
#include "testutil/future-outcome.hh"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <system_error>

namespace {

namespace cbw = tulk::cb_wrapper_PRIV;

// An operation with a parameter of its own, as a driver would declare it.
struct ProgressOp : cbw::op_base<void(const std::error_code&, int)> {
  explicit ProgressOp(int step) : step(step) {}
  int step;
};

// Watches whether the callable's captures are still alive.
struct capture_watch {
  // Moving token into a callable makes that callable the sole owner, so watch expires exactly when
  // the captures are destroyed.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
};

TEST(CbWrapper, CallsOnceThenDestroysTheCaptures) {
  capture_watch w;
  // -1 stands for not called and -2 for called with an error, so 42 proves a call without one.
  int seen = -1;
  bool alive_in_call = false;
  std::unique_ptr<ProgressOp> op = cbw::make<ProgressOp>(
      [&, t = std::move(w.token)](const std::error_code& ec, int progress) {
        seen = ec ? -2 : progress;
        alive_in_call = static_cast<bool>(t);
      },
      3);
  EXPECT_EQ(op->step, 3);
  EXPECT_EQ(op->_cb_wrapper_vf(), 0);
  // invoke does not free the operation, so _cb_fn can still be read afterwards while op owns the
  // memory.
  ProgressOp* raw = op.get();
  raw->invoke(std::error_code(), 42);
  EXPECT_EQ(seen, 42);
  EXPECT_TRUE(alive_in_call);
  EXPECT_TRUE(w.watch.expired()) << "captures must go right after the call";
  EXPECT_EQ(raw->_cb_fn, nullptr);
  op.reset();  // the driver deletes the spent operation
}

TEST(CbWrapper, DeletedUncalledDestroysTheCallableAndBreaksItsPromise) {
  capture_watch w;
  tulk::promise<int> p;
  tulk::future<int> f = p.get_future();
  bool called = false;
  auto op = cbw::make<ProgressOp>(
      [&called, t = std::move(w.token), p = std::move(p)](const std::error_code&, int v) mutable {
        called = true;
        std::move(p).set(v);
      },
      1);
  op.reset();
  EXPECT_FALSE(called);
  EXPECT_TRUE(w.watch.expired());

  // The promise went away unset together with the captures, so the future ends with broken_promise
  // instead of waiting for ever.
  EXPECT_THROW(tulk_test::outcome_of(std::move(f)).value(), tulk::broken_promise);
}

TEST(CbWrapper, ThrowingCallableStillReleasesItsCaptures) {
  capture_watch w;
  auto op = cbw::make<ProgressOp>(
      [t = std::move(w.token)](const std::error_code&, int) { throw std::runtime_error("cb failed"); }, 0);
  EXPECT_THROW(cbw::complete(std::move(op), std::error_code(), 1), std::runtime_error);
  // Ownership passed into complete, so op is empty even though the call ended in an exception.
  EXPECT_FALSE(op);
  EXPECT_TRUE(w.watch.expired());
}

// An operation whose root class has members and virtuals of its own.
struct SendBase {
  virtual ~SendBase() = default;
  virtual int kind() const { return 0; }
  SendBase* next = nullptr;
};
struct SendChunkOp : cbw::add<void(const std::error_code&, std::size_t), cbw::base<SendBase>::typ> {
  int kind() const override { return 4; }
};

TEST(CbWrapper, WorksOnARootWithItsOwnVirtuals) {
  std::size_t written = 0;
  // SendChunkOp has no constructor parameters, so make gets the callable alone.
  std::unique_ptr<SendChunkOp> op = cbw::make<SendChunkOp>([&](const std::error_code&, std::size_t n) { written = n; });
  SendBase* as_root = op.get();
  EXPECT_EQ(as_root->kind(), 4);
  cbw::complete(std::move(op), std::error_code(), std::size_t{17});
  EXPECT_EQ(written, 17u);
}

}  // namespace
