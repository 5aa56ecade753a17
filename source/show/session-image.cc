// Session: the image catalog, the cube builder's loads and the contrast.
#include <boost/asio/post.hpp>

#include <exception>
#include <iostream>
#include <istream>
#include <stdexcept>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "show/error-line.hh"
#include "show/gui-completion.hh"
#include "show/image-arrival.hh"
#include "show/image-catalog.hh"
#include "show/main-window.hh"
#include "show/script-helper.hh"
#include "show/session.hh"

namespace tulk::show {
namespace {

// The builder's and the downloader's callbacks hold the session weakly: a
// closed window's session goes, and late events then find nobody.
struct ImageWait {
  std::weak_ptr<Session> session;
  void operator()(const std::error_code& ec, int progress) const {
    if (auto s = session.lock()) s->image_progress(ec, progress);
  }
};

struct CatalogWait {
  std::weak_ptr<Session> session;
  void operator()(const std::error_code& ec, int progress) const {
    if (auto s = session.lock()) s->catalog_progress(ec, progress);
  }
};

struct CatalogFailure {
  std::string message;
};

void show_catalog_failure(Session& s, MainWindow* window, CatalogFailure& f) {
  print_error_line(f.message);
  // Channel 0 means none, which turns refresh_image and current_cube into no-ops.
  s._cur_chan = 0;
  main_window_show_warning(window, "Failed to load the image catalog.", f.message);
}

void catalog_parsed(Session& s, MainWindow* window, std::uint32_t& chan) { s.load_catalog_cb(window, chan); }

}  // namespace

void Session::start_catalog() {
  // A local catalog and the files it names come from disk.
  if (_args.image_url.starts_with("file://")) downloader::allow_file_urls();
  try {
    // The constructor may throw; the viewer then carries on without a catalog, and no wait is
    // started.
    _catalog_download = std::make_unique<downloader>(_ctx->main_context().get_executor(), std::string(_args.image_url));
  } catch (const std::exception& e) {
    print("error load catalog");
    std::cerr << "error: image catalog: " << e.what() << '\n' << std::flush;
    return;
  }
  _catalog_download->async_wait(CatalogWait{weak_from_this()});
}

// One async_wait brings one call, so it is renewed while the download is under way, which is
// progress up to 1000.
void Session::catalog_progress(const std::error_code& ec, int progress) {
  // The reference only tests that the window still exists, and is given back at once.
  MainWindow* window = window_ref();
  if (!window) return;
  g_object_unref(window);
  if (!ec && progress <= 1000) {
    _catalog_download->async_wait(CatalogWait{weak_from_this()});
    return;
  }
  // After an error get is not called; the empty result takes the same path as a missing file.
  auto [file, index] = ec ? downloader::result{} : _catalog_download->get();
  if (!file) {
    // Only the program's own words: the URL may carry a login.
    print("error load catalog");
    std::cerr << "error: the image catalog could not be downloaded\n" << std::flush;
    _cube_tiled_chan = 0;
    _cur_chan = 0;
    return;
  }
  std::shared_ptr<Streambuf> body(std::move(file));
  // The job holds the session and the body, so both last until parsing ends even if the window
  // closes meanwhile.
  boost::asio::post(_ctx->thread_pool(), [self = shared_from_this(), body] {
    try {
      std::istream in(body.get());
      std::uint32_t chan = self->parse_catalog(in);
      post_gui_completion(self, chan, &catalog_parsed);
    } catch (const std::exception& e) {
      // The exception is turned into a message for the GUI thread, which shows it in the window.
      post_gui_completion(self, CatalogFailure{e.what()}, &show_catalog_failure);
    }
  });
}

std::uint32_t Session::parse_catalog(std::istream& in) {
  TULK_INVARIANT(_ctx->thread_pool().get_executor().running_in_this_thread());
  std::vector<cube_info> channels = read_catalog(in, _args.image_url);
  // A server's catalog may not send the viewer to the local disk or to
  // plain HTTP.
  if (_args.image_url.starts_with("https://"))
    for (const cube_info& c : channels)
      if (!c.location.starts_with("https://"))
        throw std::runtime_error("image location is not https: " + c.name);
  // Replaced only after every location has passed the check, so a refused catalog leaves the old
  // list in place.
  _cube_infos = std::move(channels);
  return first_channel(_cube_infos);
}

// Channel 0 means the catalog offers nothing to show: no builder is made and "load-image" is not
// enabled.
void Session::load_catalog_cb(MainWindow* window, std::uint32_t chan) {
  _cur_chan = chan;
  if (chan == 0) return;
  _cube_builder = std::make_shared<cube_builder>(_ctx->main_context().get_executor(), _ctx->thread_pool());
  // The wait is in place before any build can be requested.
  _cube_builder->async_wait(ImageWait{weak_from_this()});
  print("catalog ready");
  main_window_set_action_enabled(window, "load-image", true);
  _catalog_ready = true;
}

// Returns true only if a load was started. The caller must make sure that the builder exists and a
// channel is chosen, as refresh_image does.
bool Session::do_refresh_image(MainWindow* window) {
  TULK_INVARIANT(_cur_chan != 0);
  const cube_info& e = _cube_infos.at(_cur_chan - 1);
  if (e.is_pattern) {
    const std::array<double, 3> pos{_center.x, _center.y, _center.z};
    // Tells the builder which block is already held, but only if it belongs to this channel; the
    // offset of another channel's block would mean nothing here.
    const std::array<unsigned, 3>* cur = _cube_tiled && _cube_tiled_chan == _cur_chan ? &_cube_tiled_offset : nullptr;
    if (!_cube_builder->build(_cur_chan, e, pos, false, cur, false)) return false;
  } else {
    // A whole cube does not depend on the camera centre, so one load per channel is enough.
    if (_cube_whole && _cube_whole_chan == _cur_chan) return false;
    _cube_builder->build(_cur_chan, e);
  }
  gtk_spinner_start(main_window_image_spinner(window));
  return true;
}

void Session::refresh_image(MainWindow* window) {
  if (_cube_builder && _cur_chan != 0) do_refresh_image(window);
}

// Handles failures, finished loads and intermediate progress alike, and ends by renewing the wait,
// so later builds are heard too.
void Session::image_progress(const std::error_code& ec, int progress) {
  MainWindow* window = window_ref();
  if (!window) return;
  if (ec) {
    print("error load cube: ", ec.message());
    const std::string where =
        _cur_chan != 0 && _cur_chan <= _cube_infos.size() ? _cube_infos[_cur_chan - 1].location : "";
    print_error_line("image data could not be loaded: ", where, ": ", ec.message());
    main_window_set_status(window, "Failed to load image data.");
    image_load_done(window);
  } else if (progress == 1001) {
    std::vector<ArrivedCube> batch;
    // Empties the builder's results. A failed block has a URL but no cube, so only a result with
    // neither ends the loop.
    for (auto out = _cube_builder->get(); out.cube || !out.url.empty(); out = _cube_builder->get()) {
      print("cube_out: ", out.channel);
      // A block that failed keeps the image shown before; the user hears
      // of it, else "load image" would seem to do nothing.
      if (!out.cube) {
        print_error_line("image data could not be loaded: ", out.url);
        main_window_set_status(window, "Failed to load image data.");
      } else {
        main_window_set_status(window, "");
      }
      // Checked before the line below uses the channel as an index, which counts from 1.
      if (!out.cube || out.channel == 0 || out.channel > _cube_infos.size()) continue;
      batch.push_back({out.channel, _cube_infos[out.channel - 1].is_pattern, out.offset, std::move(out.cube), {}});
    }
    // The block maxima are made on the pool; the cubes are shown when
    // they come back with them.
    if (batch.empty()) {
      // With no cube left to install nothing else will report the end, so the spinner and a
      // waiting script are released here.
      image_load_done(window);
    } else {
      // Raised before the task is posted, so image_load_done holds back while these cubes are on
      // their way.
      ++_image_arrivals;
      ImageArrivalTask::post(shared_from_this(), std::move(batch));
    }
  }
  _cube_builder->async_wait(ImageWait{weak_from_this()});
  g_object_unref(window);
}

// Moves the cubes out of the batch; of several of one kind the last one stays. The result is the
// flag itself, so it is also true when an earlier change is still pending.
bool Session::install_cubes(std::vector<ArrivedCube>& batch) {
  for (ArrivedCube& a : batch) {
    if (a.tiled) {
      _cube_tiled_chan = a.channel;
      _cube_tiled_offset = a.offset;
      // Must come before the next line, which moves the image away.
      _cube_tiled_maxima = {a.image, std::move(a.maxima)};
      _cube_tiled = std::move(a.image);
    } else {
      _cube_whole_chan = a.channel;
      _cube_whole_maxima = {a.image, std::move(a.maxima)};
      _cube_whole = std::move(a.image);
    }
    _image_dirty = true;
  }
  return _image_dirty;
}

void Session::image_changed(MainWindow* window) {
  print("image data changed");
  // The texture map depends on the cube's offset and extent, so a new cube needs an update even if
  // the camera stood still.
  _camera_dirty = true;
  update_camera();
  print("update");
  gtk_gl_area_queue_render(main_window_canvas(window));
}

void Session::image_load_done(MainWindow* window) {
  // A script that asked for the image looks at it next: not before the
  // cubes on their way have been installed.
  if (_image_arrivals > 0) return;
  // Without a script, or with none waiting for the image, nothing is answered.
  if (_script) answer_slot(_script->image_done);
  gtk_spinner_stop(main_window_image_spinner(window));
}

void Session::update_xfunc(MainWindow* window, int index, double value) {
  // An index out of range throws; a negative one turns into a huge value and throws too.
  _xfunc.at(static_cast<std::size_t>(index)) = value;
  print("update");
  gtk_gl_area_queue_render(main_window_canvas(window));
}

// Returns a shared empty cube when no image is shown, so the reference is valid in either case.
const cube& Session::current_maxima() const noexcept {
  static const cube none;
  const cube* c = current_cube();
  if (!c) return none;
  return (c == &_cube_tiled ? _cube_tiled_maxima : _cube_whole_maxima).of(*c);
}

// A cube counts only if it was loaded for the current channel, so after a switch the old image is
// not used. The result points at the member itself, which lets callers tell tiled from whole by
// its address.
const cube* Session::current_cube() const noexcept {
  if (_cur_chan == 0) return nullptr;
  if (_cube_tiled && _cube_tiled_chan == _cur_chan) return &_cube_tiled;
  if (_cube_whole && _cube_whole_chan == _cur_chan) return &_cube_whole;
  return nullptr;
}

}  // namespace tulk::show
