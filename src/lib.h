// Program entry: picks the host from the command line and runs it.
//
//   kestrelwin               the window
//   kestrelwin --headless    JSON lines on standard input and output
//   kestrelwin --serve [--port N]
#pragma once

namespace kw {

int run(int argc, char** argv);

}  // namespace kw
