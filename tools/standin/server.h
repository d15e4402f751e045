#pragma once
// The stand-in service: one HTTP server on 127.0.0.1 that answers every
// endpoint of the website, the connect API and the game-list host from a
// World, plus a small control API under /standin/ for tests and the demo.
//
// Start() runs the server on its own thread; Stop() and the destructor end
// it. Handlers run on the server's worker threads and share the world under
// one mutex.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "world.h"

namespace orvalis::standin {

// Certificate chain and private key (PEM files) for serving HTTPS.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

// Which validators the list endpoints (/games, /velbrook/list.php,
// /allgames) send, and so which conditional requests they answer with 304.
enum class Validators { kNone, kETag, kLastModified, kBoth };

// "none", "etag", "last-modified" or "both".
[[nodiscard]] std::optional<Validators> ParseValidators(std::string_view text);

class Server {
 public:
  explicit Server(World world);
  // Serves HTTPS with the given certificate instead of plain HTTP.
  Server(World world, const TlsFiles& tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and starts serving.
  Status Start(int port);
  // The bound port; 0 before Start().
  [[nodiscard]] int port() const;
  void Stop();
  // None at first; POST /standin/validators changes it too.
  void SetValidators(Validators v);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis::standin
