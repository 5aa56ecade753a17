// A program outside the tree, built against the install tree only: reads an
// SWC file, turns its nodes into one add_patch_ delta, encodes it as a
// commit body and decodes it again on a worker pool, awaited in a fiber on
// an io_context, then writes the decoded nodes as SWC.
//   swc-delta-tool <input.swc> <output.swc>
// Prints "nodes <n> body <bytes>"; errors go to stderr, exit 1.
#include <corelib/delta-body.hh>
#include <corelib/fiber.hh>
#include <corelib/future.hh>
#include <corelib/mem-file.hh>
#include <corelib/model.hh>
#include <corelib/streambuf.hh>
#include <corelib/swc.hh>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

using patch = tulk::delta<tulk::add_patch_>;

patch read_patch(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  tulk::swc_input swc(in);
  patch d;
  std::unordered_map<std::int64_t, std::uint32_t> entry_of;  // SWC id to patch entry
  while (swc.read()) {
    if (swc.kind() != tulk::swc_input::tags::node) continue;
    const tulk::swc_node& n = swc.node();
    const std::uint32_t parent = n.par_id < 0 ? 0 : entry_of.at(n.par_id);
    d.nodes.emplace_back(tulk::node_attr(n.x, n.y, n.z, n.radius, n.type), parent);
    entry_of.emplace(n.id, static_cast<std::uint32_t>(d.nodes.size()));
  }
  if (!swc.at_eof()) throw std::runtime_error(swc.error());
  return d;
}

patch decode(tulk::mem_file body) {
  auto sb = tulk::make_streambuf(std::move(body));
  patch out;
  if (!tulk::delta_traits<tulk::add_patch_>::load(out, *sb)) throw std::runtime_error("failed to load delta");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: swc-delta-tool <input.swc> <output.swc>\n";
    return 1;
  }
  try {
    patch d = read_patch(argv[1]);
    tulk::mem_file body = tulk::encode_delta(d);  // normalises d in place
    const std::uint64_t bytes = body.length();

    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    tulk::future<patch> done = tulk::spawn(io.get_executor(), [&](tulk::fiber_ctx& ctx) {
      tulk::promise<patch> p;
      tulk::future<patch> f = p.get_future();
      boost::asio::post(pool, [p = std::move(p), body]() mutable {
        try {
          std::move(p).set(decode(body));
        } catch (...) {
          std::move(p).set_error(std::current_exception());
        }
      });
      return tulk::fiber(io.get_executor(), std::move(f)).async_wait(tulk::yield(ctx));
    });
    std::optional<tulk::likely<patch>> result;
    std::move(done).async_wait(io.get_executor(), [&](tulk::likely<patch>&& r) { result.emplace(std::move(r)); });
    io.run();
    pool.join();
    if (!result) throw std::runtime_error("the fiber did not finish");
    const patch& back = result->value();
    if (!(back == d)) throw std::runtime_error("decoded delta differs");

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    tulk::swc_output swc(out);
    for (std::size_t j = 0; j < back.nodes.size(); ++j) {
      const auto& [attr, parent] = back.nodes[j];
      swc.node(tulk::node_id(static_cast<std::uint32_t>(j + 1)), tulk::node_id(parent), attr);
    }
    out.close();
    if (!out) throw std::runtime_error("failed to write output");
    std::cout << "nodes " << back.nodes.size() << " body " << bytes << "\n";
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
