/*
 * Message id strings: the form in which every user-visible message of the C libraries is
 * written. The text starts with the marker "@&!*@*@(", then comes the message id up to the first
 * ")", then the default English text, which is also the message's printf format:
 *
 *    "@&!*@*@(msg.http.connect)HTTP connection error"
 *
 * Ids are dotted lower-camel words. A text that does not have this form is not an id string and
 * is shown as it is.
 */
#pragma once

#include <cstddef>

/* The seven marker characters and the opening parenthesis. */
#define MSG_MAGIC "@&!*@*@("
#define MSG_MAGIC_LEN 8

extern "C" {
/*
 * True when text starts with the seven marker characters, its eighth byte is "(" and a ")"
 * follows somewhere after it. NULL is not an id string.
 */
bool MsgId_IsIdString(const char *text);

/*
 * The default text of an id string: the bytes after the first ")". Any other text (also NULL)
 * comes back unchanged.
 */
const char *MsgId_DefaultText(const char *text);

/* The length of the id of an id string (the bytes between the marker and the first ")"). */
size_t MsgId_IdLength(const char *idString);
}
