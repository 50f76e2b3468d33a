/*
 * Expansion of environment references in paths and other texts.
 */
#pragma once

extern "C" {
/*
 * A new copy of text with its references expanded, or NULL (too many chunks, or no memory for
 * the result). "$NAME" (ASCII letters, digits and '_') becomes the variable's value; when the
 * variable is not set, "$PID" (any case) becomes the process id, "$USER" (any case) the user
 * name ("unknown" when it cannot be read), and any other reference stays as written. A '~'
 * alone or before a '/' at the start becomes the home directory (kept when there is none).
 * Release with Mem_Free.
 */
char *Util_ExpandString(const char *text);
}
