/*
 * The system message table: the Windows texts of the Win32 numbers of the platform layer
 * (platform/platformError.h) and of the numbers this layer reports itself (13, 18, 123, 126,
 * 127, 234, 267, 317). Texts are kept exactly as the system gives them, inserts ("%1") and the
 * final "\r\n" included; the error-text module trims them.
 */
#include "misc/win32/win32uMessageTable.h"

#include <cstddef>

namespace {

// Maps a Win32 or socket error number to its fixed US English text through one constant array of
// number and text pairs. A lookup halves the array by number, so it depends on the rows rising
// strictly; a check evaluated during compilation walks the same array and stops the build when a
// row is out of place or repeated. Nothing here is written at run time, so lookups need no lock
// and the pointers they hand out stay valid for the life of the program. A number without a row
// yields NULL, which the caller has to handle.
struct MessageRow {
   uint32_t id;
   // A NUL-terminated literal with static storage; the lookup returns this very pointer, so
   // callers must neither free nor modify it.
   const char16_t *text;
};

/* Sorted by number, for the binary search below. */
constexpr MessageRow kMessages[] = {
   {0, u"The operation completed successfully.\r\n"},
   {1, u"Incorrect function.\r\n"},
   {2, u"The system cannot find the file specified.\r\n"},
   {3, u"The system cannot find the path specified.\r\n"},
   {4, u"The system cannot open the file.\r\n"},
   {5, u"Access is denied.\r\n"},
   {6, u"The handle is invalid.\r\n"},
   {8, u"Not enough memory resources are available to process this command.\r\n"},
   {13, u"The data is invalid.\r\n"},
   {17, u"The system cannot move the file to a different disk drive.\r\n"},
   {18, u"There are no more files.\r\n"},
   {19, u"The media is write protected.\r\n"},
   {20, u"The system cannot find the device specified.\r\n"},
   {21, u"The device is not ready.\r\n"},
   {31, u"A device attached to the system is not functioning.\r\n"},
   {32, u"The process cannot access the file because it is being used by another process.\r\n"},
   {33, u"The process cannot access the file because another process has locked a portion of "
        u"the file.\r\n"},
   {36, u"Too many files opened for sharing.\r\n"},
   {50, u"The request is not supported.\r\n"},
   {80, u"The file exists.\r\n"},
   {87, u"The parameter is incorrect.\r\n"},
   {109, u"The pipe has been ended.\r\n"},
   {112, u"There is not enough space on the disk.\r\n"},
   {122, u"The data area passed to a system call is too small.\r\n"},
   {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
   {126, u"The specified module could not be found.\r\n"},
   {127, u"The specified procedure could not be found.\r\n"},
   {128, u"There are no child processes to wait for.\r\n"},
   {132, u"The file pointer cannot be set on the specified device or file.\r\n"},
   {145, u"The directory is not empty.\r\n"},
   {170, u"The requested resource is in use.\r\n"},
   {183, u"Cannot create a file when that file already exists.\r\n"},
   {193, u"%1 is not a valid Win32 application.\r\n"},
   {206, u"The filename or extension is too long.\r\n"},
   {223, u"The file size exceeds the limit allowed and cannot be saved.\r\n"},
   {234, u"More data is available.\r\n"},
   {267, u"The directory name is invalid.\r\n"},
   {317, u"The system cannot find message text for message number 0x%1 in the message file for "
         u"%2.\r\n"},
   {487, u"Attempt to access invalid address.\r\n"},
   {995, u"The I/O operation has been aborted because of either a thread exit or an "
         u"application request.\r\n"},
   {1006, u"The volume for a file has been externally altered so that the opened file is no "
          u"longer valid.\r\n"},
   {1113, u"No mapping for the Unicode character exists in the target multi-byte code "
          u"page.\r\n"},
   {1117, u"The request could not be performed because of an I/O device error.\r\n"},
   {1131, u"A potential deadlock condition has been detected.\r\n"},
   {1142, u"An attempt was made to create more links on a file than the file system "
          u"supports.\r\n"},
   {1237, u"The operation could not be completed. A retry should be performed.\r\n"},
   {1460, u"This operation returned because the timeout period expired.\r\n"},
   {1816, u"Not enough quota is available to process this command.\r\n"},
   {1921, u"The name of the file cannot be resolved by the system.\r\n"},
   {10004, u"A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
   {10009, u"The file handle supplied is not valid.\r\n"},
   {10013, u"An attempt was made to access a socket in a way forbidden by its access "
           u"permissions.\r\n"},
   {10014, u"The system detected an invalid pointer address in attempting to use a pointer "
           u"argument in a call.\r\n"},
   {10022, u"An invalid argument was supplied.\r\n"},
   {10024, u"Too many open sockets.\r\n"},
   {10035, u"A non-blocking socket operation could not be completed immediately.\r\n"},
   {10037, u"An operation was attempted on a non-blocking socket that already had an "
           u"operation in progress.\r\n"},
   {10038, u"An operation was attempted on something that is not a socket.\r\n"},
   {10039, u"A required address was omitted from an operation on a socket.\r\n"},
   {10040, u"A message sent on a datagram socket was larger than the internal message buffer "
           u"or some other network limit, or the buffer used to receive a datagram into was "
           u"smaller than the datagram itself.\r\n"},
   {10041, u"A protocol was specified in the socket function call that does not support the "
           u"semantics of the socket type requested.\r\n"},
   {10042, u"An unknown, invalid, or unsupported option or level was specified in a "
           u"getsockopt or setsockopt call.\r\n"},
   {10043, u"The requested protocol has not been configured into the system, or no "
           u"implementation for it exists.\r\n"},
   {10044, u"The support for the specified socket type does not exist in this address "
           u"family.\r\n"},
   {10045, u"The attempted operation is not supported for the type of object referenced.\r\n"},
   {10046, u"The protocol family has not been configured into the system or no "
           u"implementation for it exists.\r\n"},
   {10047, u"An address incompatible with the requested protocol was used.\r\n"},
   {10048, u"Only one usage of each socket address (protocol/network address/port) is "
           u"normally permitted.\r\n"},
   {10049, u"The requested address is not valid in its context.\r\n"},
   {10050, u"A socket operation encountered a dead network.\r\n"},
   {10051, u"A socket operation was attempted to an unreachable network.\r\n"},
   {10052, u"The connection has been broken due to keep-alive activity detecting a failure "
           u"while the operation was in progress.\r\n"},
   {10053, u"An established connection was aborted by the software in your host "
           u"machine.\r\n"},
   {10054, u"An existing connection was forcibly closed by the remote host.\r\n"},
   {10055, u"An operation on a socket could not be performed because the system lacked "
           u"sufficient buffer space or because a queue was full.\r\n"},
   {10056, u"A connect request was made on an already connected socket.\r\n"},
   {10057, u"A request to send or receive data was disallowed because the socket is not "
           u"connected and (when sending on a datagram socket using a sendto call) no address "
           u"was supplied.\r\n"},
   {10058, u"A request to send or receive data was disallowed because the socket had already "
           u"been shut down in that direction by a previous shutdown call.\r\n"},
   {10060, u"A connection attempt failed because the connected party did not properly respond "
           u"after a period of time, or established connection failed because connected host "
           u"has failed to respond.\r\n"},
   {10061, u"No connection could be made because the target machine actively refused "
           u"it.\r\n"},
   {10063, u"A name component or a name was too long.\r\n"},
   {10064, u"A socket operation failed because the destination host was down.\r\n"},
   {10065, u"A socket operation was attempted to an unreachable host.\r\n"},
};

// Compares each row with the one before it, which proves the whole order because less-than is
// transitive. It has to be constexpr, and to read only constexpr data, for the static_assert below
// to call it.
constexpr bool
Sorted()
{
   // Starts at 1 because row 0 has no predecessor; a table of one row would pass without a
   // comparison.
   for (size_t i = 1; i < sizeof kMessages / sizeof kMessages[0]; i++) {
      // Equal numbers fail too: with two rows for 87 the search would return whichever its probes
      // met first, and the other text could be unreachable.
      if (kMessages[i - 1].id >= kMessages[i].id) {
         return false;
      }
   }
   return true;
}
// Turns a misplaced row into a build error. A row for 7 put after the one for 8 would stop here,
// whereas at run time some numbers near it could just seem to have no text.
static_assert(Sorted(), "kMessages must be sorted by number without duplicates");

} // namespace

// Binary search over the half-open range [low, high). With the present 83 rows, 5 is found on the
// fourth probe: rows 41, 20, 10 and 5 hold the numbers 1113, 87, 18 and 5.
const char16_t *
Win32UMessageTableLookup(uint32_t messageId)
{
   // Invariant of the loop: if messageId has a row, its index is at least low and below high.
   size_t low = 0;
   size_t high = sizeof kMessages / sizeof kMessages[0];

   while (low < high) {
      // Half the distance is added to low so that no sum can overflow; the division rounds down,
      // so mid stays below high and is a valid index.
      size_t mid = low + (high - low) / 2;
      if (kMessages[mid].id == messageId) {
         return kMessages[mid].text;
      }
      if (kMessages[mid].id < messageId) {
         // Row mid is already ruled out, so low moves past it; with low = mid a range of one row
         // would never shrink and the loop would not end.
         low = mid + 1;
      } else {
         // high is exclusive, so setting it to mid already drops row mid; mid - 1 would also skip
         // the untested row before it.
         high = mid;
      }
   }
   // The range is empty, so there is no row. For 7 both bounds meet at index 7, which holds 8,
   // right after the row for 6.
   return nullptr;
}
