/*
 * Resolving a Name specifier in an inventory of 10,000 virtual machines on the management-
 * server simulator, against the same number of bare round trips (RetrieveServiceContent) on
 * the same connection. Counters: server calls per machine (from the simulator's request log)
 * and the ratio of the search's wall time to the round trips'.
 *
 * The simulator is started here on a loopback port with a throw-away certificate; it ends
 * when this program closes its standard input.
 */
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/vmFilter/vmFinder.h"
#include "ssl/sslIdDb.h"
#include "zyl/zylTypes.h"


namespace {

// Names run from machine0 to machine9999. The search below asks for the last of them, and
// calls_per_vm divides by this count.
constexpr int kMachines = 10000;

// Collects everything the command prints on its standard output. fgets hands over at most 511
// characters at a time and the pieces are joined again, newlines included, so a caller that wants
// a bare value has to trim it.
std::string RunOutput(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      throw std::runtime_error("cannot run " + command);
   }
   char buf[512];
   while (fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   pclose(p);
   return out;
}

// Owns the temporary directory, the child process and the write end of the child's standard input.
// The constructor returns once the child has reported its port, so port and thumbprint are ready
// for use from then on.
struct Simulator {
   std::string dir;
   std::string log;
   pid_t pid = -1;
   int stdinFd = -1;
   int port = 0;
   std::string thumbprint;

   Simulator()
   {
      char tmpl[] = "/tmp/gza-vmsearch-XXXXXX";
      dir = mkdtemp(tmpl);
      log = dir + "/requests.jsonl";
      std::string inventory = dir + "/inventory.json";
      {
         // The inner scope closes the stream, which flushes the inventory to disk before the child
         // is started to read it.
         std::ofstream f(inventory);
         f << R"({"users": [{"name": "bench", "password": "bench-only"}], "rootFolder": {)"
           << R"("children": [{"kind": "datacenter", "id": "dc-1", "name": "DC1", )"
           << R"("hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "h1"}]},)"
           << R"("vmFolder": {"children": [)";
         for (int i = 0; i < kMachines; i++) {
            f << (i ? "," : "") << R"({"kind": "vm", "id": "vm-)" << i
              << R"(", "name": "machine)" << i << R"(", "host": "host-1"})";
         }
         // Closes, from the inside out, the machine list, vmFolder, the datacenter, the root's
         // child list, rootFolder and the whole object.
         f << "]}}]}}";
      }
      std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
      RunOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                "-keyout " + key + " -out " + cert + " -days 2 -subj /CN=localhost "
                "-addext subjectAltName=IP:127.0.0.1 2>/dev/null");
      std::string fp = RunOutput("openssl x509 -noout -fingerprint -sha1 -in " + cert);
      // The value follows the equals sign, whatever label openssl prints before it. The loop below
      // strips the line end that RunOutput keeps.
      thumbprint = fp.substr(fp.find('=') + 1);
      while (!thumbprint.empty() && (thumbprint.back() == '\n' || thumbprint.back() == '\r')) {
         thumbprint.pop_back();
      }

      // in carries the child's standard input, out its standard output; index 0 is the read end of
      // each.
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0) {
         throw std::runtime_error("pipe");
      }
      pid = fork();
      if (pid == 0) {
         dup2(in[0], 0);
         dup2(out[1], 1);
         // The child must drop its own copy of the write end, or its standard input would never
         // reach end of file when the parent closes stdinFd.
         close(in[1]);
         close(out[0]);
         /* The build compiles this file by its absolute path: the simulator is beside it. */
         std::string self = __FILE__;
         std::string script = self.substr(0, self.rfind("/bench/")) + "/tools/zylsim/zylsim.py";
         // Port 0 lets the system choose a free port, which is why the real one has to be read
         // back from the child's output.
         execlp("python3", "python3", script.c_str(), "--port", "0", "--cert", cert.c_str(),
                "--key", key.c_str(), "--inventory", inventory.c_str(), "--log", log.c_str(),
                "--exit-on-stdin-eof", static_cast<char *>(nullptr));
         // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers copied
         // from the parent, which then reads end of file instead of a port line.
         _exit(127);
      }
      close(in[0]);
      // With the parent's copy of the write end closed, the read loop below ends if the child dies
      // before it prints a full line.
      close(out[1]);
      stdinFd = in[1];
      std::string line;
      char c;
      while (read(out[0], &c, 1) == 1 && c != '\n') {
         line += c;
      }
      close(out[0]);
      if (line.rfind("LISTENING ", 0) != 0) {
         throw std::runtime_error("zylsim did not start: " + line);
      }
      // "LISTENING " is 10 characters long, so "LISTENING 40123" gives 40123.
      port = std::stoi(line.substr(10));
   }

   ~Simulator()
   {
      // The order matters: closing the pipe is what tells the child to end, so waiting first would
      // block for ever. The directory goes last, once the child no longer writes its log there.
      close(stdinFd);
      int status;
      waitpid(pid, &status, 0);
      RunOutput("rm -rf " + dir);
   }

   // Counts the log's lines from the start of the file on each call, so callers take the
   // difference of two counts.
   size_t Requests() const
   {
      std::ifstream f(log);
      size_t n = 0;
      std::string line;
      while (std::getline(f, line)) {
         n++;
      }
      return n;
   }
};

void BM_NameSearchVersusRoundTrips(benchmark::State &state)
{
   Simulator sim;
   SSLId *id = SSLId_FromString(1, sim.thumbprint.c_str());
   // The thumbprint is registered under the same address that Connect is given below, and before
   // that call.
   SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
   SSLId_Free(id);
   Pendrix::Ref<KltSdkClient::RpcConnection> conn;
   KltSdkClient::Connect(conn, "127.0.0.1:" + std::to_string(sim.port), "bench", "");
   conn->Login("bench", "bench-only");
   std::string spec = "Name:machine" + std::to_string(kMachines - 1);

   double searchSeconds = 0;
   double tripSeconds = 0;
   size_t calls = 0;
   for (auto _ : state) {
      // Taken before the clock starts, so that neither the earlier connect and login requests nor
      // this pass over the log count towards the search.
      size_t before = sim.Requests();
      auto t0 = std::chrono::steady_clock::now();
      Pendrix::Ref<Ferun::MoRef> vm;
      KltSdkClient::Search::FindUniqueVm(conn, spec, "", vm);
      auto t1 = std::chrono::steady_clock::now();
      calls = sim.Requests() - before;
      Pendrix::Ref<Zyl::ServiceInstance> instance = conn->GetServiceInstance();
      for (size_t i = 0; i < calls; i++) {
         benchmark::DoNotOptimize(instance->RetrieveServiceContent());
      }
      auto t2 = std::chrono::steady_clock::now();
      searchSeconds += std::chrono::duration<double>(t1 - t0).count();
      tripSeconds += std::chrono::duration<double>(t2 - t1).count();
   }
   // calls holds the count of the last iteration, which is the only one here; 50 calls for 10,000
   // machines would give 0.005.
   state.counters["calls_per_vm"] = static_cast<double>(calls) / kMachines;
   state.counters["search_s"] = searchSeconds / static_cast<double>(state.iterations());
   state.counters["round_trips_s"] = tripSeconds / static_cast<double>(state.iterations());
   state.counters["ratio_vs_round_trips"] = tripSeconds > 0 ? searchSeconds / tripSeconds : 0;
}

// A fixed count of one keeps the library from calling the function repeatedly to find an iteration
// count, which would start a new simulator and inventory each time.
BENCHMARK(BM_NameSearchVersusRoundTrips)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
