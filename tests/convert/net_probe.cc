// Drives network_helper for the scripted-peer tests. Arguments: host, port,
// then steps run in order:
//   auth USER PASS   later requests carry Basic authentication
//   put TARGET BODY  start a PUT (BODY "@N": N bytes of 'x')
//   get TARGET       start a GET
//   wait             run the loop until every started exchange is answered
//   sleep MS         pause
// Each answer prints "<status> <body length> <quoted body>"; a status other
// than 200 ends the run as the scheduler does: "fatal: <quoted body>", 1.
#include "convert/nethelper.hh"

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace http = boost::beast::http;
using tulk::convert::network_helper;

namespace {

void answer(unsigned status, const std::string& body) {
  if (status != 200) {
    std::cout << "fatal: " << tulk::convert::quote_body(body) << std::endl;
    std::exit(1);
  }
  std::cout << status << ' ' << body.size() << ' ' << tulk::convert::quote_body(body) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: net_probe HOST PORT STEP...\n";
    return 2;
  }
  boost::asio::io_context loop;
  network_helper net(loop, argv[1], argv[2]);
  std::string auth;
  for (int i = 3; i < argc; ++i) {
    std::string step = argv[i];
    if (step == "auth" && i + 2 < argc) {
      auth = tulk::convert::basic_auth(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (step == "put" && i + 2 < argc) {
      std::string body = argv[i + 2];
      if (!body.empty() && body[0] == '@') body = std::string(std::stoull(body.substr(1)), 'x');
      tulk::mutable_mem_file f;
      f.append(body);
      auto s = std::make_shared<network_helper::session>(
          tulk::mem_file(std::move(f)),
          [](std::string b, const network_helper::response_header& h) { answer(h.result_int(), b); });
      s->put_req.method(http::verb::put);
      s->put_req.target(argv[i + 1]);
      if (!auth.empty()) s->put_req.set(http::field::authorization, auth);
      net.do_session(s, loop.get_executor());
      i += 2;
    } else if (step == "get" && i + 1 < argc) {
      auto s = std::make_shared<network_helper::session>([](tulk::mem_file b, const network_helper::response_header& h) {
        std::string text;
        for (std::uint64_t off = 0; off < b.length();) {
          auto span = b.map(off);
          text.append(span.data(), span.size());
          off += span.size();
        }
        answer(h.result_int(), text);
      });
      s->get_req.method(http::verb::get);
      s->get_req.target(argv[i + 1]);
      if (!auth.empty()) s->get_req.set(http::field::authorization, auth);
      net.do_session(s, loop.get_executor());
      i += 1;
    } else if (step == "wait") {
      loop.restart();
      loop.run();
    } else if (step == "sleep" && i + 1 < argc) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[i + 1])));
      i += 1;
    } else {
      std::cerr << "net_probe: bad step " << step << "\n";
      return 2;
    }
  }
  loop.restart();
  loop.run();
  return 0;
}
