// One-shot callbacks: heap objects that bind a caller's callable to an
// operation class, are called once through a stored trampoline and are then
// deleted.
//
// An operation's driver declares its operation class on top of the
// mechanism, for example
//
//   struct WaitOp : cb_wrapper_PRIV::op_base<void(const std::error_code&, int)> {
//     int wanted = 0;  // the operation's own parameters
//   };
//
// and takes callbacks as std::unique_ptr<WaitOp>, which a caller makes with
// cb_wrapper_PRIV::make<WaitOp>(callable, op constructor arguments...). The
// driver completes the operation once with complete(std::move(op), args...)
// (or op->invoke(args...) followed by deleting op). Deleting an operation
// that was never called destroys the callable uncalled, so that a promise it
// captured breaks. The callable's captures are destroyed right after the
// call, also when it throws.
//
// Class chain, root to leaf: base<Root>::typ (Root is the tag uniq, an
// operation base class with its own members and virtuals, or a GUI event
// class), add<Signature, ...> (the trampoline pointer), the user's Op,
// extend_bas<Op, Fn>::typ (the callable), extend<Op, Fn> (the only class
// that is instantiated). Not thread-safe: one owner at a time.
#pragma once

#include "corelib/invariant.hh"

#include <memory>
#include <type_traits>
#include <utility>

namespace tulk::cb_wrapper_PRIV {

// The empty root for operations that need no base of their own.
struct uniq {};

template <class Root, class = void>
struct base {
  class typ : public Root {
   public:
    using Root::Root;
    typ() = default;
    virtual ~typ() = default;
    virtual int _cb_wrapper_vf() = 0;
  };
};

template <class Sig, class Prev>
class add;

template <class... Args, class Prev>
class add<void(Args...), Prev> : public Prev {
 public:
  using Prev::Prev;
  using signature = void(Args...);
  using cb_add_type = add;

  // Calls the callable once; the object must be deleted afterwards.
  void invoke(Args... args) {
    auto fn = _cb_fn;
    TULK_INVARIANT(fn!=nullptr);
    fn(static_cast<void*>(this), std::forward<Args>(args)...);
  }

  // The trampoline; null once the callable has been called.
  void (*_cb_fn)(void*, Args...) = nullptr;
};

// The usual base of an operation class: signature plus root.
template <class Sig, class Root = uniq>
using op_base = add<Sig, typename base<Root>::typ>;

template <class Typ, class Sig>
struct ptr_aux;

template <class Typ, class... Args>
struct ptr_aux<Typ, void(Args...)> {
  static void fn(void* obj, Args... args) {
    Typ* self = static_cast<Typ*>(static_cast<typename Typ::cb_add_type*>(obj));
    struct spent {
      Typ* self;
      ~spent() { self->_cb_spend(); }
    } done{self};
    std::move(self->_cb_callable)(std::forward<Args>(args)...);
  }
};

template <class Op, class Fn>
struct extend_bas {
  class typ : public Op {
   public:
    template <class... A>
    explicit typ(A&&... a) : Op(std::forward<A>(a)...) {}
    // The callable is owned by extend, which knows whether it still lives.
    ~typ() override {}
    typ(const typ&) = delete;
    typ& operator=(const typ&) = delete;

    void _cb_spend() noexcept {
      std::destroy_at(&_cb_callable);
      this->_cb_fn = nullptr;
    }

    union {
      Fn _cb_callable;
    };
  };
};

template <class Op, class Fn>
class extend final : public extend_bas<Op, Fn>::typ {
  using typ = typename extend_bas<Op, Fn>::typ;

 public:
  template <class F, class... A>
  explicit extend(F&& fn, A&&... op_args) : typ(std::forward<A>(op_args)...) {
    std::construct_at(&this->_cb_callable, std::forward<F>(fn));
    this->_cb_fn = &ptr_aux<typ, typename Op::signature>::fn;
  }
  ~extend() override {
    if (this->_cb_fn) std::destroy_at(&this->_cb_callable);
  }
  int _cb_wrapper_vf() override { return 0; }
};

// Wraps fn into a new operation of class Op built from op_args.
template <class Op, class Fn, class... A>
std::unique_ptr<Op> make(Fn&& fn, A&&... op_args) {
  return std::make_unique<extend<Op, std::decay_t<Fn>>>(std::forward<Fn>(fn), std::forward<A>(op_args)...);
}

// Calls a callback once and deletes it, also when the callable throws.
template <class Op, class... A>
void complete(std::unique_ptr<Op>&& op, A&&... args) {
  std::unique_ptr<Op> spent = std::move(op);
  spent->invoke(std::forward<A>(args)...);
}

}  // namespace tulk::cb_wrapper_PRIV
