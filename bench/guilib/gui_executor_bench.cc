// Handlers handed from a worker-pool thread to the GUI thread through the
// GUI executor, per second, beside the floor: bare QCoreApplication::
// postEvent of empty events from the same thread to an object that counts
// them. Each round hands all items over from one pool thread, then runs the
// GUI loop until the last; the best of the rounds counts. Prints both rates,
// the costs per item of each side and the ratio.
//
//   bench_guilib_gui_executor_bench [items [rounds]]
// Needs a display (xvfb-run -a) or QT_QPA_PLATFORM=offscreen (the default
// when DISPLAY is not set).
#include "guilib/application.hh"

#include <QEvent>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

using tulk::Application;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr QEvent::Type kEmpty = static_cast<QEvent::Type>(QEvent::User + 50);

// Counts the empty events and ends the loop at the last.
class counter : public QObject {
 public:
  explicit counter(long items) : _items(items) {}
  bool event(QEvent* e) override {
    if (e->type() != kEmpty) return QObject::event(e);
    if (++_seen == _items) QCoreApplication::quit();
    return true;
  }

 private:
  long _items;
  long _seen = 0;
};

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct timing {
  double post_s = 0, drain_s = 0;
  double rate(long items) const { return items / (post_s + drain_s); }
};

// A pool thread hands all items over while the GUI loop waits (so the two
// sides do not fight over the queue and the machine's load matters less);
// then the loop runs until the last one. post_all(items) does the handing.
template <class PostAll>
timing one_round(Application& app, long items, PostAll post_all) {
  std::promise<double> posted;
  boost::asio::post(app.get_thread_pool(), [&] {
    const auto t0 = clock_type::now();
    post_all(items);
    posted.set_value(seconds_since(t0));
  });
  timing t;
  t.post_s = posted.get_future().get();
  const auto t1 = clock_type::now();
  Application::exec();
  t.drain_s = seconds_since(t1);
  return t;
}

// The floor: postEvent of empty events.
timing floor_round(Application& app, long items) {
  counter c(items);
  return one_round(app, items, [&c](long n) {
    for (long i = 0; i < n; ++i) QCoreApplication::postEvent(&c, std::make_unique<QEvent>(kEmpty).release());
  });
}

// Through the GUI executor.
timing executor_round(Application& app, long items) {
  long seen = 0;
  auto ex = app.get_executor();
  return one_round(app, items, [ex, &seen](long n) {
    for (long i = 0; i < n; ++i)
      boost::asio::post(ex, [&seen, n] {
        if (++seen == n) QCoreApplication::quit();
      });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const long items = argc > 1 ? std::atol(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (items <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [items [rounds]]\n", argv[0]);
    return 1;
  }
  if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Application::use use;
  Application& app = *Application::instance();
  timing best_floor, best_executor;
  for (int r = 0; r < rounds; ++r) {
    // Alternating, so that load changes on the machine hit both alike.
    const timing f = floor_round(app, items);
    if (f.rate(items) > best_floor.rate(items) || r == 0) best_floor = f;
    const timing e = executor_round(app, items);
    if (e.rate(items) > best_executor.rate(items) || r == 0) best_executor = e;
  }
  const auto ns = [items](double s) { return s * 1e9 / items; };
  std::printf("items per round: %ld, rounds: %d (best round counts)\n", items, rounds);
  std::printf("floor, QCoreApplication::postEvent of empty events: %.0f items/s (post %.0f ns, run %.0f ns)\n",
              best_floor.rate(items), ns(best_floor.post_s), ns(best_floor.drain_s));
  std::printf("GUI executor, post from a pool thread:             %.0f items/s (post %.0f ns, run %.0f ns)\n",
              best_executor.rate(items), ns(best_executor.post_s), ns(best_executor.drain_s));
  std::printf("ratio executor/floor: %.2f (aim >= 0.80)\n", best_executor.rate(items) / best_floor.rate(items));
  return 0;
}
