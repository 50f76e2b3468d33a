/*
 * The option parser: options first, then the three operands, then the machine groups.
 */
#include "backupOptions.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "backupState.h"

namespace Backup {

namespace {

// strtoul leaves end at the first character it did not take, so "80x" fails on *end and an empty
// text on its first character. A number too big for unsigned long comes back as ULONG_MAX, which
// is above both limits used here. *out is written even when the result is false, so a caller must
// not use it then.
bool ParseNumber(const char *text, unsigned long max, unsigned long *out)
{
   char *end = nullptr;
   *out = strtoul(text, &end, 10);
   return *text != '\0' && *end == '\0' && *out <= max;
}

// A lone "-" counts as an operand, not an option. arg[1] is read only after arg[0] proved to be
// '-', so an empty argument is not read past its end.
bool IsOption(const char *arg)
{
   return arg[0] == '-' && arg[1] != '\0';
}

/* An option with a value: true with the value in *value, else false (usage error set). */
bool TakeValue(int argc, char **argv, int *i, const char **value, std::string *error)
{
   // On success *i is left on the value, not behind it; the i++ of the loop in ParseArguments then
   // steps over it. The value is taken as it stands, even when it begins with a dash.
   if (*i + 1 >= argc) {
      *error = std::string(argv[*i]) + " needs a value";
      return false;
   }
   *value = argv[++*i];
   return true;
}

/* The options before SERVER; false with *error on a bad one. */
bool ParseOption(int argc, char **argv, int *i, Options *options, ParseOutcome *outcome,
                 std::string *error)
{
   // A std::string, so that each == below compares the text and not the pointers.
   const std::string arg = argv[*i];
   const char *value = nullptr;
   /* The options that print something about the program and end the parse go here. */
   if (arg == "--help" || arg == "-h") {
      *outcome = ParseOutcome::Help;
   } else if (arg == "--cookie") {
      options->useCookie = true;
   } else if (arg == "--full") {
      options->full = true;
   } else if (arg == "-v" || arg == "--verbose") {
      // Counts up from the level set so far, so order matters: "--log-level 2 -v" ends at 3, "-v
      // --log-level 2" at 2. From the default 3, two of them give 5, and the level stays at 6
      // however many follow.
      options->logLevel = std::min(options->logLevel + 1, 6ul);
   } else if (arg == "--thumbprint") {
      if (!TakeValue(argc, argv, i, &value, error)) {
         return false;
      }
      options->thumbprint = value;
   } else if (arg == "--password-file") {
      if (!TakeValue(argc, argv, i, &value, error)) {
         return false;
      }
      options->passwordFile = value;
   } else if (arg == "--port") {
      if (!TakeValue(argc, argv, i, &value, error)) {
         return false;
      }
      // 0 passes ParseNumber but is refused here, because it is the value Options holds when no
      // --port was given.
      if (!ParseNumber(value, 65535, &options->port) || options->port == 0) {
         *error = "--port takes a number from 1 to 65535";
         return false;
      }
   } else if (arg == "--log-level") {
      if (!TakeValue(argc, argv, i, &value, error)) {
         return false;
      }
      if (!ParseNumber(value, 6, &options->logLevel)) {
         *error = "--log-level takes a number from 0 to 6";
         return false;
      }
   } else {
      *error = "unknown option " + arg;
      return false;
   }
   return true;
}

/* One "--vm SPEC [--snapshot REF] DISK..." group from argv[*i]; false with *error. */
bool ParseMachine(int argc, char **argv, int *i, Machine *machine, std::string *error)
{
   // The caller ensures *i < argc. This is also where a stray option after the disks ends up: in
   // "--vm A d1 --full" the disk loop stops at --full, and the next call rejects it.
   if (strcmp(argv[*i], "--vm") != 0 || *i + 1 >= argc) {
      *error = std::string("expected --vm SPEC, not ") + argv[*i];
      return false;
   }
   machine->vmSpec = argv[*i + 1];
   *i += 2;
   // Recognised only straight after SPEC. Without a value behind it, --snapshot is not consumed;
   // the disk loop stops at it at once and the group fails for having no disk.
   if (*i + 1 < argc && strcmp(argv[*i], "--snapshot") == 0) {
      machine->snapshot = argv[*i + 1];
      *i += 2;
   }
   // Two dashes end the list, so a disk path may begin with a single one. On success *i is at argc
   // or at the argument that must open the next group.
   for (; *i < argc && strncmp(argv[*i], "--", 2) != 0; ++*i) {
      if (!IsStorableText(argv[*i]) || argv[*i][0] == '\0') {
         *error = "a disk path may not be empty or hold a tab or line break";
         return false;
      }
      machine->disks.emplace_back(argv[*i]);
   }
   if (machine->disks.empty()) {
      *error = "--vm " + machine->vmSpec + " names no disk";
      return false;
   }
   return true;
}

} // namespace

// Fills *options as it reads, so after Help or Usage it may be half set; only Run means that it is
// complete. *error is set for Usage alone.
ParseOutcome ParseArguments(int argc, char **argv, Options *options, std::string *error)
{
   int i = 1;
   // The loop stops at the first operand or at --vm, so an option placed after SERVER is not seen
   // here.
   for (; i < argc && IsOption(argv[i]) && strcmp(argv[i], "--vm") != 0; i++) {
      ParseOutcome outcome = ParseOutcome::Run;
      if (!ParseOption(argc, argv, &i, options, &outcome, error)) {
         return ParseOutcome::Usage;
      }
      // Help ends the parse at once: in "-h --bad" the second argument is never looked at, while
      // "--bad -h" is a usage error.
      if (outcome != ParseOutcome::Run) {
         return outcome;
      }
   }
   if (argc - i < 3) {
      *error = "SERVER, USER and OUTDIR are needed";
      return ParseOutcome::Usage;
   }
   options->server = argv[i++];
   options->user = argv[i++];
   /* Absolute, so that the program's paths hold whatever directory it runs from. */
   std::error_code ec;
   // Normalising works on the text alone, so the directory need not exist and symbolic links are
   // not resolved. Run from /srv, "out/../backups/" becomes "/srv/backups/".
   options->outputDir = std::filesystem::absolute(argv[i++], ec).lexically_normal().string();
   if (ec) {
      *error = "OUTDIR cannot be made absolute: " + ec.message();
      return ParseOutcome::Usage;
   }
   // Normalising keeps a trailing slash, which is dropped here so that both spellings of a
   // directory give one string. The size check leaves the root "/" intact.
   while (options->outputDir.size() > 1 && options->outputDir.back() == '/') {
      options->outputDir.pop_back();
   }
   // Every successful call consumes at least --vm, SPEC and one disk, so the loop is bound to end.
   while (i < argc) {
      Machine machine;
      if (!ParseMachine(argc, argv, &i, &machine, error)) {
         return ParseOutcome::Usage;
      }
      options->machines.push_back(machine);
   }
   if (options->machines.empty()) {
      *error = "no --vm group";
      return ParseOutcome::Usage;
   }
   return ParseOutcome::Run;
}

// The text is itself the format string, so a percent sign added to it must be doubled. The same
// holds for PrintHelp.
void PrintUsage(FILE *out)
{
   fprintf(out,
           "usage: grixzyl-backup [OPTION]... SERVER USER OUTDIR --vm SPEC [--snapshot REF] "
           "DISK... [--vm ...]\n"
           "       grixzyl-backup restore [OPTION]... SERVER USER OUTDIR --vm SPEC "
           "[--generation N] DISK\n"
           "Try 'grixzyl-backup --help' for more information.\n");
}

// The defaults and ranges named in the text are written by hand: a change to the initial values in
// Options or to the limits in ParseOption has to be repeated here.
void PrintHelp(FILE *out)
{
   fprintf(out,
      "usage: grixzyl-backup [OPTION]... SERVER USER OUTDIR MACHINE...\n"
      "  MACHINE is  --vm SPEC [--snapshot REF] DISK...\n"
      "       grixzyl-backup restore [OPTION]... SERVER USER OUTDIR --vm SPEC [--generation N] DISK\n"
      "  (writes a backed-up disk back to its machine; see 'grixzyl-backup restore --help')\n"
      "\n"
      "Backs up the disks of virtual machines into local disks under OUTDIR/<machine>: in\n"
      "full the first time, then as children holding what changed since the last backup.\n"
      "\n"
      "  SERVER              the management server or host to log in to\n"
      "  USER                the user name\n"
      "  OUTDIR              the output directory; one run at a time may use it\n"
      "  --vm SPEC           a machine, as the server names it (moref=vm-42, uuid=...)\n"
      "  --snapshot REF      the snapshot whose contents are backed up (default: the\n"
      "                      machine's current state)\n"
      "  DISK                a disk's path as the server names it (\"[ds1] vm/vm.tvdk\")\n"
      "\n"
      "Options:\n"
      "  --port N            the server's port (default: the protocol's)\n"
      "  --thumbprint T      the server certificate's SHA-1 thumbprint; without it the\n"
      "                      certificate must chain to a trusted authority\n"
      "  --cookie            the secret is an existing session's cookie, not a password\n"
      "  --password-file F   read the secret from the first line of file F\n"
      "  --full              make a new full backup even where there is a last one\n"
      "  -v, --verbose       show the libraries' information lines (twice: more detail)\n"
      "  --log-level L       the libraries' log level, 0 to 6 (default 3: warnings)\n"
      "  -h, --help          show this help and end\n"
      "\n"
      "The secret comes from --password-file, else the environment variable GRIXZYL_SECRET,\n"
      "else a prompt on the terminal (not echoed), else the first line of standard input.\n"
      "\n"
      "Exit status: 0 when every disk was backed up, 1 when one failed, 2 for bad usage,\n"
      "130 after SIGINT and 143 after SIGTERM (the last good backups are kept).\n");
}

} // namespace Backup
