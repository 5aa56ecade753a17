#include "vivev/sample-file.hh"

#include <exception>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "corelib/serializer.hh"

namespace tulk::Serializer_PRIV_v0 {
template <>
struct record<trace::CompressedSample> {
  using type = fields<field<&trace::CompressedSample::label>, field<&trace::CompressedSample::data>>;
};
}  // namespace tulk::Serializer_PRIV_v0

namespace tulk::trace {
namespace {

namespace ser = Serializer_PRIV_v0;

// Hands the decoder the stream's bytes but promises none ahead, so that no
// container is sized from a count before its bytes have arrived; read
// errors of the source become "failed to read".
class UntrustedInput final : public std::streambuf {
 public:
  explicit UntrustedInput(std::streambuf& src) : _src(src) {}

 protected:
  std::streamsize showmanyc() override { return 0; }
  std::streamsize xsgetn(char* p, std::streamsize n) override {
    try {
      return _src.sgetn(p, n);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("failed to read"));
    }
  }
  int_type underflow() override { return traits_type::eof(); }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    return _src.pubseekoff(off, dir, which);
  }

 private:
  std::streambuf& _src;
};

}  // namespace

bool save(const std::vector<CompressedSample>& samples, std::ostream& out) {
  std::streambuf* sb = out.rdbuf();
  if (sb == nullptr || !out) throw std::runtime_error("failed to write");
  try {
    ser::save(*sb, samples);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("failed to write");
  }
  if (sb->pubsync() != 0) throw std::runtime_error("failed to write");
  return true;
}

bool load(std::vector<CompressedSample>& samples, std::istream& in) {
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr || !in) throw std::runtime_error("failed to read");
  UntrustedInput src(*sb);
  return ser::load(src, samples);
}

}  // namespace tulk::trace
