/*
 * The C++ AIO server as a test peer:
 *
 *    nfc_aio_server --root DIR [--plain] [--workers N]
 *
 * It listens on a free port of 127.0.0.1, prints "LISTENING <port>" and serves until its
 * standard input reaches end of file. Over TLS (the default) it presents the server
 * certificate of the machine-wide data folder (GZA_COMMON_APPDATA), as every server session
 * of the library does. The files under DIR are served by type as aioServer.h says: disks
 * (a chain's child with its parents, found through its descriptor) through the disk library.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nfclib/nfcSessionSetup.h"
#include "platform/platformSyscall.h"
#include "ssl/ssl.h"
#include "tools/hostsim/aio/aioServer.h"

namespace {

int
Usage()
{
   fprintf(stderr, "usage: nfc_aio_server --root DIR [--plain] [--workers N]\n");
   return 2;
}

} // namespace

int
main(int argc, char **argv)
{
   HostSim::AioServerOptions options;
   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      if (arg == "--root" && i + 1 < argc) {
         options.root = argv[++i];
      } else if (arg == "--plain") {
         options.tls = false;
      } else if (arg == "--workers" && i + 1 < argc) {
         options.workers = atoi(argv[++i]);
      } else {
         return Usage();
      }
   }
   if (options.root.empty()) {
      return Usage();
   }
   SSL_InitLibrary(nullptr, nullptr, nullptr);
   Nfc_InitLibrary(256u << 20, 256u << 20);
   HostSim::AioServer server(options);
   printf("LISTENING %d\n", server.Port());
   fflush(stdout);
   char scratch[256];
   while (Platform_Read(STDIN_FILENO, scratch, sizeof scratch) > 0) {
   }
   return 0;
}
