/*
 * The command line of grixzyl-backup:
 *
 *    grixzyl-backup [OPTION]... SERVER USER OUTDIR --vm SPEC [--snapshot REF] DISK... [--vm ...]
 *
 * Options come before SERVER; each "--vm" group names one machine, an optional snapshot and
 * at least one disk. Nothing here touches the file system beyond making OUTDIR absolute.
 */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Backup {

struct Machine {
   std::string vmSpec;
   std::string snapshot;
   std::vector<std::string> disks;
};

struct Options {
   std::string server;
   std::string user;
   std::string outputDir; /* absolute and normalised */
   std::string thumbprint;
   std::string passwordFile;
   unsigned long port = 0;
   unsigned long logLevel = 3; /* the libraries' warnings, no info lines */
   bool useCookie = false;
   bool full = false;
   std::vector<Machine> machines;
};

enum class ParseOutcome {
   Run,   /* options is complete */
   Help,  /* print the help on standard output, status 0 */
   Usage, /* bad usage: *error says why */
};

ParseOutcome ParseArguments(int argc, char **argv, Options *options, std::string *error);

/* The full help: every option and the --vm syntax. */
void PrintHelp(FILE *out);
/* The two lines of usage printed after a usage error. */
void PrintUsage(FILE *out);

} // namespace Backup
