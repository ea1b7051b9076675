// Listening sockets on 127.0.0.1 that the program binds itself and hands to
// a helper it starts (the companion backend, the local platform server), so
// the port is known before the helper runs and nobody can take it in between.
#pragma once

#include "common/unique_fd.h"

namespace kw::shell {

struct LoopbackListener {
  UniqueFd fd{-1};
  int port = 0;       // the port bound; 0 when nothing could be bound
  bool moved = false;  // bound elsewhere because the port asked for was taken
};

// Listens on 127.0.0.1:port when it is free (0: any free port), else on any
// free loopback port. Whatever already listens on the port is never shared.
LoopbackListener listen_on_loopback(int port);

}  // namespace kw::shell
